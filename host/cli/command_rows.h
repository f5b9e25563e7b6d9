// The rows of lcdctl's command table, each defined beside its command's arguments in the file of
// its group: device_commands.cpp (settings, files, power, the service, list), picture_rows.cpp
// (show, stream, screenshot), update_command.cpp, pages_rows.cpp (pages, themes, sources). The
// rows of show, stream, pages, themes and sources forward to their work in lcdctl's imaging
// module (imaging_module.h: picture_commands.cpp, pages_commands.cpp). commands.cpp puts them in
// the order help lists them.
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
extern const Subcommand kThemesCommand;
extern const Subcommand kListCommand;
extern const Subcommand kSetCommand;

// The text on picture options that help adds to show's and stream's.
extern const char *const kPictureOptionsHelp;
