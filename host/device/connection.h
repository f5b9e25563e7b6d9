// A way to the device for one lcdctl call: through `lcdctl serve` when one serves that device,
// else the port itself, locked for this process (port_lock.h). Commands and their replies are
// the same either way. With reconnect set, a device that goes away (restarts, is unplugged, its
// port vanishes) is waited for, given back its rotation and backlight, and the command that
// failed is sent again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device/device_settings.h"
#include "device/link.h"
#include "device/port_lock.h"

struct ConnectionOptions {
    std::string port;
    bool port_explicit = false;  // named by the user: a service for another device is not used
    bool port_simulator = false; // chosen by lcdctl as a simulator's: each time it is opened it
                                 // must be a pseudo-terminal of this user's (sim_port_check)
    LinkSettings link = default_link_settings();
    int timeout_ms = 20000;      // reply wait
    int wait_ms = 0;             // --wait: for the port to appear, answer and be free
    bool reconnect = false;
    bool keep_pictures = true;   // see Session::keep_pictures
    bool use_service = true;
    std::string socket;          // "" for the default
    std::string no_port_why;     // when port is "": the whole message why none was found, for
                                 // when no service runs either
    // Progress lines while waiting for a device that went away (stderr in lcdctl).
    std::function<void(const std::string &)> notice;
};

struct Connection {
    ConnectionOptions o;
    PortLock lock;          // the port, when this process owns it
    int service_fd = -1;    // the service's socket, when going through it
    long generation = 0;    // the service's count of device arrivals, last seen
    DeviceSettings settings;    // what is kept for this port, updated by the commands sent
    bool picture_changed = false;
    int reconnects = 0;     // times the device came back during this session
    bool port_busy = false; // connection_open failed because another process holds the port
    uint32_t tag = 0;
    // For giving the device its settings again in a long run (connection_give_again): when it
    // was last given them, when it was last sent a picture, the rotation that one was drawn with.
    std::chrono::steady_clock::time_point given, picture_sent;
    int picture_rotation = -1;
    std::string service_socket;  // the service's socket, when going through one
    long service_pid = 0;        // and its process
    std::string key;             // display_id(o.port).key, worked out when the port was there
    bool key_final = false;      // false: worked out while the port was away; again at close
    int opened_rotation = -1, opened_brightness = -1;  // the kept settings as loaded at open
};

// Opens the way to the device. Returns 0, or -1 with the reason in *err (no device, the port
// held by another program past --wait, a device that did not answer within --wait).
int connection_open(const ConnectionOptions &o, Connection *s, std::string *err);
// Sends one command (payload for 40, 101 and 255) and fills *r. Returns kTransactOk, or another
// TransactResult with the reason in *err. Rotation, backlight and pictures that the device
// acknowledged are kept.
int connection_command(Connection *s, int code, const std::vector<unsigned char> &args,
                    const std::vector<unsigned char> *payload, Reply *r, std::string *err);
// With reconnect set and the port held here: once kGiveAgainMs have passed since the device was
// last given its settings, gives it again its rotation and backlight, and the last picture this
// session showed when none went out for as long, so that a restart the host was not told of is
// mended within that time. connection_command calls it before each command; a long run calls it
// while it waits. Through a service, the service does it. Returns 0, or -1 with the reason in *err.
int connection_give_again(Connection *s, std::string *err);
// After a reboot command: returns 0 once the device has gone away and answers again, or -1
// with the reason in *err when that did not happen within wait_ms.
int connection_wait_restart(Connection *s, int wait_ms, std::string *err);
// Stores what the commands changed and closes the way. Returns -1 with the reason in *err
// when the settings could not be stored (the way is closed all the same).
int connection_close(Connection *s, std::string *err);
// How the service of the display on o.port (as connection_open finds it) stands.
struct ServiceState {
    std::string socket;
    long pid = 0;
    std::string port;       // the port it serves
    bool connected = false; // the device answers it now
    long generation = 0;    // how many times it found the device
    std::string settings;   // what it keeps for it, as settings_describe says
};
// Returns 1 with *st filled, 0 when no service runs for it, or -1 with the reason in *err.
int connection_service_state(const ConnectionOptions &o, ServiceState *st, std::string *err);

struct Session;
// Fills s->connect, transact, wait_restart, comebacks and close with a Connection opened on first
// use: through the service when one serves o.port, else o.port itself. Main thread.
void session_on_connection(Session *s, const ConnectionOptions &o);

// Whether the commands go through a service.
inline bool connection_via_service(const Connection &s)
{
    return s.service_fd >= 0;
}
