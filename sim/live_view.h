// lcdsim's live view: a small web page, served over HTTP, that shows the simulated screen as it
// changes, drawn in its panel, with the device's state beside it and buttons for the
// simulator's controls.
//
// It reads the device root's files (the framebuffer, the backlight attribute, the USB state,
// the device log) and never speaks to the application. What no file holds, the rotation the
// host last set and the last fan byte, lcdsim tells it through the live_view_note_* calls.
// The buttons take the paths lcdsim's own subcommands take: fan byte and reboot as lines on the
// control fifo, the USB state as the controller's state file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The files the live view reads and writes, all taken from the simulator's one list of paths.
struct LiveViewFiles {
    std::string root;         // device root: the framebuffer, backlight and USB state under it
    std::string log;          // the device log (the application's standard output and error)
    std::string ctl;          // the simulator's control fifo
    std::string secret = {};  // where each start's secret goes; "" for live-view.secret beside root
};

// Parses "[ADDR:]PORT" (PORT 0 to 65535, 0 for any free port). Without ADDR the address is
// 127.0.0.1; an ADDR that is not a numeric IPv4 loopback address must be given explicitly, and
// is then taken as it stands. Returns true with *addr and *port, or false with the reason in *err.
bool live_view_parse_address(const std::string &text, std::string *addr, int *port, std::string *err);

// What clients may cost the live view. Every request must come whole (head and body) within
// request_ms of its connection opening, or it is answered 408 and closed. A new connection that
// would give its client more than per_client, or all clients more than connections, closes the
// oldest request still coming in (its client's own first) with a 503, and is refused itself only
// when none is. So a page whose requests come whole at once keeps working beside clients that
// trickle.
// A request without the secret is answered 403 by the thread that read it, as soon as it is
// whole: it never gets a thread or waits, so any number of them hold no slot for longer than
// they take to send. Of the requests with it, a client holds at most per_client / 2 long polls
// of the screen and all clients connections / 2; a poll past either is answered at once (the
// picture when there is a newer one, else 204 with Retry-After), so a page's other requests
// always find a slot free.
struct LiveViewLimits {
    int request_ms = 5000;
    int per_client = 16;
    int connections = 64;
};

// Starts serving on addr:port from threads of its own. Returns 0 with the page's address in
// *url ("http://ADDR:PORT/?secret=S"), or -1 with the reason in *err. One live view per process.
// The port is open to every local user, so the live view is theirs who can read its secret:
// 192 random bits, new at each start, in the URL and in files.secret (mode 0600, made afresh,
// never through a link; removed by live_view_stop). A request with the secret in its URL is
// answered with the cookie "lcdsim_view_PORT" (HttpOnly, SameSite=Strict, Path=/) holding it,
// which the page's own requests then carry; every route answers a request with neither 403
// before anything else.
// It answers only requests whose Host is a loopback name or address (localhost, 127.x.x.x,
// [::1]) or addr itself, at the port it listens on, and any numeric address when addr is
// 0.0.0.0 or ::; others get 421, so a page of another site that a browser reaches us by
// (a name that resolves to 127.0.0.1) reads and presses nothing.
int live_view_start(const LiveViewFiles &files, const std::string &addr, int port, std::string *url,
                    std::string *err, const LiveViewLimits &limits = LiveViewLimits());
// Whether a request's Host header value names the live view listening on addr:port, by the
// rule above. Any thread.
bool live_view_host_is_ours(const std::string &host, const std::string &addr, int port);
// Whether a request's head (its request line and headers, as received) carries the running live
// view's secret: as the URL's "secret" parameter (*in_url then true) or in its cookie. Compared
// in constant time. False when no live view runs. Any thread.
bool live_view_head_has_secret(const std::string &head, bool *in_url = nullptr);
// Stops serving and joins the threads. Harmless when it does not run.
void live_view_stop();

// A screen of 400 x 400 RGB bytes as the JPEG the page is sent. Returns false when the encoder
// refuses. Any thread.
bool live_view_encode_jpeg(const std::vector<unsigned char> &rgb, std::vector<unsigned char> *jpeg);

// The device log's lines with each run of equal lines as one, for the page's log pane, which
// shows a run as "time over! ×12": an idle link logs the same line every few seconds.
struct LogRun {
    std::string line;
    size_t count;
};
std::vector<LogRun> live_view_fold_repeats(const std::vector<std::string> &lines);

// The notes lcdsim gives; any thread, cheap, and harmless when no live view runs.
// The device application has (re)started: rotation back to upright, host link read afresh.
void live_view_note_start();
// Bytes the host sent on its link, in order, as they were relayed to the device.
void live_view_note_host_bytes(const unsigned char *data, size_t len, long long now_ms);
// The fan controller sent byte.
void live_view_note_fan(int byte);

// Follows the host link's command stream the way the device reads it (command frames, and the
// payload block after commands 40, 101 and 255) and keeps the last rotation code set. A pause
// of 2 s or more inside a frame or block starts a fresh frame, as the device's read does.
class HostLinkTap {
public:
    void feed(const unsigned char *data, size_t len, long long now_ms);
    void reset();
    int rotation() const { return rotation_; }  // the code as sent: 0..255, 0 until set

private:
    void frame_done();
    unsigned char frame_[512];
    size_t have_ = 0;           // bytes of the current frame so far
    size_t skip_ = 0;           // bytes of a payload block still to pass over
    long long last_ms_ = -1;    // when the previous byte came
    int rotation_ = 0;
};
