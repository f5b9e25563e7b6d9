// `lcdctl pages` and `lcdctl sources` as rows of lcdctl's command table (cli/commands.h): the
// pages drawn from a theme and sent through the session like any other picture.
#pragma once

#include "cli/commands.h"

extern const char *const kPagesUsage;
extern const char *const kPagesHelp;
extern const char *const kSourcesUsage;
extern const char *const kSourcesHelp;

// pages [THEME] [--fps N] [--seconds S] [--once --out FILE.png] [--proc DIR] [--sys DIR]
void declare_pages(CLI::App *sub, CommandArgs *a);
// Draws pages and sends each through s until --seconds pass or SIGINT / SIGTERM arrives; with
// --once draws one page into a PNG and sends nothing. The outcome counts the pages sent.
void run_pages(Session &s, const CommandArgs &a, Outcome *out);

// sources [--proc DIR] [--sys DIR]
void declare_sources(CLI::App *sub, CommandArgs *a);
// Every source this machine offers with its value now, and the mount points disk sources name.
void run_sources(Session &s, const CommandArgs &a, Outcome *out);
