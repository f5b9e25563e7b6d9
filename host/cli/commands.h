// lcdctl's subcommands as one table, shared by the command line and anything else that runs the
// same commands (a service taking them over a socket). A row names a command, its help, its
// arguments (declared to CLI11) and the function that carries it out. Functions return what
// they found in an Outcome; only the caller prints and exits.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/config.h"
#include "device/link.h"
#include "device/session.h"
#include "pictures/picture.h"

namespace CLI {
class App;
}

// Exit status of lcdctl, as its help states.
enum ExitStatus : int { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// Everything a command may be given; each row's declared arguments fill the fields it uses.
struct CommandArgs {
    long number = -1;          // ack code, rotation, backlight level, frame rate
    bool raw = false;          // rotate --raw: number is the device's rotation code
    std::string path;          // show FILE, upload LOCAL, stream DIR, screenshot ROOT, pages THEME
    std::string target;        // upload REMOTE, screenshot OUT.png, pages --out FILE.png
    bool pattern = false;      // stream --pattern
    long frames = -1;          // stream --frames
    long seconds = -1;         // stream --seconds
    double fps = 0;            // stream --fps: pictures per second, 0 as fast as the device takes them;
                               // pages --fps, 0 for the default
    PictureOptions picture;    // --fit / --fill / --stretch, --background
    bool reconnect = false;    // stream --reconnect
    bool loop = false;         // stream --loop: endless, the folder read again each pass
    bool recursive = false;    // stream --recursive: the pictures of subfolders too
    long wait_seconds = -1;    // reboot --wait [SECONDS]: -1 not given, 0 given without a number;
                               // update --wait SECONDS
    long check_seconds = -1;   // update --check SECONDS: -1 not given (30)
    bool force = false;        // update --force: only what cannot start is refused
    std::string machine;       // update --machine NAME: the kind of device ("" for the board's)
    bool once = false;         // pages --once
    std::string proc_root;     // pages, sources: --proc DIR in place of /proc
    std::string sys_root;      // pages, sources: --sys DIR in place of /sys
    // The configuration file's defaults, set before the arguments are declared: rotate's degrees,
    // brightness's level (-1 when none), pages' theme ("" when none).
    int config_rotation = -1;
    int config_brightness = -1;
    std::string config_theme;
    bool config_unreadable = false;  // the file was refused: none of the above is asked for
    bool all = false;                // list --all: other users' simulators one by one
    // set NAME VALUE (path the NAME): --ttl SECONDS (0 for none), --unset, --json (from stdin).
    std::string value;
    double ttl = 0;
    bool unset = false;
    bool values_json = false;
    std::string values_file;         // pages --values FILE: custom values from a file it watches
};

// What a command found out. text is what a person reads (lines ending in "\n"); json is the same
// for a program: {"command": NAME, "ok": BOOL, ...}, after a failed exchange with "failure": "no
// device", "no reply", "hung up" or "link"; error is the one-line reason when status is not
// kExitOk, without the "lcdctl: " prefix.
struct Outcome {
    int status = kExitOk;
    std::string text;
    std::string error;
    std::vector<std::string> warnings;  // lines for stderr that do not fail the command
    bool text_on_failure = false;       // text is printed also when status is not kExitOk (status)
    nlohmann::json json = nlohmann::json::object();
};

struct Subcommand {
    const char *name;
    const char *usage;  // the synopsis after "lcdctl [options] "
    const char *help;   // what it does, and what the device's answer does and does not prove
    bool uses_device;   // false for commands that only read local files
    void (*declare)(CLI::App *sub, CommandArgs *a);  // the command's arguments
    void (*run)(Session &s, const CommandArgs &a, Outcome *out);
};

// The table, in the order help lists it.
const std::vector<Subcommand> &command_table();
// The row named name, or nullptr.
const Subcommand *find_command(const std::string &name);

// Options before or after the command, for every command.
struct GlobalOptions {
    std::string port;          // --port, else LCDCTL_PORT, else empty (see find_default_port)
    std::string port_origin;   // "--port", "LCDCTL_PORT", "config" (the configuration file) or ""
                               // when none was given
    std::string device;        // --device ID, else LCDCTL_DEVICE, else the file's "device": the
                               // display by its serial, identity or index (choose_device). The
                               // command line wins over the environment, which wins over the
                               // file; port and device from the same one must name one display.
    std::string device_origin; // "--device", "LCDCTL_DEVICE", "config" or ""
    int timeout_ms = 20000;    // --timeout SECONDS
    bool timeout_given = false;
    int wait_ms = 0;           // --wait SECONDS
    std::string socket;        // --socket PATH: lcdctl serve's socket
    bool no_service = false;   // --no-service: the port itself even when a service runs
    LinkSettings link = default_link_settings();
    bool json = false;         // --json: one JSON object on stdout
    bool json_lines = false;   // --json-lines: stream prints one object per picture
    bool quiet = false;        // --quiet: nothing on stdout when all went well
    bool help = false;         // --help, -h, or `help [COMMAND]`
    bool version = false;      // --version
};

// A parsed command line: the options, the command (nullptr for plain --help or --version) and
// its arguments.
struct Invocation {
    GlobalOptions options;
    const Subcommand *command = nullptr;
    CommandArgs args;
};

// Parses argv (without the program name) against the table. Returns kExitOk with *inv filled, or
// kExitUsage (or kExitFailure for an unknown command named to `help`) with a one-line reason in
// *err. env_port and env_device are the values of LCDCTL_PORT and LCDCTL_DEVICE, or nullptr;
// config, when given, the defaults of the configuration file, which --port, --device and the
// environment win over. Any thread.
int parse_invocation(const std::vector<std::string> &argv, const char *env_port, Invocation *inv, std::string *err,
                     const LcdctlConfig *config = nullptr, const char *env_device = nullptr);

// Runs inv's command in s: the outcome of the command, with json["command"] and json["ok"] set.
Outcome run_invocation(const Invocation &inv, Session &s);

// lcdctl's help: the whole text, and the text of one command.
std::string usage_text();
std::string command_help_text(const Subcommand &c);
// The tool's own version, e.g. "0.1.0".
std::string lcdctl_version();

// Fills s->connect and s->transact to open port (raw serial) on first use; the port is closed
// when the last copy of those functions goes. Main thread.
void session_on_port(Session *s, const std::string &port);
