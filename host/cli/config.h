// lcdctl's configuration file: the defaults a person sets once. Read by lcdctl at each start;
// the command line and LCDCTL_PORT win over it.
//
// File: $XDG_CONFIG_HOME/lcdctl/config (default ~/.config/lcdctl/config), a JSON object whose
// keys are all optional, with // and /* */ comments allowed:
//   {
//     "port": "/dev/lcd-display",   // the device when neither --port nor LCDCTL_PORT is given
//     "device": "SN42",             // or the display by its serial, identity or index (--device)
//     "theme": "clock",             // pages without THEME
//     "brightness": 40,             // brightness without a level
//     "rotation": 90                // rotate without degrees
//   }
// A key it does not know is refused, so that a misspelt one is not silently ignored.
#pragma once

#include <string>

struct LcdctlConfig {
    std::string port;     // "" when not set
    std::string device;   // "" when not set
    std::string theme;    // "" when not set
    int brightness = -1;  // 0..100, -1 when not set
    int rotation = -1;    // 0, 90, 180, 270, -1 when not set
    // Set by the caller when the file could not be taken: what it would give is not known, so an
    // argument it may give is not asked for (the file's own error is said instead).
    bool unreadable = false;
};

// The file's path from the values of XDG_CONFIG_HOME and HOME (either may be nullptr); "" when
// neither is set.
std::string config_path(const char *xdg_config_home, const char *home);

// Reads path into *c. A missing file is no configuration: 0 with *c untouched. Returns 0, or -1
// with a one-line reason that starts with path in *err (a file that cannot be read, is not
// JSON, or holds a key or value lcdctl does not take). Any thread.
int load_config(const std::string &path, LcdctlConfig *c, std::string *err);
