// `lcdctl pages` and `lcdctl sources`: the command-line side of the pages, apart from how
// lcdctl reaches its device, which the caller hands in.
#pragma once

#include <functional>
#include <string>
#include <vector>

// How the pages reach the device. Each returns 0, or -1 with the reason in *err.
struct PagesLink {
    std::function<int(std::string *err)> connect;                                  // before the first page
    std::function<int(const std::vector<unsigned char> &jpeg, std::string *err)> show;  // one picture
    std::function<int(int degrees, std::string *err)> rotate;                     // 0, 90, 180 or 270
};

// Usage and help of the two commands, for lcdctl's help.
extern const char *const kPagesUsage;
extern const char *const kPagesHelp;
extern const char *const kSourcesUsage;
extern const char *const kSourcesHelp;

// Runs `pages ARGS...` (args without the word "pages"). Prints progress and a summary on
// stdout, one line "lcdctl: pages: ..." on stderr on failure. Returns the exit status: 0, 1 on
// failure, 2 for a usage error. Ends early, with the summary, on SIGINT or SIGTERM.
int pages_command(const std::vector<std::string> &args, const PagesLink &link);

// Runs `sources [--proc DIR] [--sys DIR]`: every source this machine offers, with its value now.
int sources_command(const std::vector<std::string> &args);
