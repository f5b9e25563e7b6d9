// The rows of lcdctl's command table, each defined beside its command's code in the file of its
// group: device_commands.cpp (settings, files, power, the service, list), picture_commands.cpp
// (show, stream, screenshot), update.cpp, pages_commands.cpp (pages, sources). commands.cpp
// puts them in the order help lists them.
#pragma once

#include "cli/commands.h"

extern const Subcommand kVersionCommand;
extern const Subcommand kAckCommand;
extern const Subcommand kRotateCommand;
extern const Subcommand kBrightnessCommand;
extern const Subcommand kFpsCommand;
extern const Subcommand kShowCommand;
extern const Subcommand kUploadCommand;
extern const Subcommand kDiscardCommand;
extern const Subcommand kFanCommand;
extern const Subcommand kRebootCommand;
extern const Subcommand kUpdateCommand;
extern const Subcommand kHaltCommand;
extern const Subcommand kVideoCommand;
extern const Subcommand kStreamCommand;
extern const Subcommand kServeCommand;
extern const Subcommand kStatusCommand;
extern const Subcommand kScreenshotCommand;
extern const Subcommand kPagesCommand;
extern const Subcommand kSourcesCommand;
extern const Subcommand kListCommand;

// Pages drawn from theme at fps pages per second on a thread of their own, for the service to
// take (lcdctl serve --pages). Returns true, or false with *err when the theme cannot be used.
struct ServePictures;
bool serve_pages(const std::string &theme, double fps, ServePictures *out, std::string *err);

// The text on picture options that help adds to show's and stream's.
extern const char *const kPictureOptionsHelp;
