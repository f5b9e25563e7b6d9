#include "device/link.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "base/outside_text.h"
#include "crypto.h"
#include "link_settings.h"

LinkSettings default_link_settings()
{
    LinkSettings s;
    memcpy(s.key, LINK_KEY, 8);
    s.marker[0] = FRAME_MARKER0;
    s.marker[1] = FRAME_MARKER1;
    return s;
}

bool parse_link_key(const std::string &text, LinkSettings *s)
{
    if (text.size() != 8)
        return false;
    memcpy(s->key, text.data(), 8);
    return true;
}

static int hex_byte(const std::string &t)
{
    if (t.empty() || t.size() > 4)
        return -1;
    char *end = nullptr;
    long v = strtol(t.c_str(), &end, 16);
    if (*end != '\0' || v < 0 || v > 255)
        return -1;
    return static_cast<int>(v);
}

bool parse_link_marker(const std::string &text, LinkSettings *s)
{
    int a, b;
    size_t comma = text.find(',');
    if (comma != std::string::npos) {
        a = hex_byte(text.substr(0, comma));
        b = hex_byte(text.substr(comma + 1));
    } else if (text.size() == 4) {
        a = hex_byte(text.substr(0, 2));
        b = hex_byte(text.substr(2, 2));
    } else {
        return false;
    }
    if (a < 0 || b < 0)
        return false;
    s->marker[0] = static_cast<unsigned char>(a);
    s->marker[1] = static_cast<unsigned char>(b);
    return true;
}

bool command_has_payload(int code)
{
    return code == kCmdUpload || code == kCmdShowImage || code == kCmdDiscard;
}

void put_be32(std::vector<unsigned char> *out, int32_t v)
{
    uint32_t u = static_cast<uint32_t>(v);
    out->push_back(static_cast<unsigned char>(u >> 24));
    out->push_back(static_cast<unsigned char>(u >> 16));
    out->push_back(static_cast<unsigned char>(u >> 8));
    out->push_back(static_cast<unsigned char>(u));
}

int32_t get_be32(const unsigned char *p)
{
    return static_cast<int32_t>((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]);
}

std::vector<unsigned char> make_plain_frame(const LinkSettings &s, int code, uint32_t tag,
                                            const std::vector<unsigned char> &args)
{
    std::vector<unsigned char> f(kPlainLen, 0);
    f[0] = static_cast<unsigned char>(code);
    f[2] = s.marker[0];
    f[3] = s.marker[1];
    f[4] = static_cast<unsigned char>(tag >> 24);
    f[5] = static_cast<unsigned char>(tag >> 16);
    f[6] = static_cast<unsigned char>(tag >> 8);
    f[7] = static_cast<unsigned char>(tag);
    size_t n = args.size() < static_cast<size_t>(kPlainLen - 8) ? args.size() : kPlainLen - 8;
    if (n > 0)
        memcpy(f.data() + 8, args.data(), n);
    return f;
}

std::vector<unsigned char> encrypt_frame(const LinkSettings &s, const std::vector<unsigned char> &plain)
{
    unsigned char *out = nullptr;
    int len = static_cast<int>(plain.size());
    if (des_encode(1, s.key, 8, s.key, plain.data(), &out, &len) != 0)
        return {};
    std::vector<unsigned char> v(out, out + len);
    free(out);
    return v;
}

std::vector<unsigned char> make_frame(const LinkSettings &s, int code, uint32_t tag,
                                      const std::vector<unsigned char> &args)
{
    return encrypt_frame(s, make_plain_frame(s, code, tag, args));
}

std::vector<unsigned char> upload_args(const std::string &name, int32_t file_len)
{
    std::vector<unsigned char> a;
    put_be32(&a, static_cast<int32_t>(name.size()));
    put_be32(&a, file_len);
    a.insert(a.end(), name.begin(), name.end());
    return a;
}

std::vector<unsigned char> image_args(int32_t size)
{
    std::vector<unsigned char> a;
    put_be32(&a, size);
    return a;
}

std::vector<unsigned char> byte_arg(int value)
{
    return {static_cast<unsigned char>(value)};
}

bool parse_reply(const unsigned char *buf, size_t len, Reply *r)
{
    if (len != static_cast<size_t>(kReplyLen))
        return false;
    r->code = buf[0];
    r->status = buf[1];
    r->tag = static_cast<uint32_t>(get_be32(buf + 2));
    r->results.assign(buf + 8, buf + kReplyLen);
    return true;
}

std::string reply_text(const Reply &r)
{
    std::string s;
    for (unsigned char c : r.results) {
        if (c == 0)
            break;
        s.push_back(static_cast<char>(c));
    }
    return s;
}

bool parse_app_state(const std::vector<unsigned char> &results, AppState *st)
{
    // Frame offsets 8..239; results start at offset 8.
    constexpr size_t kTrial = 32, kOutcome = 33, kStarts = 34, kFailed = 38, kBoots = 39, kGood = 40, kLine = 72,
                     kEnd = 232;
    *st = AppState();
    if (results.size() < kEnd)
        return false;
    const unsigned char *p = results.data();
    for (size_t i = 0; i < kEnd && !st->known; i++)
        st->known = p[i] != 0;
    memcpy(st->running, p, kDigestLen);
    st->trial = p[kTrial];
    st->outcome = p[kOutcome];
    st->starts = static_cast<uint32_t>(get_be32(p + kStarts));
    st->failed_starts = p[kFailed];
    st->trial_boots = p[kBoots];
    memcpy(st->good, p + kGood, kDigestLen);
    for (size_t i = kLine; i < kEnd && p[i] != 0; i++) {
        if (p[i] >= 0x20 && p[i] < 0x7f) {
            st->line += static_cast<char>(p[i]);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", p[i]);
            st->line += hex;
        }
    }
    return true;
}

std::string digest_hex(const unsigned char *digest)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < kDigestLen; i++) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

bool digest_zero(const unsigned char *digest)
{
    for (int i = 0; i < kDigestLen; i++)
        if (digest[i] != 0)
            return false;
    return true;
}

std::vector<unsigned char> confirm_app_args(const std::string &sha256_hex)
{
    auto nibble = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    if (sha256_hex.size() != 2 * kDigestLen)
        return {};
    std::vector<unsigned char> a;
    for (size_t i = 0; i < sha256_hex.size(); i += 2) {
        int hi = nibble(sha256_hex[i]), lo = nibble(sha256_hex[i + 1]);
        if (hi < 0 || lo < 0)
            return {};
        a.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return a;
}

int host_port_open(const std::string &path, std::string *err)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *err = outside_text(path) + ": " + strerror(errno);
        return -1;
    }
    termios t;
    if (tcgetattr(fd, &t) != 0) {
        *err = outside_text(path) + ": not a serial port: " + strerror(errno);
        close(fd);
        return -1;
    }
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        *err = outside_text(path) + ": cannot configure: " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

static int ms_left(std::chrono::steady_clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool host_write_all(int fd, const unsigned char *data, size_t len, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t done = 0;
    // A port takes a block a few KB at a time. It is written to at once, and waited for only
    // once it is full: after a short write (it took all it had room for) or a refused one.
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && errno != EAGAIN)
            return false;
        if (done == len)
            break;
        pollfd p{fd, POLLOUT, 0};
        int r = poll(&p, 1, ms_left(end));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
    }
    return true;
}

size_t host_read_exact(int fd, unsigned char *buf, size_t len, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t done = 0;
    while (done < len) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, ms_left(end));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        ssize_t n = read(fd, buf + done, len - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    return done;
}

namespace {

LinkSignals own_signals;
LinkSignals *signals = &own_signals;  // this program's, or the one link_share_signals named

void on_stop(int sig)
{
    signals->stop_noted = sig;
    // The handler was reset on entry: raised again, the signal ends the program once this returns.
    if (signals->soft_stops == 0 && signals->in_flight == 0)
        raise(sig);
}

// Marks an exchange on the wire; a signal noted meanwhile ends the program as it ends.
struct InFlight {
    InFlight() { signals->in_flight++; }
    ~InFlight()
    {
        if (--signals->in_flight == 0 && signals->soft_stops == 0 && signals->stop_noted != 0)
            raise(signals->stop_noted);
    }
};

// After a skipped reply, how long a silence means that this request's frame was taken into the
// block of the request answered: past the 2 s gap after which the device drops a cut frame.
constexpr int kResendAfterMs = 2500;

// Where the reply to (code, tag) begins in buf[0, len), or len when it does not.
size_t find_reply(const unsigned char *buf, size_t len, int code, uint32_t tag)
{
    for (size_t p = 0; p + 6 <= len; p++)
        if (buf[p] == (code & 0xff) && static_cast<uint32_t>(get_be32(buf + p + 2)) == tag)
            return p;
    return len;
}

}  // namespace

void link_hold_signals()
{
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    signals->stop_noted = 0;
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction old;
        // A signal the program was started to ignore (a job in the background) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }
}

int link_stop_signal()
{
    return signals->stop_noted;
}

LinkSignals *link_signals()
{
    return signals;
}

void link_share_signals(LinkSignals *of_program)
{
    signals = of_program;
}

LinkSoftStop::LinkSoftStop()
{
    signals->soft_stops++;
}

LinkSoftStop::~LinkSoftStop()
{
    signals->soft_stops--;
}

int host_transact(int fd, const LinkSettings &s, int code, uint32_t tag,
                  const std::vector<unsigned char> &args, const std::vector<unsigned char> *payload,
                  int timeout_ms, Reply *r, std::string *err)
{
    std::vector<unsigned char> frame = make_frame(s, code, tag, args);
    if (frame.size() != static_cast<size_t>(kFrameLen)) {
        *err = "cannot encipher the frame";
        return kTransactFailed;
    }
    // The block is put together in a buffer kept for the thread: a fresh 100 KB every picture
    // costs its page faults and zeroing on the way to the link, between one reply and the next
    // frame.
    thread_local std::vector<unsigned char> block;
    block.assign(frame.begin(), frame.end());
    if (command_has_payload(code)) {
        size_t n = payload ? payload->size() : 0;
        if (n > static_cast<size_t>(kPayloadLen)) {
            *err = "payload larger than the " + std::to_string(kPayloadLen) + "-byte block";
            return kTransactFailed;
        }
        block.resize(kFrameLen + kPayloadLen, 0);
        if (n > 0)
            memcpy(block.data() + kFrameLen, payload->data(), n);
    }
    InFlight on_the_wire;
    // Whatever an earlier, abandoned exchange left on the line is not this reply.
    tcflush(fd, TCIFLUSH);
    if (!host_write_all(fd, block.data(), block.size(), timeout_ms)) {
        *err = "write failed or timed out";
        return kTransactFailed;
    }
    if (code == kCmdDiscard)
        return kTransactOk;
    // A reply still on its way when the line was flushed (the device was working on a request
    // of a program stopped before it read the answer) comes before this one, whole or, cut by the
    // flush, its tail only. Bytes are read until this request's code and tag begin a reply.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    unsigned char buf[kReplyLen];
    size_t have = 0, received = 0;
    std::string stale;  // what the first skipped bytes were
    // A program killed in the middle of a block leaves the device reading it: this frame then
    // ends that block, is answered as it (the reply skipped), and is lost. A silence after a
    // skipped reply is taken for that, and the frame sent once more after the device's own
    // 2-second resynchronisation. Not a reboot or a halt, which may go unanswered.
    bool resent = code == kCmdReboot || code == kCmdHalt;
    for (;;) {
        size_t at = find_reply(buf, have, code, tag);
        const bool found = at < have;
        if (found) {
            memmove(buf, buf + at, have - at);
            have -= at;
            if (have >= static_cast<size_t>(kReplyLen))
                break;
        } else if (have > 5) {
            if (stale.empty())
                stale = received == have ? "code " + std::to_string(buf[0]) + ", tag " +
                                               std::to_string(static_cast<uint32_t>(get_be32(buf + 2)))
                                         : std::to_string(have) + " bytes";
            // Five bytes are kept: a reply's code and tag may be cut between two reads.
            memmove(buf, buf + have - 5, 5);
            have = 5;
        }
        // Never past the end of this reply, wherever in the buffer it begins: nothing follows it.
        size_t want = kReplyLen - have;
        const bool may_resend = !resent && !stale.empty() && !found;
        int wait = may_resend ? std::min(ms_left(end), kResendAfterMs) : ms_left(end);
        size_t got = host_read_exact(fd, buf + have, want, wait);
        have += got;
        received += got;
        if (may_resend && got == 0 && wait == kResendAfterMs) {
            resent = true;
            have = 0;
            tcflush(fd, TCIFLUSH);
            if (!host_write_all(fd, block.data(), block.size(), ms_left(end))) {
                *err = "write failed or timed out";
                return kTransactFailed;
            }
            continue;
        }
        if (got < want)
            break;
    }
    size_t at = find_reply(buf, have, code, tag);
    if (at + kReplyLen <= have) {
        parse_reply(buf + at, kReplyLen, r);
        return kTransactOk;
    }
    if (received == 0) {
        // A port that hung up (a device unplugged, a simulator stopped) is not a silent device.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            *err = "the port hung up before a reply came";
            return kTransactHungUp;
        }
        *err = "no reply within " + std::to_string(timeout_ms) + " ms";
        return kTransactNoReply;
    }
    if (at < have) {
        *err = "short reply: " + std::to_string(have - at) + " of " + std::to_string(kReplyLen) + " bytes";
        return kTransactFailed;
    }
    if (stale.empty())
        stale = std::to_string(received) + " bytes";
    *err = "no reply within " + std::to_string(timeout_ms) + " ms, only one for another request (" + stale + ")";
    return kTransactFailed;
}
