#include "device/connection.h"

#include <cerrno>
#include <csignal>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "base/outside_text.h"
#include "device/session.h"
#include "device/devices.h"
#include "device/serve.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProbeMs = 1500;  // a device that is there answers an acknowledge well within this
// The device drops a frame cut by a 2 s silence, so a probe that met a device out of step (the
// rest of a block sent before it restarted) is followed by a longer silence before the next.
constexpr int kResyncMs = 1000;

int ms_until(Clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string seconds_text(double s)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

void say(const Connection &s, const std::string &line)
{
    if (s.o.notice)
        s.o.notice(line);
}

uint32_t next_tag(Connection *s)
{
    if (s->tag == 0)
        s->tag = static_cast<uint32_t>(getpid()) * 2654435761u;
    return ++s->tag;
}

// Service side.

// The process at the other end of a connected socket.
long peer_pid(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
}

// Takes the service on path when it answers hello for port ("" for any). Returns 1 when it
// does, 0 when none is there or it serves another display, -1 when it refused otherwise.
int try_service(Connection *s, const std::string &path, const std::string &port, std::string *err,
                std::string *served = nullptr)
{
    int fd = serve_connect(path);
    if (fd < 0) {
        *err = "no service on " + outside_text(path) + ": " + strerror(errno);
        return 0;
    }
    std::vector<std::string> reply;
    std::string kind;
    if (serve_exchange(fd, {"lcdctl/1", "hello", port}, &reply, 5000, err, &kind) != 0) {
        close(fd);
        s->port_busy = kind == "busy";  // the service holds the port and says why it takes no more
        return kind == "port" ? 0 : -1;
    }
    if (served != nullptr) {
        if (served->empty())
            *served = reply.size() > 2 ? reply[2] : path;
        close(fd);
        return 1;
    }
    s->service_fd = fd;
    s->service_socket = path;
    s->service_pid = peer_pid(fd);
    s->generation = reply.size() > 4 ? atol(reply[4].c_str()) : 0;
    return 1;
}

// Finds the service of the display on the port: the socket named for it, else any service
// that answers for it (one started while the display was away knows it by its port). With no
// port, the one service running, if only one runs. Returns 1 when one is taken, 0 when the port
// is to be opened here, -1 on an error.
int find_service(Connection *s, const std::string &key, std::string *err)
{
    const std::string &port = s->o.port;
    std::string own;
    if (!port.empty()) {
        own = serve_socket_for(key);
        int rc = try_service(s, own, s->o.port_explicit ? port : "", err);
        if (rc != 0)
            return rc;
    }
    std::vector<std::string> answering;
    std::string first;
    for (const std::string &path : serve_sockets()) {
        if (path == own)
            continue;
        std::string served;
        std::string e;
        if (try_service(s, path, port, &e, &served) == 1) {
            answering.push_back(served);
            if (first.empty())
                first = path;
        }
    }
    if (answering.empty())
        return 0;
    if (answering.size() > 1) {
        std::string list;
        for (const std::string &p : answering)
            list += (list.empty() ? "" : ", ") + outside_text(p);
        *err = "no device chosen: several lcdctl serve run (for " + list +
               "); name the port with --port PATH or LCDCTL_PORT";
        return -1;
    }
    return try_service(s, first, port, err);
}

// Uses the service on --socket when it is given, else the service of this display (see
// find_service). Returns 1 when it does, 0 when the port is to be opened here, -1 on an error.
int open_service(Connection *s, const std::string &key, std::string *err)
{
    if (s->o.socket.empty())
        return find_service(s, key, err);
    int rc = try_service(s, s->o.socket, s->o.port_explicit ? s->o.port : "", err);
    return rc == 0 ? -1 : rc;
}

int service_command(Connection *s, int code, const std::vector<unsigned char> &args,
                    const std::vector<unsigned char> *payload, Reply *r, std::string *err)
{
    bool away = false;  // the device went away during this command; the service looks for it
    auto t0 = Clock::now();
    for (;;) {
        int wait = s->o.wait_ms;
        if (s->o.reconnect && (away || wait == 0))
            wait = s->o.wait_ms > 0 ? s->o.wait_ms : -1;
        std::vector<std::string> req = {"lcdctl/1", "command", std::to_string(code),
                                        std::string(args.begin(), args.end()),
                                        payload ? std::string(payload->begin(), payload->end()) : "",
                                        std::to_string(wait), std::to_string(s->o.timeout_ms)};
        if (!s->o.keep_pictures && code == kCmdShowImage)
            req.push_back("transient");
        std::vector<std::string> reply;
        std::string kind;
        int limit = wait < 0 ? -1 : s->o.timeout_ms + wait + 5000;
        if (serve_exchange(s->service_fd, req, &reply, limit, err, &kind) == 0) {
            if (reply.size() < 5) {
                *err = "the service sent a short reply";
                return kTransactFailed;
            }
            r->code = code & 0xff;
            r->status = atoi(reply[2].c_str());
            r->results.assign(reply[3].begin(), reply[3].end());
            r->results.resize(kReplyLen - 8, 0);
            s->generation = atol(reply[4].c_str());
            if (away) {
                s->reconnects++;
                say(*s, "the device is back after " + seconds_text(seconds_since(t0)) +
                            "; the service gave it back its settings");
            }
            return kTransactOk;
        }
        int rc = kind == "gone" && reply.size() > 4 ? atoi(reply[4].c_str()) : kTransactFailed;
        if (rc != kTransactNoReply && rc != kTransactHungUp)
            rc = kTransactFailed;
        // A halt is not undone by waiting, and a reboot sent again would reboot it again.
        if (kind != "gone" || !s->o.reconnect || code == kCmdReboot || code == kCmdHalt)
            return rc;
        if (!away) {
            say(*s, "the device went away (" + *err + "); waiting for it to come back");
            away = true;
            t0 = Clock::now();
        } else if (s->o.wait_ms > 0 && seconds_since(t0) * 1000 > s->o.wait_ms) {
            return rc;
        }
    }
}

// Direct side.

int probe(Connection *s, std::string *err)
{
    Reply r;
    return host_transact(s->lock.fd, s->o.link, kCmdAck, next_tag(s), {}, nullptr, std::min(kProbeMs, s->o.timeout_ms),
                         &r, err);
}

// Releases a port whose exchange failed: what is still on its way either way is dropped, so that
// the rest of a block does not reach the device after it restarted.
void release_cut(PortLock *lock)
{
    if (lock->fd >= 0)
        tcflush(lock->fd, TCIOFLUSH);
    port_release(lock);
}

// Takes the port. One that lcdctl chose as a simulator's is checked on what was opened, so that
// a link changed since, or a pseudo-terminal that another user got after the simulator ended,
// is never written to.
int acquire(Connection *s, int wait_ms, std::string *err, bool *busy = nullptr)
{
    if (port_acquire(s->o.port, wait_ms, &s->lock, err, busy) != 0)
        return -1;
    if (!s->o.port_simulator || sim_port_check(s->lock.fd, s->o.port, err) == 0)
        return 0;
    port_release(&s->lock);
    return -1;
}

// Takes the port again and waits until the device answers; no limit when wait_ms < 0.
int reacquire(Connection *s, int wait_ms, std::string *err)
{
    auto end = Clock::now() + std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms);
    for (;;) {
        if (s->lock.fd >= 0 || acquire(s, wait_ms < 0 ? 1000 : ms_until(end), err) == 0) {
            if (probe(s, err) == 0)
                return 0;
            release_cut(&s->lock);
            std::this_thread::sleep_for(std::chrono::milliseconds(kResyncMs));
        }
        if (wait_ms >= 0 && ms_until(end) == 0)
            return -1;
        if (link_stop_signal() != 0)
            return -1;  // SIGINT or SIGTERM: no more waiting (come_back says so)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

int send_setting(Connection *s, int code, int value, std::string *err)
{
    Reply r;
    return host_transact(s->lock.fd, s->o.link, code, next_tag(s), byte_arg(value), nullptr, s->o.timeout_ms, &r, err);
}

// The device went away during the exchange begun at sent: waits for it and gives it back
// rotation and backlight. The time it was away counts from sent; --wait from now.
int come_back(Connection *s, const std::string &why, Clock::time_point sent, std::string *err)
{
    say(*s, "the device went away (" + why + "); waiting for it to come back");
    release_cut(&s->lock);
    auto t0 = Clock::now();
    int wait = s->o.wait_ms > 0 ? s->o.wait_ms : -1;
    for (;;) {
        int left = wait < 0 ? -1 : std::max(0, wait - static_cast<int>(seconds_since(t0) * 1000));
        if (reacquire(s, left, err) != 0) {
            if (int sig = link_stop_signal())
                *err = std::string("stopped by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                       " while waiting for the device to come back (" + *err + ")";
            else
                *err = "the device did not come back within " + std::to_string(wait / 1000) + " s: " + *err;
            return -1;
        }
        std::string e;
        if ((s->settings.rotation < 0 || send_setting(s, kCmdRotation, s->settings.rotation, &e) == 0) &&
            (s->settings.brightness < 0 || send_setting(s, kCmdBrightness, s->settings.brightness, &e) == 0))
            break;
        release_cut(&s->lock);
    }
    s->reconnects++;
    s->given = Clock::now();
    DeviceSettings applied = s->settings;
    applied.picture.clear();
    say(*s, "the device is back after " + seconds_text(seconds_since(sent)) + "; gave it back " +
                settings_describe(applied));
    return 0;
}

}  // namespace

int connection_open(const ConnectionOptions &o, Connection *s, std::string *err)
{
    s->o = o;
    // Working out the display's identity reads sysfs and resolves paths: once per call, unless
    // the port was away then (--wait) and the display's identity is only known once it is here.
    struct stat st;
    s->key_final = !o.port.empty() && stat(o.port.c_str(), &st) == 0;
    const std::string key = o.port.empty() ? "" : display_id(o.port).key;
    s->key = key;
    if (o.use_service) {
        int via = open_service(s, key, err);
        if (via != 0)
            return via > 0 ? 0 : -1;
    }
    if (o.port.empty()) {
        *err = o.no_port_why;
        return -1;
    }
    std::string e;
    if (settings_load_keyed(key, o.port, &s->settings, &e) != 0)
        say(*s, "the kept settings cannot be read: " + e);
    s->opened_rotation = s->settings.rotation;
    s->opened_brightness = s->settings.brightness;
    bool &busy = s->port_busy;
    if (acquire(s, o.wait_ms, err, &busy) != 0) {
        if (busy && o.wait_ms == 0)
            *err += "; --wait SECONDS waits for it";
        return -1;
    }
    if (o.wait_ms > 0) {
        auto end = Clock::now() + std::chrono::milliseconds(o.wait_ms);
        if (probe(s, &e) != 0) {
            release_cut(&s->lock);
            if (reacquire(s, ms_until(end), &e) != 0) {
                *err = outside_text(o.port) + ": no answer from the device within " + std::to_string(o.wait_ms / 1000) + " s: " + e;
                return -1;
            }
        }
    }
    return 0;
}

int connection_command(Connection *s, int code, const std::vector<unsigned char> &args,
                    const std::vector<unsigned char> *payload, Reply *r, std::string *err)
{
    if (connection_via_service(*s))
        return service_command(s, code, args, payload, r, err);
    if (connection_give_again(s, err) != 0)
        return kTransactFailed;
    for (;;) {
        auto t0 = Clock::now();
        int rc = host_transact(s->lock.fd, s->o.link, code, next_tag(s), args, payload, s->o.timeout_ms, r, err);
        if (rc == kTransactOk) {
            if (code == kCmdShowImage && r->status == kStatusOk) {
                s->picture_sent = Clock::now();
                s->picture_rotation = s->settings.rotation;
            }
            if (r->status == kStatusOk && code != kCmdDiscard && (s->o.keep_pictures || code != kCmdShowImage) &&
                settings_note(&s->settings, code, args, payload ? *payload : std::vector<unsigned char>()))
                s->picture_changed |= code == kCmdShowImage;
            return kTransactOk;
        }
        // A halt is not undone by waiting, and a reboot sent again would reboot it again.
        if (!s->o.reconnect || code == kCmdReboot || code == kCmdHalt)
            return rc;
        std::string why = *err;
        if (come_back(s, why, t0, err) != 0)
            return kTransactFailed;
    }
}

int connection_give_again(Connection *s, std::string *err)
{
    if (connection_via_service(*s) || !s->o.reconnect || s->lock.fd < 0)
        return 0;
    if (s->given == Clock::time_point())
        s->given = Clock::now();  // the first command of the run is what the device was given
    if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s->given).count() < kGiveAgainMs)
        return 0;
    s->given = Clock::now();  // before the commands below, which come through here again
    const DeviceSettings &k = s->settings;
    Reply r;
    auto set = [&](int code, int value) {
        return value < 0 || connection_command(s, code, byte_arg(value), nullptr, &r, err) == kTransactOk;
    };
    // A picture shown before any rotation was set was drawn upright, as a device starts.
    const int drawn = s->picture_rotation < 0 && k.rotation >= 0 ? 0 : s->picture_rotation;
    const int rotation = k.rotation;
    if (s->picture_changed && !k.picture.empty() && seconds_since(s->picture_sent) * 1000 >= kGiveAgainMs) {
        const std::vector<unsigned char> picture = k.picture;
        if (!set(kCmdRotation, drawn) ||
            connection_command(s, kCmdShowImage, image_args(static_cast<int32_t>(picture.size())), &picture, &r,
                               err) != kTransactOk) {
            s->settings.rotation = rotation;  // what is kept is the rotation set, not the one drawn
            return -1;
        }
        s->picture_rotation = drawn;
    }
    return set(kCmdRotation, rotation) && set(kCmdBrightness, s->settings.brightness) ? 0 : -1;
}

int connection_wait_restart(Connection *s, int wait_ms, std::string *err)
{
    auto t0 = Clock::now(), end = t0 + std::chrono::milliseconds(wait_ms);
    if (connection_via_service(*s)) {
        long before = s->generation;
        for (;;) {
            std::vector<std::string> reply;
            if (serve_exchange(s->service_fd, {"lcdctl/1", "status"}, &reply, 5000, err) != 0)
                return -1;
            if (reply.size() > 4 && reply[3] == "1" && atol(reply[4].c_str()) > before) {
                s->generation = atol(reply[4].c_str());
                return 0;
            }
            if (ms_until(end) == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        *err = "the device did not answer again within " + std::to_string(wait_ms / 1000) + " s";
        return -1;
    }
    // The application may answer for a moment after it ran the reboot command; the restart is
    // seen as a silence (or a vanished port) followed by an answer.
    std::string e;
    while (s->lock.fd >= 0 && probe(s, &e) == 0) {
        if (ms_until(end) == 0) {
            *err = "the device still answers as before after " + std::to_string(wait_ms / 1000) + " s: it did not restart";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    release_cut(&s->lock);
    if (reacquire(s, ms_until(end), &e) != 0) {
        *err = "the device did not answer again within " + std::to_string(wait_ms / 1000) + " s: " + e;
        return -1;
    }
    return 0;
}

int connection_close(Connection *s, std::string *err)
{
    int rc = 0;
    if (s->service_fd >= 0) {
        close(s->service_fd);
        s->service_fd = -1;
    }
    // A call that set nothing leaves the kept files alone, whatever others wrote since it began.
    const bool set_nothing = !s->picture_changed && s->settings.rotation == s->opened_rotation &&
                             s->settings.brightness == s->opened_brightness;
    if (s->lock.fd >= 0 && set_nothing) {
        port_release(&s->lock);
    } else if (s->lock.fd >= 0) {
        // A kept file that was refused (opening said why) is replaced by what this call set.
        DeviceSettings kept;
        std::string e;
        const std::string key = s->key_final && s->reconnects == 0 ? s->key : display_id(s->o.port).key;
        settings_load_keyed(key, s->o.port, &kept, &e);
        DeviceSettings mine = s->settings;
        if (!s->picture_changed)
            mine.picture = kept.picture;
        if ((mine.rotation != kept.rotation || mine.brightness != kept.brightness || s->picture_changed) &&
            settings_save_keyed(key, mine, s->picture_changed, err) != 0)
            rc = -1;
        port_release(&s->lock);
    }
    return rc;
}

int connection_service_state(const ConnectionOptions &o, ServiceState *st, std::string *err)
{
    Connection c;
    c.o = o;
    int rc = open_service(&c, o.port.empty() ? "" : display_id(o.port).key, err);
    if (rc != 1)
        return rc;
    std::vector<std::string> reply;
    rc = serve_exchange(c.service_fd, {"lcdctl/1", "status"}, &reply, 5000, err);
    close(c.service_fd);
    if (rc != 0)
        return -1;
    if (reply.size() < 6) {
        *err = "the service sent a short reply";
        return -1;
    }
    st->socket = c.service_socket;
    st->pid = c.service_pid;
    st->port = reply[2];
    st->connected = reply[3] == "1";
    st->generation = atol(reply[4].c_str());
    st->settings = reply[5];
    return 1;
}

void session_on_connection(Session *s, const ConnectionOptions &o)
{
    struct Shared {
        Connection c;
        bool opened = false;
        bool closed = false;
    };
    auto sh = std::shared_ptr<Shared>(new Shared, [](Shared *p) {
        std::string ignored;
        if (p->opened && !p->closed)
            connection_close(&p->c, &ignored);
        delete p;
    });
    // What opening notes (a kept file refused) is a warning of the command, as later notices are.
    ConnectionOptions first = o;
    first.notice = s->warn;
    s->connect = [sh, first](std::string *err) {
        if (sh->opened)
            return 0;
        std::string why;
        if (connection_open(first, &sh->c, &why) != 0) {
            // A port that was never found, and one held by another program, say so in full.
            *err = sh->c.port_busy || first.port.empty() ? why : "no device: " + why;
            return -1;
        }
        sh->opened = true;
        return 0;
    };
    s->transact = [sh](const Session &self, int code, const std::vector<unsigned char> &args,
                       const std::vector<unsigned char> *payload, Reply *r, std::string *err) {
        sh->c.o.link = self.link;
        sh->c.o.timeout_ms = self.timeout_ms;
        sh->c.o.reconnect = self.reconnect;
        sh->c.o.keep_pictures = self.keep_pictures;
        sh->c.o.notice = self.warn;
        return connection_command(&sh->c, code, args, payload, r, err);
    };
    s->wait_restart = [sh](int wait_ms, std::string *err) {
        if (!sh->opened) {
            *err = "no device";
            return -1;
        }
        return connection_wait_restart(&sh->c, wait_ms, err);
    };
    s->keep = [sh] {
        std::string ignored;  // a device that does not come back fails the run's next command
        if (sh->opened && !sh->closed)
            connection_give_again(&sh->c, &ignored);
    };
    s->comebacks = [sh] { return sh->c.reconnects; };
    s->close = [sh](std::string *err) {
        if (!sh->opened || sh->closed)
            return 0;
        sh->closed = true;
        return connection_close(&sh->c, err);
    };
}
