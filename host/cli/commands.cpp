// The command table in help's order, help, the command line's parsing and the session on a
// port. The commands themselves are in the files of their groups (command_rows.h).
#include "cli/commands.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>

#include "base/outside_text.h"
#include "cli/command_rows.h"
#include "cli/command_support.h"

#ifndef LCDCTL_VERSION
#define LCDCTL_VERSION "unknown"
#endif

const std::vector<Subcommand> &command_table()
{
    static const std::vector<Subcommand> table = {
        kVersionCommand,
        kAckCommand,
        kRotateCommand,
        kBrightnessCommand,
        kFpsCommand,
        kShowCommand,
        kUploadCommand,
        kDiscardCommand,
        kFanCommand,
        kRebootCommand,
        kUpdateCommand,
        kHaltCommand,
        kVideoCommand,
        kStreamCommand,
        kServeCommand,
        kStatusCommand,
        kScreenshotCommand,
        kPagesCommand,
        kSourcesCommand,
        kSetCommand,
        kThemesCommand,
        kListCommand,
    };
    return table;
}

const Subcommand *find_command(const std::string &name)
{
    for (const Subcommand &c : command_table())
        if (name == c.name)
            return &c;
    return nullptr;
}

std::string lcdctl_version()
{
    return LCDCTL_VERSION;
}

std::string usage_text()
{
    std::string t =
        "usage: lcdctl [options] COMMAND [ARGS]\n"
        "\n"
        "Speaks the display device's command protocol over a serial port.\n"
        "\n"
        "commands (lcdctl help COMMAND for more):\n";
    for (const Subcommand &c : command_table())
        t += std::string("  ") + c.usage + "\n";
    t += "\n"
         "options (before or after the command):\n"
         "  --device ID          the display by its serial, its identity or its index as lcdctl\n"
         "                       list shows them (default: $LCDCTL_DEVICE, else the configuration\n"
         "                       file's device); with --port, both must name one display\n"
         "  --port PATH          serial port of the device (default: $LCDCTL_PORT, else the\n"
         "                       configuration file's port, else a running simulator, else the one\n"
         "                       /dev/ttyACM* there is; see lcdctl list)\n"
         "  --timeout SECONDS    how long to wait for each reply, 1..3600 (default 20)\n"
         "  --wait SECONDS       wait up to SECONDS for the port to appear, for the device to answer\n"
         "                       and for another lcdctl using the port to finish (default: no\n"
         "                       waiting; a port in use fails at once, naming who uses it)\n"
         "  --socket PATH        lcdctl serve's socket (default: the one of the display, in\n"
         "                       $XDG_RUNTIME_DIR/lcdctl/, else in the folder named in\n"
         "                       ~/.local/state/lcdctl/service-folder.HOST); while a service runs\n"
         "                       there, commands for its device go through it\n"
         "  --no-service         open the port here even when a service runs\n"
         "  --key KEY            link key of another build (8 characters)\n"
         "  --marker XX,YY       frame marker bytes of another build, in hex\n"
         "  --json               one JSON object on stdout: {\"command\", \"ok\", ...}\n"
         "  --json-lines         stream: one JSON object per picture, then the summary\n"
         "  --quiet              nothing on stdout when all went well\n"
         "  --version            lcdctl's own version\n"
         "  --help               this text\n"
         "\n"
         "What an answer proves: the device answers every frame it deciphers with status 200 once\n"
         "it has handled it, also when it refused the arguments or its action failed. lcdctl\n"
         "checks what it can before sending (ranges, files, that a picture decodes as the device\n"
         "decodes it) and says no more than it knows: \"shown\" for a checked picture, \"sent\" for\n"
         "an upload.\n"
         "\n"
         "Configuration: $XDG_CONFIG_HOME/lcdctl/config (default ~/.config/lcdctl/config), a JSON\n"
         "object of the defaults set once, comments allowed: {\"port\": \"/dev/lcd-display\",\n"
         "\"device\": \"SN42\", \"theme\": \"clock\", \"brightness\": 40, \"rotation\": 90}; the options\n"
         "and the environment win over it (a port or device named there replaces both of the file's).\n"
         "\n"
         "Exit status: 0 done, 1 failed (one line on stderr says why), 2 bad usage.\n";
    return t;
}

std::string command_help_text(const Subcommand &c)
{
    // man_page() drops the first line of this text as the synopsis, so c.usage has to stay on one
    // line.
    std::string t = std::string("usage: lcdctl [options] ") + c.usage + "\n\n" + c.help + "\n";
    if (strcmp(c.name, "show") == 0 || strcmp(c.name, "stream") == 0)
        t += std::string(kPictureOptionsHelp + 1) + "\n";
    return t;
}

namespace {

// Global options that take a value, for finding the command word before parsing.
bool takes_value(const std::string &w)
{
    return w == "--port" || w == "--device" || w == "--timeout" || w == "--key" || w == "--marker" || w == "--wait" || w == "--socket";
}

std::string first_word(const std::vector<std::string> &argv, size_t from)
{
    for (size_t i = from; i < argv.size(); i++) {
        if (takes_value(argv[i])) {
            i++;
            continue;
        }
        // After "--" the next word counts as the command even when it starts with a dash.
        if (argv[i] == "--")
            return i + 1 < argv.size() ? argv[i + 1] : "";
        if (argv[i].empty() || argv[i][0] != '-')
            return argv[i];
    }
    return "";
}

std::string without_name(const std::string &what)
{
    // CLI11 puts the option's name and a colon before a validator's message; of "--wait: x is not
    // a whole number" the part from x on is kept.
    size_t colon = what.find(": ");
    return colon == std::string::npos ? what : what.substr(colon + 2);
}

// CLI11's own wording lists the words last first.
std::string extras_message(const std::vector<std::string> &words)
{
    std::string t = words.size() == 1 ? "unexpected argument" : "unexpected arguments";
    for (const std::string &w : words)
        t += " " + outside_text(w, 64);
    return t;
}

}  // namespace

int parse_invocation(const std::vector<std::string> &argv, const char *env_port, Invocation *inv, std::string *err,
                     const LcdctlConfig *config, const char *env_device)
{
    GlobalOptions &o = inv->options;
    if (config != nullptr) {
        inv->args.config_rotation = config->rotation;
        inv->args.config_brightness = config->brightness;
        inv->args.config_theme = config->theme;
        inv->args.config_unreadable = config->unreadable;
    }
    std::string word = first_word(argv, 0);
    bool asks_help = std::find(argv.begin(), argv.end(), "--help") != argv.end() ||
                     std::find(argv.begin(), argv.end(), "-h") != argv.end();
    if (word == "help") {
        std::vector<std::string> rest(std::find(argv.begin(), argv.end(), "help") + 1, argv.end());
        word = first_word(rest, 0);
        asks_help = true;
    }
    if (asks_help) {
        o.help = true;
        if (!word.empty()) {
            inv->command = find_command(word);
            if (inv->command == nullptr) {
                *err = "unknown command " + outside_text(word, 64) + " (see --help)";
                return kExitUsage;
            }
        }
        return kExitOk;
    }
    if (!word.empty() && find_command(word) == nullptr) {
        *err = "unknown command " + outside_text(word, 64) + " (see --help)";
        return kExitUsage;
    }

    CLI::App app{"lcdctl"};
    app.set_help_flag();
    app.fallthrough();
    app.require_subcommand(0, 1);
    std::string key, marker, timeout = "20";
    CLI::Option *port_opt = app.add_option("--port", o.port);
    CLI::Option *device_opt = app.add_option("--device", o.device);
    CLI::Option *timeout_opt = app.add_option("--timeout", timeout);
    long wait_s = 0;
    app.add_option("--wait", wait_s)->check(whole_number(0, 86400));
    app.add_option("--socket", o.socket);
    app.add_flag("--no-service", o.no_service);
    app.add_option("--key", key);
    app.add_option("--marker", marker);
    app.add_flag("--json", o.json);
    app.add_flag("--json-lines", o.json_lines);
    app.add_flag("--quiet,-q", o.quiet);
    app.add_flag("--version", o.version);
    // Only the command named is declared: building every command's options costs a simple call
    // more than its exchange does.
    if (const Subcommand *c = word.empty() ? nullptr : find_command(word)) {
        CLI::App *sub = app.add_subcommand(c->name, "");
        sub->set_help_flag();
        c->declare(sub, &inv->args);
    }
    std::vector<const char *> words = {"lcdctl"};
    for (const std::string &w : argv)
        words.push_back(w.c_str());
    try {
        app.parse(static_cast<int>(words.size()), words.data());
    } catch (const CLI::ParseError &e) {
        std::vector<CLI::App *> subs = app.get_subcommands();
        std::string where = subs.empty() ? "" : subs[0]->get_name() + ": ";
        std::string see = subs.empty() ? " (see --help)" : " (see lcdctl help " + subs[0]->get_name() + ")";
        // The library's words quote the arguments as given.
        std::string what = outside_text(e.what());
        if (dynamic_cast<const CLI::ValidationError *>(&e) != nullptr)
            what = without_name(what);
        else if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr)
            what = extras_message(app.remaining());
        *err = where + what + see;
        return kExitUsage;
    }
    std::string bad_timeout = timeout;
    if (!whole_number(1, 3600)(bad_timeout).empty()) {
        *err = "--timeout: " + outside_text(timeout, 64) + " is not a whole number of seconds in 1..3600";
        return kExitUsage;
    }
    o.timeout_ms = std::stoi(timeout) * 1000;
    o.timeout_given = timeout_opt->count() > 0;
    o.wait_ms = static_cast<int>(wait_s) * 1000;
    if (!key.empty() && !parse_link_key(key, &o.link)) {
        *err = "--key needs exactly 8 characters";
        return kExitUsage;
    }
    if (!marker.empty() && !parse_link_marker(marker, &o.link)) {
        *err = "--marker needs two hex bytes, e.g. 5a,a5";
        return kExitUsage;
    }
    // An empty --port (an unset variable in a script, say) names no port; choosing one instead
    // would talk to a device nobody named.
    if (port_opt->count() > 0 && o.port.empty()) {
        *err = "--port: the port is empty (name a serial port, or leave --port out to let lcdctl choose)";
        return kExitUsage;
    }
    if (device_opt->count() > 0 && o.device.empty()) {
        *err = "--device: the display is empty (name its serial, identity or index, or leave --device out)";
        return kExitUsage;
    }
    // The nearest source that names the display wins whole: a port of the file does not join a
    // device of the environment.
    const bool env_names = (env_port != nullptr && *env_port != '\0') || (env_device != nullptr && *env_device != '\0');
    if (!o.port.empty() || !o.device.empty()) {
        o.port_origin = o.port.empty() ? "" : "--port";
        o.device_origin = o.device.empty() ? "" : "--device";
    } else if (env_names) {
        o.port = env_port != nullptr ? env_port : "";
        o.port_origin = o.port.empty() ? "" : "LCDCTL_PORT";
        o.device = env_device != nullptr ? env_device : "";
        o.device_origin = o.device.empty() ? "" : "LCDCTL_DEVICE";
    } else if (config != nullptr) {
        o.port = config->port;
        o.port_origin = o.port.empty() ? "" : "config";
        o.device = config->device;
        o.device_origin = o.device.empty() ? "" : "config";
    }
    std::vector<CLI::App *> subs = app.get_subcommands();
    if (!subs.empty())
        inv->command = find_command(subs[0]->get_name());
    if (inv->command == nullptr && !o.version) {
        *err = "no command given (see --help)";
        return kExitUsage;
    }
    return kExitOk;
}

Outcome run_invocation(const Invocation &inv, Session &s)
{
    // inv.command must be set. parse_invocation can succeed with a null command for --version or
    // the general help, so those have to be dealt with before.
    Outcome out;
    s.link = inv.options.link;
    s.timeout_ms = inv.options.timeout_ms;
    s.timeout_given = inv.options.timeout_given;
    s.wait_ms = inv.options.wait_ms;
    s.json_lines = inv.options.json_lines;
    inv.command->run(s, inv.args, &out);
    nlohmann::json j = {{"command", inv.command->name}, {"ok", out.status == kExitOk}};
    if (out.status != kExitOk)
        j["error"] = out.error;
    if (!out.warnings.empty())
        j["warnings"] = out.warnings;
    // Copied last, so a field that the command set under a name such as "ok" replaces the one
    // above.
    for (auto &[k, v] : out.json.items())
        j[k] = v;
    out.json = std::move(j);
    return out;
}

void session_on_port(Session *s, const std::string &port)
{
    // Both functions below share this descriptor, and so do copies of them; it is closed when the
    // last one is gone. It starts at -1, meaning not open.
    auto fd = std::shared_ptr<int>(new int(-1), [](int *p) {
        if (*p >= 0)
            close(*p);
        delete p;
    });
    s->connect = [fd, port](std::string *err) {
        std::string why;
        // Opened at the first exchange and kept: later calls find *fd set and return 0 at once. A
        // negative result counts as a failure, and the next call tries again.
        if (*fd < 0)
            *fd = host_port_open(port, &why);
        if (*fd < 0)
            *err = "no device: " + why;
        return *fd < 0 ? -1 : 0;
    };
    s->transact = [fd](const Session &self, int code, const std::vector<unsigned char> &args,
                       const std::vector<unsigned char> *payload, Reply *r, std::string *err) {
        // connect has to have succeeded before, as exchange() sees to. Each call gets a new tag.
        return host_transact(*fd, self.link, code, fresh_tag(), args, payload, self.timeout_ms, r, err);
    };
}
