// lcdctl: speaks the device's command protocol over a serial port, one command per call (or a
// stream of pictures), and prints the reply in readable form. The commands themselves are the
// table in commands.cpp; this file parses, picks the port, prints and exits.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/outside_text.h"
#include "cli/command_docs.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/imaging_module.h"
#include "device/connection.h"
#include "device/devices.h"
#include "device/link.h"

namespace {

// Every JSON document lcdctl prints. Names and texts that are not UTF-8 (a file name may be any
// bytes) have their stray bytes replaced, as JSON cannot carry them, and all but printable ASCII
// is written as \u escapes, so that no control character of a string reaches a terminal.
void print_json(const nlohmann::json &j)
{
    fputs((j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n").c_str(), stdout);
    fflush(stdout);
}

bool wants_json(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (std::string(argv[i]) == "--json" || std::string(argv[i]) == "--json-lines")
            return true;
    return false;
}

// Whether the port that --device found is the one --port (or their source) names; else says so.
bool same_display(const GlobalOptions &o, const std::string &found, std::string *err)
{
    if (port_absolute(o.port) == port_absolute(found) || display_id(o.port).key == display_id(found).key)
        return true;
    const std::string dev = o.device_origin == "config" ? "the configuration file's device" : o.device_origin;
    const std::string port = o.port_origin == "config" ? "the configuration file's port" : o.port_origin;
    *err = dev + " " + outside_text(o.device, 80) + " is the display on " + outside_text(found) + " (" +
           display_id(found).text + "), but " + port + " names " + outside_text(o.port) + " (" +
           display_id(o.port).text + "); give one of them, or two that name one display";
    return false;
}

// What a library throws that nothing below handled ends lcdctl as any other failure does.
int failed(int argc, char **argv, const std::string &message)
{
    const std::string what = outside_text(message);
    fprintf(stderr, "lcdctl: %s\n", what.c_str());
    if (wants_json(argc, argv))
        print_json({{"ok", false}, {"error", what}});
    return kExitFailure;
}

int run(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> args(argv + 1, argv + argc);
    // Hidden: the man page and completions the build installs, made from the command table.
    if (args.size() == 1 && args[0] == "--print-man") {
        fputs(man_page().c_str(), stdout);
        return kExitOk;
    }
    if (args.size() == 2 && args[0] == "--print-completion") {
        std::string script;
        if (!completion_script(args[1], &script)) {
            fprintf(stderr, "lcdctl: --print-completion: no completion for %s (bash, zsh, fish)\n",
                    outside_text(args[1], 64).c_str());
            return kExitUsage;
        }
        fputs(script.c_str(), stdout);
        return kExitOk;
    }
    LcdctlConfig config;
    std::string config_err;
    bool config_ok = load_config(config_path(getenv("XDG_CONFIG_HOME"), getenv("HOME")), &config, &config_err) == 0;
    config.unreadable = !config_ok;
    Invocation inv;
    std::string err;
    int rc = parse_invocation(args, getenv("LCDCTL_PORT"), &inv, &err, &config, getenv("LCDCTL_DEVICE"));
    if (rc != kExitOk) {
        if (args.empty())
            fputs(usage_text().c_str(), stderr);
        else
            fprintf(stderr, "lcdctl: %s\n", err.c_str());
        for (const std::string &a : args)
            if (a == "--json" || a == "--json-lines") {
                print_json({{"ok", false}, {"error", err}, {"failure", "usage"}});
                break;
            }
        return rc;
    }
    const GlobalOptions &o = inv.options;
    // A bad configuration file fails every command; help and --version still answer.
    if (!config_ok && !o.help && !o.version) {
        fprintf(stderr, "lcdctl: %s\n", config_err.c_str());
        if (o.json || o.json_lines)
            print_json({{"ok", false}, {"error", config_err}, {"failure", "config"}});
        return kExitFailure;
    }
    if (o.help) {
        fputs((inv.command ? command_help_text(*inv.command) : usage_text()).c_str(), stdout);
        return kExitOk;
    }
    if (o.version) {
        if (o.json || o.json_lines)
            print_json({{"lcdctl", lcdctl_version()}});
        else
            printf("lcdctl %s\n", lcdctl_version().c_str());
        return kExitOk;
    }

    // The service runs for months: it takes the imaging module of its own build at its start,
    // not one that a later upgrade puts in its place.
    if (std::string(inv.command->name) == "serve") {
        std::string not_loaded;  // said again by each command that needs it
        imaging_module(&not_loaded);
    }

    Session s;
    bool tty = isatty(1) && !o.json && !o.json_lines && !o.quiet;
    bool progress_shown = false;
    if (tty)
        s.progress = [&](const std::string &line) {
            printf("\r%s", line.c_str());
            fflush(stdout);
            progress_shown = true;
        };
    if (o.json_lines)
        s.event = print_json;
    s.warn = [&](const std::string &w) {
        if (progress_shown)
            printf("\n");
        progress_shown = false;
        fprintf(stderr, "lcdctl: %s\n", w.c_str());
    };
    if (inv.command->uses_device) {
        // An exchange that SIGINT or SIGTERM would cut is finished first (see link.h).
        link_hold_signals();
        ConnectionOptions co;
        co.port = o.port;
        if (!o.device.empty()) {
            // The display named by who it is: its port now, checked as one lcdctl chose.
            std::string port;
            if (choose_device(o.device, &port, &co.port_simulator, &err) != 0 ||
                (!o.port.empty() && !same_display(o, port, &err))) {
                fprintf(stderr, "lcdctl: %s\n", err.c_str());
                if (o.json || o.json_lines)
                    print_json({{"ok", false}, {"error", err}, {"failure", "no device"}});
                return kExitFailure;
            }
            co.port = port;
        }
        co.port_explicit = !o.port.empty();
        co.wait_ms = o.wait_ms;
        co.socket = o.socket;
        // The service itself owns the port; no other service stands in for it.
        co.use_service = !o.no_service && std::string(inv.command->name) != "serve";
        // No candidate at all is a failure of the command, reported as any other, unless a
        // service answers for its device.
        if (co.port.empty() && choose_default_port(&co.port, &co.no_port_why, &co.port_simulator) != 0)
            co.port.clear();
        session_on_connection(&s, co);
        s.port = co.port;
        s.port_simulator = co.port_simulator;
        s.socket = o.socket;
    }

    Outcome out = run_invocation(inv, s);
    if (s.close && s.close(&err) != 0)
        fprintf(stderr, "lcdctl: the settings were not kept: %s\n", err.c_str());
    if (progress_shown)
        printf("\n");
    if (o.json || o.json_lines)
        print_json(out.json);
    else if (!o.quiet && (out.status == kExitOk || out.text_on_failure))
        fputs(out.text.c_str(), stdout);
    if (out.status != kExitOk)
        fprintf(stderr, "lcdctl: %s\n", out.error.c_str());
    return out.status;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        return failed(argc, argv, "out of memory");
    } catch (const std::exception &e) {
        return failed(argc, argv, e.what());
    } catch (...) {
        return failed(argc, argv, "an unexpected error");
    }
}
