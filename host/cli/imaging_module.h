// lcdctl's imaging module: the work of the commands that make pictures or pages (show, stream,
// pages, sources, themes, screenshot) with libvips, cairo, pango and theirs, in a shared module that lcdctl loads
// only when one of them runs. Every other command starts without those hundred libraries; the
// rows of the one table stay in lcdctl and forward to the module's runs.
//
// The module is looked for beside the running executable only (its path from /proc/self/exe,
// never the working folder or the environment): lib/lcdctl/modules/ next to it in the build
// tree, then ../lib/lcdctl/modules/ as installed (PREFIX/bin/lcdctl and
// PREFIX/lib/lcdctl/modules/). The file and the folders it is in must be owned by root or by this
// user and writable by no one else.
#pragma once

#include <cstddef>
#include <string>

#include "cli/commands.h"

using CommandRun = void (*)(Session &s, const CommandArgs &a, Outcome *out);
struct ServePictures;

// What the module gives lcdctl. abi and version are its build's, checked against lcdctl's: a
// module of another build is refused, not called.
struct ImagingModule {
    size_t abi;
    const char *version;
    CommandRun show;
    CommandRun stream;
    CommandRun pages;
    CommandRun sources;
    CommandRun themes;
    // Pages drawn from theme at fps pages per second on a thread of their own, for the service
    // to take (lcdctl serve --pages). Returns true, or false with *err when the theme cannot be
    // used.
    bool (*serve_pages)(const std::string &theme, double fps, ServePictures *out, std::string *err);
    // Makes the module's link code use lcdctl's signal state (link_share_signals), called once
    // the module is loaded: a command in the module then sees the SIGINT lcdctl's handler took.
    void (*share_link_signals)(LinkSignals *of_lcdctl);
    CommandRun screenshot;
};

// The layout of what crosses between lcdctl and the module.
constexpr size_t kImagingAbi =
    1 + 1000 * (sizeof(ImagingModule) + 1000 * (sizeof(Session) + 1000 * (sizeof(CommandArgs) + 1000 * sizeof(Outcome))));

// The module's one exported symbol.
#define LCDCTL_IMAGING_ENTRY "lcdctl_imaging_module"
extern "C" const ImagingModule *lcdctl_imaging_module();

// The file name of the module in its folder.
#define LCDCTL_IMAGING_FILE "imaging.so"

// In the module: the runs, in picture_commands.cpp and pages_commands.cpp.
void run_show(Session &s, const CommandArgs &a, Outcome *out);
void run_stream(Session &s, const CommandArgs &a, Outcome *out);
void run_pages(Session &s, const CommandArgs &a, Outcome *out);
void run_sources(Session &s, const CommandArgs &a, Outcome *out);
void run_themes(Session &s, const CommandArgs &a, Outcome *out);
void run_screenshot(Session &s, const CommandArgs &a, Outcome *out);  // in screenshot_run.cpp
bool serve_pages(const std::string &theme, double fps, ServePictures *out, std::string *err);

// In lcdctl: the module, loaded on first use and kept for the life of the process. Returns it, or
// nullptr with the reason (naming where it was looked for) in *err. Any thread.
const ImagingModule *imaging_module(std::string *err);

// Runs the module's run for command name; a module that cannot be loaded fails the command.
void run_in_imaging_module(const char *name, CommandRun ImagingModule::*run, Session &s, const CommandArgs &a,
                           Outcome *out);
