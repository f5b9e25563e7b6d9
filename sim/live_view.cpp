// The screen reaches the page by long polling: the page asks for /screen.jpg?after=N and the
// request waits until a picture newer than N is there (or 2 s have passed), so pictures come
// as fast as the device draws them and an idle screen costs nothing on the wire. A watcher
// thread reads the framebuffer every 30 ms while someone looks, and encodes a JPEG only when
// what a person would see (backlight applied) has changed.
#include "live_view.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <thread>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

#include "crypto.h"
#include "device_paths.h"
#include "device_root.h"
#include "link.h"
#include "screenshot.h"

namespace {

extern const char page_html[];

constexpr long long kGapMs = 2000;       // the device's limit on a pause inside a read
constexpr int kWatchMs = 30;             // framebuffer read interval while someone looks
constexpr int kIdleAfterMs = 10000;      // nobody asked for this long: stop reading
constexpr int kLongPollMs = 2000;
constexpr size_t kLogLines = 12;

std::mutex tap_mutex;                    // guards tap
HostLinkTap tap;                         // the host link as lcdsim relays it
std::atomic<int> fan_byte{-1};           // last fan byte sent, -1 before the first

LiveViewFiles files;                     // set before the threads start, then read only
int bound_port = 0;                      // likewise: the port listened on
std::string bound_addr;                  // likewise: the address given, in lower case
std::string page_url;                    // likewise: the page's address as printed
httplib::Server *server = nullptr;       // owned by live_view_start/stop
std::thread server_thread;               // runs the server's accept loop
std::thread watch_thread;                // reads the framebuffer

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

std::string read_text(const std::string &path, size_t limit)
{
    std::ifstream in(path, std::ios::binary);
    std::string s(limit, '\0');
    in.read(&s[0], static_cast<std::streamsize>(limit));
    s.resize(static_cast<size_t>(in.gcount()));
    return s;
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);  // log bytes are not always UTF-8
            out += buf;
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
    o += ",\"backlight\":" + json_string(trimmed(read_text(files.root + "/" + BACKLIGHT_PATH, 64)));
    o += ",\"usb\":" + json_string(trimmed(read_text(files.root + "/" + UDC_DIR + "/state", 64)));
    if (fan < 0) {
        o += ",\"fan\":null";
    } else {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%02X", fan);
        o += ",\"fan\":{\"byte\":\"" + std::string(hex) + "\",\"group\":" + std::to_string(fan >> 4) +
             ",\"position\":" + std::to_string(fan & 15) + "}";
    }
    o += ",\"log\":[";
    std::vector<std::string> lines = device_log_tail(files.log, kLogLines, 8192);
    for (size_t i = 0; i < lines.size(); i++)
        o += (i ? "," : "") + json_string(lines[i]);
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
    int fd = open(files.ctl.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *err = files.ctl + ": " + strerror(errno);
        return false;
    }
    std::string l = line + "\n";
    bool ok = write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    if (!ok)
        *err = files.ctl + ": " + strerror(errno);
    close(fd);
    return ok;
}

void reply_text(httplib::Response &res, int status, const std::string &text)
{
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

void serve_screen(const httplib::Request &req, httplib::Response &res)
{
    last_request_ms = now_ms();
    long long after = req.has_param("after") ? atoll(req.get_param_value("after").c_str()) : 0;
    std::unique_lock<std::mutex> lock(screen_mutex);
    screen_changed.wait_for(lock, std::chrono::milliseconds(kLongPollMs),
                            [&] { return stopping || screen_frame > after; });
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Frame", std::to_string(screen_frame));
    if (screen_jpeg.empty()) {
        reply_text(res, 503, screen_error.empty() ? "no picture yet" : screen_error);
    } else if (screen_frame <= after) {
        res.status = 204;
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
        return reply_text(res, 400, "fan: a byte 0..255 is wanted (e.g. 0x3A), not \"" + text + "\"");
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
        return reply_text(res, 400, "usb: configured, suspended or \"not attached\" is wanted, not \"" + state + "\"");
    std::string path = files.root + "/" + UDC_DIR + "/state";
    std::ofstream out(path, std::ios::trunc);
    if (!(out << state << "\n") || !out.flush())
        return reply_text(res, 503, "usb: " + path + ": " + strerror(errno));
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
        reply_text(res, 421, "the live view answers to its own address only, not to \"" + host.substr(0, 80) +
                                 "\" (open " + page_url + ")");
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

int live_view_start(const LiveViewFiles &f, const std::string &addr, int port, std::string *url, std::string *err)
{
    if (server != nullptr) {
        *err = "the live view already runs";
        return -1;
    }
    files = f;
    auto *s = new httplib::Server;
    s->Get("/", [](const httplib::Request &, httplib::Response &res) {
        last_request_ms = now_ms();
        res.set_header("Cache-Control", "no-store");
        res.set_content(page_html, "text/html; charset=utf-8");
    });
    s->Get("/screen.jpg", serve_screen);
    s->Get("/state", [](const httplib::Request &, httplib::Response &res) {
        last_request_ms = now_ms();
        res.set_header("Cache-Control", "no-store");
        res.set_content(state_json(), "application/json");
    });
    s->Post("/fan", serve_fan);
    s->Post("/usb", serve_usb);
    s->Post("/reboot", serve_reboot);
    s->set_payload_max_length(4096);
    s->set_pre_routing_handler(check_host_and_origin);
    // An idle browser connection holds a server thread until this runs out, stopping included.
    s->set_keep_alive_timeout(1);

    int bound = port;
    if (port == 0)
        bound = s->bind_to_any_port(addr);
    else if (!s->bind_to_port(addr, port))
        bound = -1;
    if (bound <= 0) {
        *err = "cannot listen on " + addr + ":" + std::to_string(port) + ": " + strerror(errno);
        delete s;
        return -1;
    }
    server = s;
    bound_port = bound;
    bound_addr = lower(addr);
    std::string shown = addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
    page_url = "http://" + shown + ":" + std::to_string(bound) + "/";
    {
        std::lock_guard<std::mutex> lock(screen_mutex);
        stopping = false;
    }
    server_thread = std::thread([] { server->listen_after_bind(); });
    watch_thread = std::thread(watch_screen);
    // A stop that came before the accept loop runs would not reach it.
    for (int i = 0; i < 500 && !server->is_running(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    *url = page_url;
    if (!is_loopback(addr))
        fprintf(stderr, "lcdsim: the live view on %s is open to other machines, and its buttons with it\n",
                addr.c_str());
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
    server->stop();
    server_thread.join();
    watch_thread.join();
    delete server;
    server = nullptr;
}

namespace {

const char page_html[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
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
      const s = await (await fetch("state", { cache: "no-store" })).json();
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
screenLoop();
stateLoop();
</script>
</body>
</html>
)html";

}  // namespace
