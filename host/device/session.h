// How one lcdctl command reaches the device and reports while it runs: the exchange, the
// waits and the close, filled in by whoever opens the way (the port itself, the service, or
// the service's own link), so that a command is written once for all of them.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "device/link.h"

// How a command reaches the device and reports while it runs. lcdctl fills it with
// session_on_port; a service fills in its own link.
struct Session {
    LinkSettings link = default_link_settings();
    int timeout_ms = 20000;
    bool json_lines = false;  // stream: one JSON object per picture through event
    int wait_ms = 0;          // --wait: for a port to appear, answer and be free
    bool timeout_given = false;  // --timeout was given (else a command may choose its own)
    bool reconnect = false;   // a device that goes away is waited for and its command sent again
    bool keep_pictures = true;  // pictures shown become the kept last picture; a page does not,
                                // as it is stale once shown (a clock)
    std::string port;         // the port the invocation names or found ("" when none), for serve
    bool port_simulator = false;  // port is a simulator's that lcdctl chose (sim_port_check)
    std::string socket;       // --socket, for serve and for reaching one
    // Makes the device ready on first use. Returns 0, or -1 with the whole message in *err
    // ("no device: ...", or who holds the port).
    std::function<int(std::string *err)> connect;
    // One exchange as host_transact does it, with the session's link and timeout_ms. Returns
    // host_transact's result (kTransactOk, or why not with the reason in *err).
    std::function<int(const Session &s, int code, const std::vector<unsigned char> &args,
                      const std::vector<unsigned char> *payload, Reply *r, std::string *err)>
        transact;
    // Optional: a progress line for a terminal (stream), a JSON object per picture (stream with
    // json_lines), a warning while the command goes on. Called on the caller's thread.
    std::function<void(const std::string &)> progress;
    std::function<void(const nlohmann::json &)> event;
    std::function<void(const std::string &)> warn;
    // Optional: after a reboot, returns 0 once the device has gone away and answers again within
    // wait_ms, or -1 with the reason in *err.
    std::function<int(int wait_ms, std::string *err)> wait_restart;
    // Optional: a long run (stream, pages) calls it while it waits between pictures. With
    // reconnect it gives the device again, at a steady low rate, what the run gave it (rotation,
    // backlight, the last picture), so that a restart nobody was told of does not last.
    std::function<void()> keep;
    // Optional: how many times the device came back during the session (reconnect).
    std::function<int()> comebacks;
    // Optional: ends the way to the device. Returns -1 with the reason in *err when what it keeps
    // (the settings last sent) could not be stored. The caller calls it once, after the command.
    std::function<int(std::string *err)> close;
};
