// The screen reaches the page by long polling: the page asks for /screen.jpg?after=N and the
// request waits until a picture newer than N is there (or 2 s have passed), so pictures come
// as fast as the device draws them and an idle screen costs nothing on the wire. A watcher
// thread reads the framebuffer every 30 ms while someone looks, and encodes a JPEG only when
// what a person would see (backlight applied) has changed.
//
// One thread accepts connections and reads their requests with poll, each within its time
// limit; only a request that has come whole gets a thread of its own, which runs the routes and
// writes the answer. A client that sends slowly therefore holds a descriptor and a few bytes,
// never a thread a browser's request waits for. Each answer closes its connection, so no
// connection sits idle between requests. On the PC every client is 127.0.0.1, a person's
// browser among them: when a client is at its limit, the oldest of its requests still coming
// in gives way, and a browser's request, sent whole at once, is never that one for long.
//
// Every local user can reach the port, so what tells the person's browser from the others is
// the secret: only who reads lcdsim's output or the 0600 file has it. The reading loop checks
// it on each request that has come whole and answers 403 itself, so requests without it never
// reach the routes, a thread or a long poll.
#include "live_view.h"

#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

#include "base/outside_text.h"
#include "crypto.h"
#include "device_paths.h"
#include "device_root.h"
#include "root_path.h"
#include "device/link.h"
#include "pictures/screenshot.h"

namespace {

extern const char page_html[];

constexpr long long kGapMs = 2000;       // the device's limit on a pause inside a read
constexpr int kWatchMs = 30;             // framebuffer read interval while someone looks
constexpr int kIdleAfterMs = 10000;      // nobody asked for this long: stop reading
constexpr int kLongPollMs = 2000;
constexpr size_t kLogLines = 12;
constexpr size_t kLogScanLines = 400;  // lines of the log's end read to fill kLogLines folded ones

std::mutex tap_mutex;                    // guards tap
HostLinkTap tap;                         // the host link as lcdsim relays it
std::atomic<int> fan_byte{-1};           // last fan byte sent, -1 before the first

constexpr size_t kHeadMax = 16384;       // a request's line and headers
constexpr size_t kBodyMax = 4096;        // a request's body: the buttons' forms
constexpr int kWriteMs = 5000;           // a client takes its whole answer within this
constexpr int kAcceptPauseMs = 100;      // after accept fails for want of descriptors

// The routes, run on a request that the connection loop has read whole.
class Routes : public httplib::Server {
public:
    using httplib::Server::process_request;
};

LiveViewFiles files;                     // set before the threads start, then read only
LiveViewLimits limits;                   // likewise
int bound_port = 0;                      // likewise: the port listened on
std::string bound_addr;                  // likewise: the address given, in lower case
std::string page_url;                    // likewise: the page's address as printed
std::string page_base;                   // likewise: the same without its secret
std::string secret;                      // likewise: this start's secret, URL-safe
std::string cookie_name;                 // likewise: "lcdsim_view_PORT"; a cookie ignores ports
int secret_dir = -1;                     // the secret file's folder, owned by live_view_start/stop
std::string secret_name;                 // the secret file's name in it
Routes *server = nullptr;                // owned by live_view_start/stop
int listen_fd = -1;                      // owned by live_view_start/stop
int wake_pipe[2] = {-1, -1};             // an answer is done: the loop joins its thread
int stop_pipe[2] = {-1, -1};             // readable once stopping: ends every wait on a client
std::thread loop_thread;                 // accepts and reads requests
std::thread watch_thread;                // reads the framebuffer

std::mutex held_mutex;                   // guards the five below
std::map<std::string, int> held;         // open connections per client address
int held_total = 0;                      // open connections in all
std::vector<int> answered;               // answer threads that are done, to be joined
std::map<std::string, int> polls;        // long polls waiting, per client address
int polls_total = 0;                     // long polls waiting in all

std::mutex screen_mutex;                 // guards the four below
std::condition_variable screen_changed;  // a new picture, or stopping
std::vector<unsigned char> screen_jpeg;  // the current picture, empty before the first
long long screen_frame = 0;              // its number, 1 for the first
std::string screen_error;                // why there is no picture, when there is none
bool stopping = false;

std::atomic<long long> last_request_ms{0};

long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A device path as a name under the device root ("./sys/..." or "/sys/..." as "sys/...").
std::string under_root(const std::string &path)
{
    size_t i = 0;
    while (i < path.size() && (path[i] == '.' || path[i] == '/'))
        i++;
    return path.substr(i);
}

// The files the page reads and writes are opened by the root's one path rule, as lcdsim's own
// subcommands open them: no link followed, a fifo never waited on, a file of ours.
RootRules regular_file_of_ours()
{
    RootRules r;
    r.known_links.clear();
    r.type = S_IFREG;
    r.own_file = true;
    return r;
}

// At most limit bytes of the regular file name under the device root; "" when it cannot be read.
std::string read_text(const std::string &name, size_t limit)
{
    std::string data, why;
    if (root_read(files.root, under_root(name), limit, &data, regular_file_of_ours(), &why) != 0)
        return std::string();
    return data;
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Text from the device's files as a JSON string: valid UTF-8 (outside_json), every control
// (C0, DEL, C1) escaped.
std::string json_string(const std::string &text)
{
    std::string s = outside_json(text);
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        unsigned char next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f)) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c == 0xc2 ? next : c);
            out += buf;
            i += c == 0xc2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

const char *rotation_text(int code)
{
    switch (code) {
    case 1: return "90";
    case 2: return "180";
    case 3: return "270";
    default: return "0";
    }
}

std::string state_json()
{
    int rotation;
    {
        std::lock_guard<std::mutex> lock(tap_mutex);
        rotation = tap.rotation();
    }
    long long frame;
    std::string error;
    {
        std::lock_guard<std::mutex> lock(screen_mutex);
        frame = screen_frame;
        error = screen_error;
    }
    int fan = fan_byte.load();
    std::string o = "{";
    o += "\"frame\":" + std::to_string(frame);
    o += ",\"screen_error\":" + json_string(error);
    o += ",\"rotation\":" + std::to_string(rotation);
    o += ",\"rotation_degrees\":" + std::string(rotation_text(rotation));
    o += ",\"backlight\":" + json_string(trimmed(read_text(BACKLIGHT_PATH, 64)));
    o += ",\"usb\":" + json_string(trimmed(read_text(std::string(UDC_DIR) + "/state", 64)));
    if (fan < 0) {
        o += ",\"fan\":null";
    } else {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%02X", fan);
        o += ",\"fan\":{\"byte\":\"" + std::string(hex) + "\",\"group\":" + std::to_string(fan >> 4) +
             ",\"position\":" + std::to_string(fan & 15) + "}";
    }
    o += ",\"log\":[";
    // An idle link logs the same line again and again: runs are folded, so that the pane shows
    // what else happened.
    std::vector<LogRun> runs = live_view_fold_repeats(device_log_tail(files.log, kLogScanLines, 32768));
    if (runs.size() > kLogLines)
        runs.erase(runs.begin(), runs.end() - static_cast<long>(kLogLines));
    for (size_t i = 0; i < runs.size(); i++) {
        std::string line = json_string(runs[i].line);
        if (runs[i].count > 1)
            line.insert(line.size() - 1, " \\u00d7" + std::to_string(runs[i].count));
        o += (i ? "," : "") + line;
    }
    return o + "]}";
}

void watch_screen()
{
    std::vector<unsigned char> shown, rgb, jpeg;
    std::unique_lock<std::mutex> lock(screen_mutex);
    while (!stopping) {
        bool watched = now_ms() - last_request_ms.load() < kIdleAfterMs;
        lock.unlock();
        std::string err;
        bool fresh = false;
        if (watched && screen_rgb(files.root, &rgb, &err) == 0) {
            fresh = rgb != shown && live_view_encode_jpeg(rgb, &jpeg);
            if (fresh)
                shown.swap(rgb);
        }
        lock.lock();
        if (watched)
            screen_error = err;
        if (fresh) {
            screen_jpeg.swap(jpeg);
            screen_frame++;
            screen_changed.notify_all();
        }
        screen_changed.wait_for(lock, std::chrono::milliseconds(watched ? kWatchMs : 200),
                                [] { return stopping; });
    }
}

// Sends one control line to the simulator, as its subcommands do.
bool send_control(const std::string &line, std::string *err)
{
    // The simulator's own fifo, in its folder: never a link, a regular file or another's fifo.
    const size_t slash = files.ctl.rfind('/');
    RootRules fifo = regular_file_of_ours();
    fifo.type = S_IFIFO;
    std::string why;
    int fd = slash == std::string::npos
                 ? root_open(".", files.ctl, O_WRONLY | O_NONBLOCK, 0, fifo, &why)
                 : root_open(files.ctl.substr(0, slash), files.ctl.substr(slash + 1), O_WRONLY | O_NONBLOCK, 0, fifo, &why);
    if (fd < 0) {
        *err = outside_text(why);
        return false;
    }
    std::string l = line + "\n";
    bool ok = write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    if (!ok)
        *err = outside_text(files.ctl) + ": " + strerror(errno);
    close(fd);
    return ok;
}

void reply_text(httplib::Response &res, int status, const std::string &text)
{
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// Takes a long poll's place for client, or returns false when its client or all have as many
// waiting as they may.
bool begin_poll(const std::string &client)
{
    std::lock_guard<std::mutex> lock(held_mutex);
    auto mine = polls.find(client);
    if ((mine == polls.end() ? 0 : mine->second) >= limits.per_client / 2 || polls_total >= limits.connections / 2)
        return false;
    polls[client]++;
    polls_total++;
    return true;
}

void end_poll(const std::string &client)
{
    std::lock_guard<std::mutex> lock(held_mutex);
    if (--polls[client] <= 0)
        polls.erase(client);
    polls_total--;
}

void serve_screen(const httplib::Request &req, httplib::Response &res)
{
    last_request_ms = now_ms();
    long long after = req.has_param("after") ? atoll(req.get_param_value("after").c_str()) : 0;
    bool waits = begin_poll(req.remote_addr);
    std::unique_lock<std::mutex> lock(screen_mutex);
    if (waits) {
        screen_changed.wait_for(lock, std::chrono::milliseconds(kLongPollMs),
                                [&] { return stopping || screen_frame > after; });
        lock.unlock();
        end_poll(req.remote_addr);
        lock.lock();
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Frame", std::to_string(screen_frame));
    if (screen_jpeg.empty()) {
        reply_text(res, 503, screen_error.empty() ? "no picture yet" : outside_text(screen_error));
    } else if (screen_frame <= after) {
        res.status = 204;
        if (!waits)
            res.set_header("Retry-After", "1");
    } else {
        res.set_content(reinterpret_cast<const char *>(screen_jpeg.data()), screen_jpeg.size(), "image/jpeg");
    }
}

void serve_fan(const httplib::Request &req, httplib::Response &res)
{
    std::string text = req.get_param_value("byte");
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || v < 0 || v > 255)
        return reply_text(res, 400, "fan: a byte 0..255 is wanted (e.g. 0x3A), not \"" + outside_text(text, 64) + "\"");
    std::string err;
    if (!send_control("fan " + std::to_string(v), &err))
        return reply_text(res, 503, "fan: " + err);
    char hex[16];
    snprintf(hex, sizeof hex, "0x%02lX", v);
    reply_text(res, 200, std::string("fan: sent ") + hex);
}

void serve_usb(const httplib::Request &req, httplib::Response &res)
{
    std::string state = req.get_param_value("state");
    if (state != "configured" && state != "suspended" && state != "not attached")
        return reply_text(res, 400, "usb: configured, suspended or \"not attached\" is wanted, not \"" +
                                   outside_text(state, 64) + "\"");
    std::string why;
    int fd = root_open(files.root, under_root(std::string(UDC_DIR) + "/state"), O_WRONLY | O_TRUNC, 0,
                       regular_file_of_ours(), &why);
    if (fd < 0)
        return reply_text(res, 503, "usb: " + outside_text(why));
    const std::string line = state + "\n";
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const int e = errno;
    close(fd);
    if (!written)
        return reply_text(res, 503, "usb: " + outside_text(files.root) + ": " + strerror(e));
    reply_text(res, 200, "usb: " + state);
}

void serve_reboot(const httplib::Request &, httplib::Response &res)
{
    std::string err;
    if (!send_control("reboot", &err))
        return reply_text(res, 503, "reboot: " + err);
    reply_text(res, 200, "reboot: sent");
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool is_wildcard(const std::string &addr)
{
    return addr == "0.0.0.0" || addr == "::";
}

// Every byte is looked at whatever the first that differs, so the time taken tells nothing of
// the secret.
bool secret_equals(const std::string &given)
{
    if (secret.empty() || given.size() != secret.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < secret.size(); i++)
        diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
    return diff == 0;
}

}  // namespace

// A page of another site that reaches us through a name of its own that resolves to 127.0.0.1
// sends that name.
bool live_view_host_is_ours(const std::string &host, const std::string &addr, int port)
{
    std::string name, port_text;
    bool bracketed = !host.empty() && host[0] == '[';
    if (bracketed) {
        size_t end = host.find(']');
        if (end == std::string::npos || (end + 1 < host.size() && host[end + 1] != ':'))
            return false;
        name = host.substr(1, end - 1);
        port_text = end + 1 < host.size() ? host.substr(end + 2) : "";
    } else {
        size_t colon = host.find(':');
        if (colon != std::string::npos && host.find(':', colon + 1) != std::string::npos)
            return false;
        name = host.substr(0, colon);
        port_text = colon == std::string::npos ? "" : host.substr(colon + 1);
    }
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    if ((port_text.empty() ? 80 : atoi(port_text.c_str())) != port)
        return false;
    name = lower(name);
    in_addr v4{};
    in6_addr v6{};
    bool is_v4 = !bracketed && inet_pton(AF_INET, name.c_str(), &v4) == 1;
    bool is_v6 = bracketed && inet_pton(AF_INET6, name.c_str(), &v6) == 1;
    if (bracketed && !is_v6)
        return false;
    if (name == "localhost" || name == lower(addr))
        return true;
    if ((is_v4 && (ntohl(v4.s_addr) >> 24) == 127) || (is_v6 && IN6_IS_ADDR_LOOPBACK(&v6)))
        return true;
    return is_wildcard(addr) && (is_v4 || is_v6);
}

bool live_view_head_has_secret(const std::string &head, bool *in_url)
{
    bool url = false, cookie = false;
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    size_t query = sp1 == std::string::npos ? std::string::npos : line.find('?', sp1 + 1);
    if (query != std::string::npos && query < sp2) {
        std::string params = line.substr(query + 1, sp2 == std::string::npos ? std::string::npos : sp2 - query - 1);
        for (size_t at = 0; at <= params.size();) {
            size_t amp = params.find('&', at);
            std::string p = params.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
            if (p.rfind("secret=", 0) == 0 && secret_equals(p.substr(7)))
                url = true;
            if (amp == std::string::npos)
                break;
            at = amp + 1;
        }
    }
    for (size_t at = eol; at != std::string::npos && at + 2 < head.size(); at = head.find("\r\n", at + 2)) {
        size_t end = head.find("\r\n", at + 2);
        std::string h = head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
        size_t colon = h.find(':');
        if (colon == std::string::npos || lower(h.substr(0, colon)) != "cookie")
            continue;
        std::string pairs = h.substr(colon + 1);
        for (size_t p = 0; p < pairs.size();) {
            size_t semi = pairs.find(';', p);
            std::string pair = pairs.substr(p, semi == std::string::npos ? std::string::npos : semi - p);
            size_t first = pair.find_first_not_of(" \t");
            size_t last = pair.find_last_not_of(" \t");
            pair = first == std::string::npos ? "" : pair.substr(first, last - first + 1);
            if (pair.size() > cookie_name.size() && pair.compare(0, cookie_name.size() + 1, cookie_name + "=") == 0 &&
                secret_equals(pair.substr(cookie_name.size() + 1)))
                cookie = true;
            if (semi == std::string::npos)
                break;
            p = semi + 1;
        }
    }
    if (in_url)
        *in_url = url;
    return url || cookie;
}

namespace {

// Every route answers only under a Host of ours. A page from elsewhere that the same browser
// shows may post to us too; browsers name the posting page's origin, and only our own page may
// press the buttons.
httplib::Server::HandlerResponse check_host_and_origin(const httplib::Request &req, httplib::Response &res)
{
    if (req.get_header_value_count("Host") != 1) {
        reply_text(res, 400, "one Host header is wanted");
        return httplib::Server::HandlerResponse::Handled;
    }
    std::string host = req.get_header_value("Host");
    if (!live_view_host_is_ours(host, bound_addr, bound_port)) {
        reply_text(res, 421, "the live view answers to its own address only, not to \"" + outside_text(host, 80) +
                                 "\" (open " + page_base + ")");
        return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "POST" && req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
        reply_text(res, 403, "only the live view's own page may use its buttons");
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

bool is_loopback(const std::string &addr)
{
    return addr.rfind("127.", 0) == 0 || addr == "::1" || addr == "localhost";
}

std::string address_text(const sockaddr_storage &a, int *port)
{
    char text[INET6_ADDRSTRLEN] = "";
    *port = 0;
    if (a.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&a);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        *port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto *in = reinterpret_cast<const sockaddr_in6 *>(&a);
        inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        *port = ntohs(in->sin6_port);
    }
    return text;
}

// A request read whole, handed to the routes; the answer goes straight to the client, which
// must take it within kWriteMs.
class RequestStream : public httplib::Stream {
public:
    RequestStream(int fd, std::string request) : fd_(fd), in_(std::move(request)) {}

    bool is_readable() const override { return at_ < in_.size(); }
    bool is_writable() const override { return wait_writable(); }

    ssize_t read(char *ptr, size_t size) override
    {
        size_t n = std::min(size, in_.size() - at_);
        memcpy(ptr, in_.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        size_t done = 0;
        while (done < size) {
            if (!wait_writable())
                return -1;
            ssize_t n = send(fd_, ptr + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return -1;
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        getpeername(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        ip = address_text(a, &port);
    }

    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        ip = address_text(a, &port);
    }

    socket_t socket() const override { return fd_; }

private:
    bool wait_writable() const
    {
        if (write_end_ms_ == 0)
            write_end_ms_ = now_ms() + kWriteMs;
        for (;;) {
            long long left = write_end_ms_ - now_ms();
            if (left <= 0)
                return false;
            pollfd p[2] = {{fd_, POLLOUT, 0}, {stop_pipe[0], POLLIN, 0}};
            int r = poll(p, 2, static_cast<int>(left));
            if (r < 0 && errno == EINTR)
                continue;
            return r > 0 && (p[0].revents & POLLOUT) && !(p[1].revents & POLLIN);
        }
    }

    int fd_;
    std::string in_;
    size_t at_ = 0;
    mutable long long write_end_ms_ = 0;
};

// A connection whose request is still coming in. Connection loop only.
struct Incoming {
    int fd;
    std::string client;      // its address
    long long opened_ms;
    std::string in;          // what came so far
    size_t whole = 0;        // the request's length once its head is in, 0 before
};

// Caller holds held_mutex.
void release(const std::string &client)
{
    if (--held[client] <= 0)
        held.erase(client);
    held_total--;
}

// Says why to a client whose connection we close without routing its request, as far as its
// socket takes the words at once.
void turn_away(int fd, int status, const char *reason, const std::string &text)
{
    std::string body = text + "\n";
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
    if (send(fd, r.data(), r.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    }
    close(fd);
}

// The length of a request's body as its head states it; 0 without one (a body sent in chunks
// is not read here, and the routes refuse it as cut short).
size_t content_length(const std::string &head)
{
    for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();
         at = head.find("\r\n", at + 2)) {
        size_t colon = head.find(':', at + 2);
        size_t eol = head.find("\r\n", at + 2);
        if (colon == std::string::npos || colon > eol)
            continue;
        if (lower(head.substr(at + 2, colon - at - 2)) == "content-length")
            return static_cast<size_t>(strtoull(head.c_str() + colon + 1, nullptr, 10));
    }
    return 0;
}

// Reads what has come on c. Returns false once c is closed (by the client, or turned away).
bool read_request(Incoming *c)
{
    char buf[4096];
    for (;;) {
        ssize_t n = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            close(c->fd);
            return false;
        }
        c->in.append(buf, static_cast<size_t>(n));
        if (c->whole == 0) {
            size_t end = c->in.find("\r\n\r\n");
            if (end == std::string::npos ? c->in.size() > kHeadMax : end + 4 > kHeadMax) {
                turn_away(c->fd, 431, "Request Header Fields Too Large",
                          "a request's head is at most " + std::to_string(kHeadMax) + " bytes");
                return false;
            }
            if (end != std::string::npos) {
                size_t body = content_length(c->in.substr(0, end + 4));
                // A longer body is refused by the routes from its stated length alone.
                c->whole = end + 4 + (body <= kBodyMax ? body : 0);
            }
        }
        if (c->whole != 0 && c->in.size() >= c->whole)
            break;
    }
    return true;
}

void answer(Incoming c, int id)
{
    try {
        RequestStream stream(c.fd, std::move(c.in));
        bool closed = false;
        server->process_request(stream, true, closed, nullptr);
    } catch (const std::exception &) {
        // The client sees its connection close without an answer.
    }
    close(c.fd);
    {
        std::lock_guard<std::mutex> lock(held_mutex);
        release(c.client);
        answered.push_back(id);
    }
    char b = 1;
    if (write(wake_pipe[1], &b, 1) < 0) {
    }
}

std::map<int, std::thread> answering;    // answer threads by id; connection loop only
int next_answer_id = 0;                  // connection loop only

// Reads what has come on c (when readable), and once its request is whole answers it: at once
// with 403 without the secret, else from a thread of its own. Returns true while c is still
// coming in; false once it is not, its slot released or handed to its answer. Connection loop
// only, without held_mutex.
bool progress(Incoming &c, bool readable, long long now)
{
    std::string client = c.client;  // c may be handed on below
    bool open = !readable || read_request(&c);
    bool whole = open && c.whole != 0 && c.in.size() >= c.whole;
    if (whole && !live_view_head_has_secret(c.in.substr(0, c.in.find("\r\n\r\n") + 4))) {
        turn_away(c.fd, 403, "Forbidden",
                  "the live view answers only with its secret: open the address lcdsim printed (the secret is "
                  "also in " + outside_text(files.secret) + ")");
        open = false;
    } else if (whole) {
        int id = next_answer_id++;
        int fd = c.fd;
        try {
            answering.emplace(id, std::thread(answer, std::move(c), id));
            return false;
        } catch (const std::system_error &) {
            turn_away(fd, 503, "Service Unavailable", "the live view cannot start a thread now");
            open = false;
        }
    } else if (open && now - c.opened_ms >= limits.request_ms) {
        turn_away(c.fd, 408, "Request Timeout",
                  "a request must come whole within " + std::to_string(limits.request_ms) + " ms");
        open = false;
    }
    if (!open) {
        std::lock_guard<std::mutex> lock(held_mutex);
        release(client);
    }
    return open;
}

// Takes a new connection in, making room for it when its client or the whole view is at its
// limit: first by answering the requests that have come whole since the last look, so that
// only one still coming in gives way.
void admit(int fd, const std::string &client, std::vector<Incoming> *incoming)
{
    bool full;
    {
        std::lock_guard<std::mutex> lock(held_mutex);
        auto held_by = held.find(client);
        full = (held_by != held.end() && held_by->second >= limits.per_client) || held_total >= limits.connections;
    }
    if (full) {
        long long now = now_ms();
        std::vector<Incoming> still;
        for (Incoming &c : *incoming)
            if (progress(c, true, now))
                still.push_back(std::move(c));
        incoming->swap(still);
    }
    std::lock_guard<std::mutex> lock(held_mutex);
    auto held_by = held.find(client);
    int mine = held_by == held.end() ? 0 : held_by->second;
    if (mine >= limits.per_client || held_total >= limits.connections) {
        auto victim = std::find_if(incoming->begin(), incoming->end(),
                                   [&](const Incoming &c) { return c.client == client; });
        if (victim == incoming->end() && mine < limits.per_client && !incoming->empty())
            victim = incoming->begin();
        std::string why = mine >= limits.per_client
                              ? "the live view takes " + std::to_string(limits.per_client) + " connections from " +
                                    client + " at a time"
                              : "the live view takes " + std::to_string(limits.connections) + " connections at a time";
        if (victim == incoming->end()) {
            turn_away(fd, 503, "Service Unavailable", why);
            return;
        }
        turn_away(victim->fd, 503, "Service Unavailable", why);
        release(victim->client);
        incoming->erase(victim);
    }
    held[client]++;
    held_total++;
    incoming->push_back({fd, client, now_ms(), std::string(), 0});
}

void connection_loop()
{
    std::vector<Incoming> incoming;          // oldest first
    long long accept_paused_until = 0;
    for (;;) {
        long long now = now_ms();
        bool accepting = now >= accept_paused_until;
        std::vector<pollfd> pfd = {{wake_pipe[0], POLLIN, 0}, {stop_pipe[0], POLLIN, 0},
                                   {accepting ? listen_fd : -1, POLLIN, 0}};
        long long timeout = accepting ? -1 : accept_paused_until - now;
        for (const Incoming &c : incoming) {
            pfd.push_back({c.fd, POLLIN, 0});
            long long left = std::max(0LL, c.opened_ms + limits.request_ms - now);
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        if (poll(pfd.data(), pfd.size(), static_cast<int>(timeout)) < 0 && errno != EINTR)
            break;
        if (pfd[1].revents & POLLIN)
            break;
        if (pfd[0].revents & POLLIN) {
            char buf[64];
            while (read(wake_pipe[0], buf, sizeof buf) > 0) {
            }
            std::vector<int> done;
            {
                std::lock_guard<std::mutex> lock(held_mutex);
                done.swap(answered);
            }
            for (int id : done) {
                answering[id].join();
                answering.erase(id);
            }
        }

        now = now_ms();
        std::vector<Incoming> still;
        for (size_t i = 0; i < incoming.size(); i++) {
            if (progress(incoming[i], pfd[3 + i].revents & (POLLIN | POLLHUP | POLLERR), now))
                still.push_back(std::move(incoming[i]));
        }
        incoming.swap(still);

        // A few at a time, so that a flood of connections leaves time for those that came.
        for (int taken = 0; accepting && (pfd[2].revents & POLLIN) && taken < limits.connections; taken++) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    accept_paused_until = now_ms() + kAcceptPauseMs;
                if (errno != EINTR && errno != ECONNABORTED)
                    break;
                continue;
            }
            int port = 0;
            admit(fd, address_text(peer, &port), &incoming);
        }
    }
    for (Incoming &c : incoming) {
        close(c.fd);
        std::lock_guard<std::mutex> lock(held_mutex);
        release(c.client);
    }
    for (auto &a : answering)
        a.second.join();
    answering.clear();
    std::lock_guard<std::mutex> lock(held_mutex);
    answered.clear();
}

// A new secret: 24 bytes from the kernel's generator, base64url without padding.
bool make_secret(std::string *out, std::string *err)
{
    unsigned char raw[24];
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *err = std::string("cannot make the live view's secret: ") + strerror(errno);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    out->clear();
    for (size_t i = 0; i < sizeof raw; i += 3) {
        unsigned v = unsigned(raw[i]) << 16 | unsigned(raw[i + 1]) << 8 | raw[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            *out += digits[(v >> shift) & 63];
    }
    return true;
}

// Writes the secret to path as a new file of mode 0600, in a folder of this user's (or root's)
// that no one else can write, so that no one else can have made the name first or swap it.
// Keeps the folder open in secret_dir for live_view_stop's removal. Returns false with *err.
bool write_secret_file(const std::string &path, const std::string &text, std::string *err)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        *err = outside_text(path) + ": not a file name for the live view's secret";
        return false;
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (dfd < 0 || fstat(dfd, &st) != 0) {
        *err = outside_text(dir) + ": " + strerror(errno);
        if (dfd >= 0)
            close(dfd);
        return false;
    }
    if ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        *err = outside_text(dir) + ": a folder others can write; the live view keeps its secret only in a folder "
                                   "of this user's that no one else can write";
        close(dfd);
        return false;
    }
    if (unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT) {
        *err = outside_text(path) + ": " + strerror(errno);
        close(dfd);
        return false;
    }
    int fd = openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::string line = text + "\n";
    bool ok = fd >= 0 && fchmod(fd, 0600) == 0 &&
              write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (!ok) {
        *err = outside_text(path) + ": " + strerror(errno);
        if (fd >= 0) {
            close(fd);
            unlinkat(dfd, name.c_str(), 0);
        }
        close(dfd);
        return false;
    }
    close(fd);
    secret_dir = dfd;
    secret_name = name;
    return true;
}

// Listens on addr:port (0 for any free port). Returns the socket and the port in *bound, or
// -1 with the reason in *err.
int open_listener(const std::string &addr, int port, int *bound, std::string *err)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(addr.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) {
        *err = gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    int failure = 0;
    for (addrinfo *ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            failure = errno;
            continue;
        }
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 64) != 0) {
            failure = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    if (fd < 0) {
        *err = strerror(failure);
        return -1;
    }
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    address_text(a, bound);
    return fd;
}

}  // namespace

bool live_view_encode_jpeg(const std::vector<unsigned char> &rgb, std::vector<unsigned char> *out)
{
    if (rgb.size() != size_t(400) * 400 * 3)
        return false;
    tjhandle tj = tjInitCompress();
    if (tj == nullptr)
        return false;
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    bool ok = tjCompress2(tj, rgb.data(), 400, 0, 400, TJPF_RGB, &buf, &size, TJSAMP_444, 90, 0) == 0;
    if (ok)
        out->assign(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    return ok;
}

void HostLinkTap::reset()
{
    have_ = 0;
    skip_ = 0;
    last_ms_ = -1;
    rotation_ = 0;
}

void HostLinkTap::frame_done()
{
    LinkSettings link = default_link_settings();
    unsigned char *plain = nullptr;
    int len = kFrameLen;
    if (des_decode(1, link.key, 8, link.key, frame_, &plain, &len) != 0)
        return;
    if (len >= 9 && plain[2] == link.marker[0] && plain[3] == link.marker[1]) {
        if (plain[0] == kCmdRotation)
            rotation_ = plain[8];
        if (command_has_payload(plain[0]))
            skip_ = kPayloadLen;
    }
    free(plain);
}

void HostLinkTap::feed(const unsigned char *data, size_t len, long long now)
{
    if (len == 0)
        return;
    if (last_ms_ >= 0 && now - last_ms_ >= kGapMs) {
        have_ = 0;
        skip_ = 0;
    }
    last_ms_ = now;
    while (len > 0) {
        if (skip_ > 0) {
            size_t n = std::min(skip_, len);
            skip_ -= n;
            data += n;
            len -= n;
            continue;
        }
        size_t n = std::min(sizeof frame_ - have_, len);
        memcpy(frame_ + have_, data, n);
        have_ += n;
        data += n;
        len -= n;
        if (have_ == sizeof frame_) {
            have_ = 0;
            frame_done();
        }
    }
}

void live_view_note_start()
{
    std::lock_guard<std::mutex> lock(tap_mutex);
    tap.reset();
}

void live_view_note_host_bytes(const unsigned char *data, size_t len, long long ms)
{
    std::lock_guard<std::mutex> lock(tap_mutex);
    tap.feed(data, len, ms);
}

void live_view_note_fan(int byte)
{
    fan_byte = byte & 0xff;
}

bool live_view_parse_address(const std::string &text, std::string *addr, int *port, std::string *err)
{
    size_t colon = text.rfind(':');
    std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    std::string num = colon == std::string::npos ? text : text.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    char *end = nullptr;
    long v = strtol(num.c_str(), &end, 10);
    if (num.empty() || *end != '\0' || v < 0 || v > 65535) {
        *err = "--http " + text + ": a port 0..65535 is wanted, as PORT or ADDR:PORT";
        return false;
    }
    if (host.empty()) {
        *err = "--http " + text + ": an address is wanted before the colon (e.g. 127.0.0.1:" + num + ")";
        return false;
    }
    *addr = host;
    *port = static_cast<int>(v);
    return true;
}

int live_view_start(const LiveViewFiles &f, const std::string &addr, int port, std::string *url, std::string *err,
                    const LiveViewLimits &lim)
{
    if (server != nullptr) {
        *err = "the live view already runs";
        return -1;
    }
    std::string why;
    int bound = 0;
    int fd = open_listener(addr, port, &bound, &why);
    if (fd < 0) {
        *err = "cannot listen on " + outside_text(addr) + ":" + std::to_string(port) + ": " + why;
        return -1;
    }
    files = f;
    if (files.secret.empty()) {
        std::string root = files.root;
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        size_t slash = root.rfind('/');
        files.secret = (slash == std::string::npos ? "." : slash == 0 ? "" : root.substr(0, slash)) + "/live-view.secret";
    }
    std::string made;
    if (!make_secret(&made, err) || !write_secret_file(files.secret, made, err)) {
        close(fd);
        return -1;
    }
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        *err = std::string("cannot start the live view: ") + strerror(errno);
        for (int *p : {wake_pipe, stop_pipe}) {
            for (int i : {0, 1}) {
                if (p[i] >= 0)
                    close(p[i]);
                p[i] = -1;
            }
        }
        unlinkat(secret_dir, secret_name.c_str(), 0);
        close(secret_dir);
        secret_dir = -1;
        close(fd);
        return -1;
    }
    secret = made;
    limits = lim;
    listen_fd = fd;
    bound_port = bound;
    bound_addr = lower(addr);
    cookie_name = "lcdsim_view_" + std::to_string(bound);
    std::string shown = addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
    page_base = "http://" + shown + ":" + std::to_string(bound) + "/";
    page_url = page_base + "?secret=" + secret;

    server = new Routes;
    server->Get("/", [](const httplib::Request &, httplib::Response &res) {
        last_request_ms = now_ms();
        res.set_header("Cache-Control", "no-store");
        res.set_content(page_html, "text/html; charset=utf-8");
    });
    server->Get("/screen.jpg", serve_screen);
    server->Get("/state", [](const httplib::Request &, httplib::Response &res) {
        last_request_ms = now_ms();
        res.set_header("Cache-Control", "no-store");
        res.set_content(state_json(), "application/json");
    });
    server->Post("/fan", serve_fan);
    server->Post("/usb", serve_usb);
    server->Post("/reboot", serve_reboot);
    server->set_payload_max_length(kBodyMax);
    server->set_pre_routing_handler(check_host_and_origin);
    // The connection loop let only requests with the secret through; one that brought it in its
    // URL (the printed address, opened in a browser) leaves it as the cookie for the rest.
    server->set_post_routing_handler([](const httplib::Request &req, httplib::Response &res) {
        for (size_t i = 0; i < req.get_param_value_count("secret"); i++) {
            if (secret_equals(req.get_param_value("secret", i))) {
                res.set_header("Set-Cookie", cookie_name + "=" + secret + "; Path=/; HttpOnly; SameSite=Strict");
                break;
            }
        }
    });
    {
        std::lock_guard<std::mutex> lock(screen_mutex);
        stopping = false;
    }
    loop_thread = std::thread(connection_loop);
    watch_thread = std::thread(watch_screen);
    *url = page_url;
    if (!is_loopback(addr))
        fprintf(stderr, "lcdsim: the live view on %s is open to other machines, and its buttons with it\n",
                outside_text(addr).c_str());
    return 0;
}

void live_view_stop()
{
    if (server == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(screen_mutex);
        stopping = true;
        screen_changed.notify_all();
    }
    char b = 1;
    if (write(stop_pipe[1], &b, 1) < 0) {
    }
    loop_thread.join();
    watch_thread.join();
    close(listen_fd);
    listen_fd = -1;
    for (int *p : {wake_pipe, stop_pipe}) {
        for (int i : {0, 1}) {
            close(p[i]);
            p[i] = -1;
        }
    }
    delete server;
    server = nullptr;
    unlinkat(secret_dir, secret_name.c_str(), 0);
    close(secret_dir);
    secret_dir = -1;
    secret.clear();
    {
        std::lock_guard<std::mutex> lock(held_mutex);
        polls.clear();
        polls_total = 0;
    }
}

namespace {

const char page_html[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>lcdsim live view</title>
<style>
  body { margin: 0; padding: 24px; background: #e8e6e1; color: #222; font: 14px/1.4 sans-serif;
         display: flex; gap: 32px; align-items: flex-start; flex-wrap: wrap; }
  .panel { background: linear-gradient(#2a2a2e, #161618); padding: 30px 30px 46px; border-radius: 20px;
           box-shadow: 0 6px 18px rgba(0,0,0,.35), inset 0 1px 0 rgba(255,255,255,.12); position: relative; }
  .panel::after { content: ""; position: absolute; left: 50%; bottom: 17px; width: 12px; height: 12px;
                  margin-left: -6px; border-radius: 50%; background: #333; box-shadow: inset 0 1px 2px #000; }
  .glass { padding: 3px; background: #000; border-radius: 3px; }
  #screen { display: block; width: 400px; height: 400px; background: #000; image-rendering: pixelated; }
  .side { min-width: 300px; max-width: 560px; }
  /* A narrow window: the panel's frame and the gaps shrink, the screen is scaled to what is left
     and the side goes below it, so nothing needs scrolling sideways. */
  @media (max-width: 560px) {
    body { padding: 8px; gap: 12px; }
    .panel { padding: 12px 12px 30px; border-radius: 12px; max-width: 100%; box-sizing: border-box; }
    .panel::after { bottom: 9px; }
    #screen { width: calc(100vw - 60px); height: auto; max-width: 400px; aspect-ratio: 1; }
    .side { min-width: 0; width: 100%; }
    fieldset button { margin-bottom: 4px; }
  }
  h1 { font-size: 16px; margin: 0 0 8px; }
  table { border-collapse: collapse; margin-bottom: 14px; }
  td { padding: 2px 12px 2px 0; vertical-align: top; }
  td:first-child { color: #666; }
  fieldset { border: 1px solid #bbb; margin: 0 0 10px; padding: 8px 10px; }
  input { width: 70px; }
  button { margin-right: 6px; }
  pre { background: #fff; border: 1px solid #ccc; padding: 6px 8px; margin: 0; font-size: 12px;
        white-space: pre-wrap; word-break: break-all; min-height: 120px; }
  #note { color: #a33; min-height: 1.4em; }
</style>
</head>
<body>
<div class="panel"><div class="glass"><img id="screen" alt="the simulated screen" data-frame="0"></div></div>
<div class="side">
  <h1>lcdsim live view</h1>
  <table>
    <tr><td>rotation</td><td id="rotation">-</td></tr>
    <tr><td>backlight</td><td id="backlight">-</td></tr>
    <tr><td>USB state</td><td id="usb">-</td></tr>
    <tr><td>fan byte</td><td id="fan">-</td></tr>
    <tr><td>screen updates</td><td id="frames">-</td></tr>
  </table>
  <fieldset><legend>fan controller</legend>
    <input id="fan-byte" value="0x3A" aria-label="fan byte"> <button id="fan-send">send byte</button>
  </fieldset>
  <fieldset><legend>USB connection</legend>
    <button id="usb-configured" data-state="configured">configured</button><button
     id="usb-suspended" data-state="suspended">suspended</button><button
     id="usb-detached" data-state="not attached">not attached</button>
  </fieldset>
  <fieldset><legend>board</legend><button id="reboot">reboot</button></fieldset>
  <div id="note"></div>
  <pre id="log"></pre>
</div>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const screen = $("screen");
let frame = 0;

function note(text) { $("note").textContent = text; }

async function screenLoop() {
  for (;;) {
    try {
      const r = await fetch("screen.jpg?after=" + frame, { cache: "no-store" });
      const n = Number(r.headers.get("X-Frame") || 0);
      const later = Number(r.headers.get("Retry-After") || 0);
      if (r.status === 200) {
        const url = URL.createObjectURL(await r.blob());
        await new Promise((done) => { screen.onload = screen.onerror = done; screen.src = url; });
        const old = screen.dataset.url;
        screen.dataset.url = url;
        if (old) URL.revokeObjectURL(old);
        frame = n;
        screen.dataset.frame = String(n);
      } else if (r.status !== 204) {
        note(await r.text());
        await new Promise((done) => setTimeout(done, 500));
      } else if (later > 0) {
        await new Promise((done) => setTimeout(done, later * 1000));
      }
    } catch (e) {
      note("the simulator does not answer");
      await new Promise((done) => setTimeout(done, 1000));
    }
  }
}

async function stateLoop() {
  for (;;) {
    try {
      const r = await fetch("state", { cache: "no-store" });
      if (!r.ok) {
        note(await r.text());
        await new Promise((done) => setTimeout(done, 500));
        continue;
      }
      const s = await r.json();
      $("rotation").textContent = s.rotation_degrees + "\u00b0 (code " + s.rotation + ")";
      $("backlight").textContent = s.backlight === "" ? "never written" : s.backlight;
      $("usb").textContent = s.usb || "-";
      $("fan").textContent = s.fan ? s.fan.byte + " (group " + s.fan.group + ", position " + s.fan.position + ")"
                                   : "none sent";
      $("frames").textContent = s.frame + (s.screen_error ? " (" + s.screen_error + ")" : "");
      $("log").textContent = s.log.join("\n");
    } catch (e) {
      note("the simulator does not answer");
    }
    await new Promise((done) => setTimeout(done, 500));
  }
}

async function post(path, fields) {
  try {
    const r = await fetch(path, { method: "POST", body: new URLSearchParams(fields) });
    note(r.ok ? "" : await r.text());
    document.body.dataset.last = path + " " + r.status;
  } catch (e) {
    note("the simulator does not answer");
  }
}

$("fan-send").onclick = () => post("fan", { byte: $("fan-byte").value.trim() });
for (const b of document.querySelectorAll("[data-state]"))
  b.onclick = () => post("usb", { state: b.dataset.state });
$("reboot").onclick = () => post("reboot", {});
// The secret came in the address and now rides in the cookie: off the address bar.
if (location.search) history.replaceState(null, "", location.pathname);
screenLoop();
stateLoop();
</script>
</body>
</html>
)html";

}  // namespace

std::vector<LogRun> live_view_fold_repeats(const std::vector<std::string> &lines)
{
    std::vector<LogRun> runs;
    for (const std::string &l : lines) {
        if (!runs.empty() && runs.back().line == l)
            runs.back().count++;
        else
            runs.push_back({l, 1});
    }
    return runs;
}
