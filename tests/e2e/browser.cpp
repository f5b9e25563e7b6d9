/*
 * Runs a headless Chromium as a child process and steers it with JSON messages over two pipes, one
 * blocking request at a time. Each request goes through call, which numbers it, writes it with
 * send_message and waits in await_answer for the answer bearing that number; events and late
 * answers read on the way are dropped. browser_start has to come first, then browser_open, which
 * stores the page session that later page calls put in their messages. browser_stop ends the
 * process group and closes the pipes, also after a start that failed halfway.
 */
#include "browser.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The steady clock keeps deadlines right when the system time is changed during a test.
long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Bytes from 0x80 up pass unchanged, so UTF-8 text stays UTF-8. The loop variable is unsigned for
// that reason: as negative chars they would fall into the control byte branch.
std::string json_quote(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The string value of the first "key":"..." in msg, unescaped (no surrogate pairs, which the
// tests' values never need). found tells whether the key was there.
std::string json_field(const std::string &msg, const std::string &key, bool *found = nullptr)
{
    // Matches only a string value written with no blank around the colon, as in "key":"text"; a
    // number or an object under that key counts as not found.
    std::string pat = "\"" + key + "\":\"";
    size_t at = msg.find(pat);
    if (found)
        *found = at != std::string::npos;
    if (at == std::string::npos)
        return "";
    std::string out;
    for (size_t i = at + pat.size(); i < msg.size() && msg[i] != '"'; i++) {
        // A backslash that is the very last byte of msg has nothing after it to unescape and is
        // kept as it is.
        if (msg[i] != '\\' || i + 1 >= msg.size()) {
            out += msg[i];
            continue;
        }
        char e = msg[++i];
        if (e == 'n')
            out += '\n';
        else if (e == 't')
            out += '\t';
        else if (e == 'u' && i + 4 < msg.size()) {
            long c = strtol(msg.substr(i + 1, 4).c_str(), nullptr, 16);
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (c < 0x800) {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                out += static_cast<char>(0xE0 | (c >> 12));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
            // Skips the four hex digits; the loop's own step then moves past the last of them.
            i += 4;
        } else
            out += e;
    }
    return out;
}

// Collects six bits per character and emits a byte whenever eight are there. "TWE=" has the values
// 19, 22 and 4: after the second, 12 bits hold 1238, and 1238 >> 4 is 77, 'M'; after the third
// comes 97, 'a', and the two bits left over are dropped.
std::vector<unsigned char> base64_decode(const std::string &in)
{
    std::vector<unsigned char> out;
    unsigned int acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = c >= 'A' && c <= 'Z' ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+' ? 62 : c == '/' ? 63 : -1;
        // Padding and line breaks carry no bits.
        if (v < 0)
            continue;
        // Bits already emitted are never cleared. They move up and off the top, which is defined
        // for an unsigned value, and the cast below keeps only the low eight.
        acc = (acc << 6) | static_cast<unsigned int>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>(acc >> bits));
        }
    }
    return out;
}

bool send_message(Browser *b, const std::string &msg, std::string *err)
{
    std::string m = msg;
    m.push_back('\0');
    size_t off = 0;
    // A pipe may take only part of a long message, so the rest is written from where the last
    // write stopped.
    while (off < m.size()) {
        ssize_t n = write(b->to, m.data() + off, m.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *err = std::string("browser pipe: ") + strerror(errno);
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads messages until the answer to id arrives. Returns it, or "" with *err.
std::string await_answer(Browser *b, int id, int timeout_ms, std::string *err)
{
    std::string want = "\"id\":" + std::to_string(id);
    // One deadline for the whole wait: a steady stream of events does not prolong it.
    long long end = now_ms() + timeout_ms;
    for (;;) {
        // Messages already buffered are used up before the pipe is read again; otherwise poll
        // could wait for bytes that have already been read.
        for (size_t z; (z = b->pending.find('\0')) != std::string::npos;) {
            std::string msg = b->pending.substr(0, z);
            b->pending.erase(0, z + 1);
            // The character after the number must end it, so that waiting for id 1 does not accept
            // "id":12. A message with a method is an event, not an answer.
            size_t at = msg.find(want);
            if (at != std::string::npos && at + want.size() < msg.size() &&
                (msg[at + want.size()] == ',' || msg[at + want.size()] == '}') && msg.find("\"method\":") == std::string::npos) {
                // Both keys are looked at because a good result may itself contain a field named
                // error.
                if (msg.find("\"error\":") != std::string::npos && msg.find("\"result\":") == std::string::npos) {
                    *err = "browser: " + msg.substr(0, 400);
                    return "";
                }
                return msg;
            }
        }
        long long left = end - now_ms();
        if (left <= 0) {
            *err = "browser: no answer to message " + std::to_string(id);
            return "";
        }
        pollfd p{b->from, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check above, which decides
        // whether to give up.
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[65536];
        ssize_t n = read(b->from, buf, sizeof buf);
        if (n <= 0) {
            *err = "browser: its pipe closed";
            return "";
        }
        // One read may bring half a message or several; what has no zero byte yet stays in pending
        // for the next round or the next call.
        b->pending.append(buf, static_cast<size_t>(n));
    }
}

// One DevTools call; on the page's session when there is one and browser_level is false.
std::string call(Browser *b, const std::string &method, const std::string &params, std::string *err,
                 bool browser_level = false, int timeout_ms = 20000)
{
    // Numbers are not reused, so an answer arriving after its call timed out cannot be taken for a
    // later call's.
    int id = b->next_id++;
    std::string msg = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params;
    if (!browser_level && !b->session.empty())
        msg += ",\"sessionId\":\"" + b->session + "\"";
    msg += "}";
    if (!send_message(b, msg, err))
        return "";
    return await_answer(b, id, timeout_ms, err);
}

}  // namespace

std::string find_chromium()
{
    const char *set = getenv("LCD_CHROMIUM");
    // The set value is returned without a look at whether it exists; a wrong path shows up only
    // when browser_start fails.
    if (set != nullptr && *set != '\0')
        return set;
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // The whole PATH is searched for the first name before the second is tried.
    for (const char *name : {"chromium", "chromium-browser"}) {
        size_t start = 0;
        // The bound includes dirs.size() so that an empty last entry counts: in "/bin:" the second
        // entry starts at 5, the length of the string.
        while (start <= dirs.size()) {
            size_t colon = dirs.find(':', start);
            std::string d = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            // An empty PATH entry means the current folder.
            std::string candidate = (d.empty() ? "." : d) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
    }
    return "";
}

bool browser_start(Browser *b, const std::string &chromium, const std::string &dir, std::string *err)
{
    int cmd[2], ans[2];
    // Close-on-exec keeps the parent's ends of the pipes out of the browser. The copies made with
    // dup2 in the child lack the flag, so descriptors 3 and 4 survive the exec.
    if (pipe2(cmd, O_CLOEXEC) != 0 || pipe2(ans, O_CLOEXEC) != 0) {
        *err = std::string("pipe: ") + strerror(errno);
        return false;
    }
    std::string profile = dir + "/chromium-profile";
    b->log = dir + "/chromium.log";
    mkdir(profile.c_str(), 0700);
    std::vector<std::string> args = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-dev-shm-usage",
                                     "--hide-scrollbars",
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + profile,
                                     "about:blank"};
    // Its sandbox needs an unprivileged user; as root the browser refuses to start with it.
    if (geteuid() == 0)
        args.insert(args.begin() + 1, "--no-sandbox");
    pid_t pid = fork();
    if (pid == 0) {
        // Set here and again in the parent, so the group exists whichever of the two runs first;
        // browser_stop signals the whole group by this number.
        setpgid(0, 0);
        // Out of the way of 3 and 4 first, whatever numbers the pipes got.
        int r = fcntl(cmd[0], F_DUPFD, 10), w = fcntl(ans[1], F_DUPFD, 10);
        int log = open(b->log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        // _exit leaves without running the exit handlers or flushing the stdio buffers the child
        // inherited from the test.
        if (r < 0 || w < 0 || log < 0 || in < 0)
            _exit(127);
        dup2(in, 0);
        dup2(log, 1);
        dup2(log, 2);
        dup2(r, 3);
        dup2(w, 4);
        std::vector<char *> av;
        for (std::string &a : args)
            av.push_back(&a[0]);
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    // The parent must drop the child's ends: while it held the write end of ans itself, a dead
    // browser would never show as end of file in await_answer.
    close(cmd[0]);
    close(ans[1]);
    if (pid < 0) {
        close(cmd[1]);
        close(ans[0]);
        *err = "fork failed";
        return false;
    }
    setpgid(pid, pid);
    // Stored before the first call, so that browser_stop can clean up when that call fails.
    b->pid = pid;
    b->to = cmd[1];
    b->from = ans[0];
    // The first answer proves that the browser runs. If execv failed, the child exits with 127 and
    // this call reports a closed pipe.
    if (call(b, "Browser.getVersion", "{}", err, true).empty()) {
        *err += "\nits log (" + b->log + ") tells why";
        return false;
    }
    return true;
}

bool browser_open(Browser *b, const std::string &url, int width, int height, std::string *err)
{
    // Sent at browser level, because a session left from an earlier page must not receive it. The
    // page starts blank so that its size is set before url is loaded.
    std::string r = call(b, "Target.createTarget", "{\"url\":\"about:blank\"}", err, true);
    std::string target = json_field(r, "targetId");
    if (target.empty())
        return false;
    // With flatten, messages for the page are ordinary ones with a sessionId field, which is what
    // call writes.
    r = call(b, "Target.attachToTarget", "{\"targetId\":\"" + target + "\",\"flatten\":true}", err, true);
    b->session = json_field(r, "sessionId");
    if (b->session.empty())
        return false;
    // A scale factor of 1 makes one page pixel one captured pixel, which the size check in
    // browser_capture relies on.
    std::string size = "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
                       ",\"deviceScaleFactor\":1,\"mobile\":false}";
    if (call(b, "Emulation.setDeviceMetricsOverride", size, err).empty())
        return false;
    // Returns once the browser has answered the command, without waiting for a load event; a
    // caller that needs the page's content has to wait for it, for instance with browser_eval.
    return !call(b, "Page.navigate", "{\"url\":" + json_quote(url) + "}", err).empty();
}

bool browser_navigate(Browser *b, const std::string &url, std::string *err)
{
    return !call(b, "Page.navigate", "{\"url\":" + json_quote(url) + "}", err).empty();
}

std::vector<BrowserCookie> browser_cookies(Browser *b, const std::string &url, std::string *err)
{
    std::vector<BrowserCookie> cookies;
    std::string r = call(b, "Network.getCookies", "{\"urls\":[" + json_quote(url) + "]}", err);
    if (r.empty())
        return cookies;
    // With false as the last argument a parse error gives a discarded value instead of an
    // exception.
    nlohmann::json msg = nlohmann::json::parse(r, nullptr, false);
    if (msg.is_discarded() || !msg["result"]["cookies"].is_array()) {
        *err = "browser: no cookies in " + r.substr(0, 400);
        return cookies;
    }
    for (const nlohmann::json &c : msg["result"]["cookies"]) {
        BrowserCookie k;
        // value() supplies the default when the field is absent, as sameSite is for a cookie that
        // does not set it.
        k.name = c.value("name", "");
        k.value = c.value("value", "");
        k.path = c.value("path", "");
        k.same_site = c.value("sameSite", "");
        k.http_only = c.value("httpOnly", false);
        cookies.push_back(k);
    }
    return cookies;
}

std::string browser_eval(Browser *b, const std::string &expr, std::string *err)
{
    // String() makes the result a JSON string, the only kind json_field reads: 1 + 1 comes back as
    // "2". expr must be a single expression, since it stands inside parentheses.
    std::string wrapped = "(async () => String(await (" + expr + ")))()";
    std::string r = call(b, "Runtime.evaluate",
                         "{\"expression\":" + json_quote(wrapped) + ",\"awaitPromise\":true,\"returnByValue\":true}", err);
    if (r.empty())
        return "";
    // A script that throws still gets a normal protocol answer, so await_answer does not see it as
    // an error.
    if (r.find("\"exceptionDetails\"") != std::string::npos) {
        *err = "script failed: " + r.substr(0, 400);
        return "";
    }
    return json_field(r, "value");
}

bool browser_click(Browser *b, double x, double y, std::string *err)
{
    // The page sees a click only from the pair, a press followed by a release at the same point.
    for (const char *type : {"mousePressed", "mouseReleased"}) {
        std::string p = "{\"type\":\"" + std::string(type) + "\",\"x\":" + std::to_string(x) +
                        ",\"y\":" + std::to_string(y) + ",\"button\":\"left\",\"clickCount\":1}";
        if (call(b, "Input.dispatchMouseEvent", p, err).empty())
            return false;
    }
    return true;
}

bool browser_capture(Browser *b, int x, int y, int w, int h, std::vector<unsigned char> *rgb, std::string *err)
{
    std::string clip = "{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + ",\"width\":" +
                       std::to_string(w) + ",\"height\":" + std::to_string(h) + ",\"scale\":1}";
    std::string r = call(b, "Page.captureScreenshot", "{\"format\":\"png\",\"clip\":" + clip + "}", err);
    if (r.empty())
        return false;
    std::vector<unsigned char> png = base64_decode(json_field(r, "data"));
    png_image image;
    // libpng's simplified API requires the structure zeroed and its version set before the first
    // call.
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
        *err = std::string("screenshot: ") + image.message;
        return false;
    }
    // Set after the header is read and before the pixels are: it asks libpng to convert whatever
    // the PNG holds to three bytes per pixel.
    image.format = PNG_FORMAT_RGB;
    if (static_cast<int>(image.width) != w || static_cast<int>(image.height) != h) {
        *err = "screenshot: " + std::to_string(image.width) + " x " + std::to_string(image.height) + ", not " +
               std::to_string(w) + " x " + std::to_string(h);
        // Needed on this path because png_image_finish_read, which otherwise releases the reader,
        // is not reached.
        png_image_free(&image);
        return false;
    }
    // Row stride 0 below means rows without gaps, so the buffer is w * h * 3 bytes: 120 for 10 x
    // 4.
    rgb->resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr) == 0) {
        *err = std::string("screenshot: ") + image.message;
        return false;
    }
    return true;
}

void browser_stop(Browser *b)
{
    if (b->pid > 0) {
        std::string ignored;
        // Asks politely first, for at most 3 seconds; the answer does not matter, as the wait
        // below and the kill follow either way.
        if (b->to >= 0)
            call(b, "Browser.close", "{}", &ignored, true, 3000);
        long long end = now_ms() + 5000;
        int st = 0;
        bool ended = false;
        while (!ended && now_ms() < end) {
            // With WNOHANG waitpid returns 0 while the browser still runs, and its pid once it has
            // ended and been reaped.
            ended = waitpid(b->pid, &st, WNOHANG) == b->pid;
            if (!ended)
                usleep(20000);
        }
        // Its helpers (renderer, zygote) are in its group; none outlives the test.
        kill(-b->pid, SIGKILL);
        // After SIGKILL this wait is short, and it keeps the browser from staying behind as a
        // zombie.
        if (!ended)
            waitpid(b->pid, &st, 0);
        b->pid = -1;
    }
    if (b->to >= 0)
        close(b->to);
    if (b->from >= 0)
        close(b->from);
    // With these and pid at -1, a second browser_stop does nothing.
    b->to = b->from = -1;
}
