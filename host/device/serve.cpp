// The service is one thread and one poll loop: the listening socket, the clients, the port.
// Commands run one at a time in the order their requests complete, each to its reply, so two
// clients never interleave frames; a request for an absent device waits (as long as it asked)
// in the list of clients until the device is back and has been given its settings again.
#include "device/serve.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include "base/outside_text.h"
#include "device/device_settings.h"
#include "device/devices.h"
#include "device/port_lock.h"
#include "device/custom_values.h"

int serve_connect(const std::string &path)
{
    sockaddr_un a{};
    if (path.size() >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    // Pictures, uploads and values go only to a service of this user's (or root's).
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != geteuid() && cred.uid != 0)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

int serve_exchange(int fd, const std::vector<std::string> &request, std::vector<std::string> *reply, int timeout_ms,
                   std::string *err, std::string *kind)
{
    using Clock = std::chrono::steady_clock;
    if (kind != nullptr)
        kind->clear();
    const std::string msg = serve_encode(request);
    for (size_t done = 0; done < msg.size();) {
        ssize_t n = send(fd, msg.data() + done, msg.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *err = std::string("the service's socket: ") + strerror(errno);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    std::string in;
    for (;;) {
        size_t used = 0;
        std::string why;
        ParseResult pr = serve_parse(in.data(), in.size(), reply, &used, &why);
        if (pr == ParseResult::complete)
            break;
        if (pr == ParseResult::invalid) {
            *err = "the service sent a malformed reply: " + why;
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms < 0 ? -1 : static_cast<int>(left > 0 ? left : 0));
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0) {
            *err = "no answer from the service within " + std::to_string(timeout_ms) + " ms";
            return -1;
        }
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *err = "the service closed the connection before answering";
            return -1;
        }
        in.append(buf, static_cast<size_t>(n));
    }
    if (reply->size() < 2 || (*reply)[1] != "ok") {
        if (kind != nullptr)
            *kind = reply->size() > 2 ? (*reply)[2] : "request";
        // The service's words, from another process.
        *err = reply->size() > 3 ? outside_text((*reply)[3]) : "the service refused the request";
        return -1;
    }
    return 0;
}

std::string serve_encode(const std::vector<std::string> &fields)
{
    std::string inner;
    for (const std::string &f : fields)
        inner += std::to_string(f.size()) + ":" + f + ",";
    return std::to_string(inner.size()) + ":" + inner + ",";
}

// One netstring at the start of buf, its length at most max.
static ParseResult netstring_at(const char *buf, size_t len, size_t max, size_t *body, size_t *body_len,
                                size_t *used, std::string *why)
{
    size_t i = 0, n = 0;
    for (; i < len && buf[i] >= '0' && buf[i] <= '9'; i++) {
        if (i == 1 && buf[0] == '0') {
            *why = "a length has no leading zeros";
            return ParseResult::invalid;
        }
        n = n * 10 + static_cast<size_t>(buf[i] - '0');
        if (n > max) {
            *why = "a length above " + std::to_string(max);
            return ParseResult::invalid;
        }
    }
    if (i == len)
        return ParseResult::incomplete;
    if (i == 0) {
        *why = "a length must come first";
        return ParseResult::invalid;
    }
    if (buf[i] != ':') {
        *why = "':' must follow a length";
        return ParseResult::invalid;
    }
    if (len < i + 1 + n + 1)
        return ParseResult::incomplete;
    if (buf[i + 1 + n] != ',') {
        *why = "',' must end a netstring";
        return ParseResult::invalid;
    }
    *body = i + 1;
    *body_len = n;
    *used = i + 2 + n;
    return ParseResult::complete;
}

ParseResult serve_parse(const char *buf, size_t len, std::vector<std::string> *fields, size_t *used,
                        std::string *why)
{
    size_t body = 0, body_len = 0;
    ParseResult r = netstring_at(buf, len, kServeMessageMax, &body, &body_len, used, why);
    if (r != ParseResult::complete)
        return r;
    fields->clear();
    for (size_t at = 0; at < body_len;) {
        size_t fb = 0, fl = 0, fu = 0;
        ParseResult fr = netstring_at(buf + body + at, body_len - at, body_len - at, &fb, &fl, &fu, why);
        if (fr == ParseResult::incomplete)
            *why = "a field runs past the end of its message";
        if (fr != ParseResult::complete)
            return ParseResult::invalid;
        fields->emplace_back(buf + body + at + fb, fl);
        at += fu;
    }
    if (fields->size() < 2) {
        *why = "a message needs its version and an operation";
        return ParseResult::invalid;
    }
    if ((*fields)[0] != "lcdctl/1") {
        *why = "not an lcdctl/1 message";
        return ParseResult::invalid;
    }
    return ParseResult::complete;
}

namespace {

std::string runtime_folder()
{
    const char *run = getenv("XDG_RUNTIME_DIR");
    return run != nullptr && run[0] == '/' ? std::string(run) + "/lcdctl" : "";
}

// This machine's name as a file name's part.
std::string host_part()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    std::string part;
    for (const char *c = name; *c != '\0' && part.size() < 64; c++)
        part += isalnum(static_cast<unsigned char>(*c)) || *c == '.' || *c == '-' || *c == '_' ? *c : '_';
    return part;
}

// The file that names the services' folder, "" without a settings folder.
std::string folder_note_path()
{
    const std::string state = settings_dir();
    return state.empty() ? "" : state + "/service-folder." + host_part();
}

std::string mode_text(mode_t m)
{
    char buf[8];
    snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
    return buf;
}

// Whether path is a folder of this user's that nobody else may enter: the folder itself, not a
// link to one (a link to a private folder of ours would put the sockets there). Else *why tells.
bool private_folder(const std::string &path, std::string *why)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        *why = outside_text(path) + ": " + strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode))
        *why = outside_text(path) + ": not a private folder of this user (a symbolic link)";
    else if (!S_ISDIR(st.st_mode))
        *why = outside_text(path) + ": not a private folder of this user (not a folder)";
    else if (st.st_uid != geteuid())
        *why = outside_text(path) + ": not a private folder of this user (owned by uid " + std::to_string(st.st_uid) + ")";
    else if ((st.st_mode & 07777) != 0700)
        *why = outside_text(path) + ": not a private folder of this user (mode " + mode_text(st.st_mode) + ", not 0700)";
    else
        return true;
    return false;
}

// Whether the folder holding the note is ours and writable by no one else: whoever could
// write there could name a folder of ours of their choice.
bool note_folder_ok(const std::string &dir, std::string *why)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = outside_text(dir) + ": not a folder";
        return false;
    }
    if (st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        *why = outside_text(dir) + ": others could write there (owned by uid " + std::to_string(st.st_uid) +
               ", mode " + mode_text(st.st_mode) + "), so the services' folder is not noted there";
        return false;
    }
    return true;
}

// The folder named in the note, when the note is a file of ours that no one else may write
// and names one of our services' folders. "" otherwise (none yet, or *why tells).
std::string read_folder_note(const std::string &note, std::string *why)
{
    int fd = open(note.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            *why = outside_text(note) + ": " + strerror(errno);
        return "";
    }
    struct stat st;
    char buf[512];
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0 &&
        st.st_size < static_cast<off_t>(sizeof buf))
        n = read(fd, buf, sizeof buf);
    close(fd);
    std::string text = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    const std::string stem = "lcdctl-" + std::to_string(geteuid()) + "-";
    const size_t slash = text.rfind('/');
    if (text.empty() || text[0] != '/' || text.find('\n') != std::string::npos || text.find('\0') != std::string::npos ||
        text.compare(slash + 1, stem.size(), stem) != 0) {
        *why = outside_text(note) + ": does not name a services' folder of this user";
        return "";
    }
    return text;
}

// Where a fresh folder is made: $TMPDIR when the folder's name and the shortest socket name in
// it (the hashed form of socket_in, "/-" and 16 hex digits and ".sock") fit in a socket address,
// else /tmp.
std::string temp_parent()
{
    const char *t = getenv("TMPDIR");
    std::string dir = t != nullptr && t[0] == '/' ? t : "/tmp";
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    const size_t folder = dir.size() + strlen("/lcdctl-") + std::to_string(geteuid()).size() + strlen("-XXXXXX");
    return folder + strlen("/-0123456789abcdef.sock") < sizeof(sockaddr_un{}.sun_path) ? dir : "/tmp";
}

// FOLDER/KEY.sock, or for a key too long for a socket path its end and a hash of the whole.
std::string socket_in(const std::string &dir, const std::string &key)
{
    if (dir.size() + 1 + key.size() + 5 < sizeof(sockaddr_un{}.sun_path))
        return dir + "/" + key + ".sock";
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : key)
        h = (h ^ c) * 1099511628211ull;
    char hex[24];
    snprintf(hex, sizeof hex, "-%016llx", static_cast<unsigned long long>(h));
    // A simulator's key is its path: its end tells more than its start.
    long room = static_cast<long>(sizeof(sockaddr_un{}.sun_path)) - 1 - static_cast<long>(dir.size() + 1 + strlen(hex) + 5);
    std::string part = room <= 0 ? "" : key.substr(key.size() - std::min(static_cast<size_t>(room), key.size()));
    return dir + "/" + part + hex + ".sock";
}

}  // namespace

std::string serve_socket_dir()
{
    std::string run = runtime_folder();
    if (!run.empty())
        return run;
    const std::string note = folder_note_path();
    std::string why;
    std::string dir = note.empty() ? "" : read_folder_note(note, &why);
    return !dir.empty() && private_folder(dir, &why) ? dir : "";
}

std::string serve_socket_dir_make(std::string *err, std::string *note_line)
{
    std::string run = runtime_folder();
    if (!run.empty()) {
        if (mkdir(run.c_str(), 0700) != 0 && errno != EEXIST) {
            *err = outside_text(run) + ": " + strerror(errno);
            return "";
        }
        return private_folder(run, err) ? run : "";
    }
    const std::string note = folder_note_path();
    if (note.empty()) {
        *err = "no place for the service's socket: neither XDG_RUNTIME_DIR, XDG_STATE_HOME nor HOME is set";
        return "";
    }
    const std::string state = note.substr(0, note.rfind('/'));
    for (size_t i = 1; i <= state.size(); i++)
        if (i == state.size() || state[i] == '/')
            mkdir(state.substr(0, i).c_str(), 0700);
    if (!note_folder_ok(state, err))
        return "";
    // Two services starting at once make one folder between them.
    const std::string lock_path = note + ".lock";
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        *err = outside_text(lock_path) + ": " + strerror(errno);
        if (lock >= 0)
            close(lock);
        return "";
    }
    std::string why;
    std::string dir = read_folder_note(note, &why);
    if (!dir.empty() && private_folder(dir, &why)) {
        close(lock);
        return dir;
    }
    if (!why.empty())
        *note_line = why + "; a fresh folder takes its place";
    const std::string parent = temp_parent();
    struct stat st;
    // A folder others can write must be sticky, or they could swap ours for another.
    if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0) ||
        ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)) {
        *err = outside_text(parent) + ": not a folder for the services' folder (it must be this user's or root's, "
                                      "and sticky if others can write it)";
        close(lock);
        return "";
    }
    std::string made = parent + "/lcdctl-" + std::to_string(geteuid()) + "-XXXXXX";
    if (mkdtemp(&made[0]) == nullptr) {
        *err = outside_text(parent) + ": " + strerror(errno);
        close(lock);
        return "";
    }
    const std::string tmp = note + ".new";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string line = made + "\n";
    bool written = fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0)
        close(fd);
    if (!written || rename(tmp.c_str(), note.c_str()) != 0) {
        *err = outside_text(note) + ": " + strerror(errno);
        unlink(tmp.c_str());
        rmdir(made.c_str());
        close(lock);
        return "";
    }
    close(lock);
    return made;
}

std::string serve_socket_for(const std::string &key)
{
    const std::string dir = serve_socket_dir();
    return dir.empty() ? "" : socket_in(dir, key);
}

std::vector<std::string> serve_sockets()
{
    std::vector<std::string> found;
    const std::string dir = serve_socket_dir();
    if (DIR *d = dir.empty() ? nullptr : opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 5 && name[0] != '.' && name.compare(name.size() - 5, 5, ".sock") == 0)
                found.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end());
    return found;
}

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t stop_requested = 0;
Clock::time_point drop_logged;  // the last line about a dropped client: at most one a second
long drops_unlogged = 0;        // clients dropped since then without a line of their own

void on_signal(int)
{
    stop_requested = 1;
}

constexpr int kProbeMs = 1500;
constexpr int kRetryMs = 500;            // between attempts at an absent device
// The device drops a frame cut by a 2 s silence: after a probe that met a device out of step,
// the silence before the next one lets it fall back into step.
constexpr int kResyncMs = 1000;
constexpr int kRestartWindowMs = 60000;  // how long a reboot command's restart is looked for
constexpr int kRestartProbeMs = 200;     // how often the device is asked after meanwhile
constexpr int kPictureSaveMs = 2000;     // a stream's pictures reach the disk at most this often
// A client past kServeClientsMax is answered "busy" to its first request; a few of them wait
// for it at a time, each at most kLastReplyMs, and those beyond are closed at once.
constexpr size_t kRefusedMax = 8;
constexpr int kLastReplyMs = 2000;       // for a client being closed to take its last reply
constexpr int kAcceptPauseMs = 500;      // the listener rests after accept ran out of descriptors or memory
// A request's bytes: its length (digits), ':', the message, ','.
constexpr size_t kRequestBytesMax = kServeMessageMax + 16;
// The largest request the service takes, a command with its longest fields, fits in a message.
static_assert(kServeMessageMax >= 7 * 8 + 8 + 7 + 3 + (kPlainLen - 8) + kPayloadLen + 9 + 7, "a command fits");
// A value as a message's fields at most: its name, "number", a whole text, a ttl of the most days.
constexpr size_t kCustomFieldsMax = (4 + kCustomNameMax) + 9 + (5 + kCustomTextMax) + 14;
static_assert(kCustomValuesMax * kCustomFieldsMax + 64 <= kServeReplyBacklog, "a reply of every value is not dropped");

struct Client {
    int fd = -1;
    long pid = 0;                      // the peer, to name it in the log
    std::string in;                    // the start of a request, at most kRequestBytesMax
    std::string out;                   // replies it has not taken yet, at most kServeReplyBacklog
    std::vector<std::string> request;  // a command waiting for the device
    bool waiting = false;
    bool forever = false;
    Clock::time_point deadline;
    std::string refusal;               // not taken on: its first request is answered with this
    bool closing = false;              // closed once its last reply is out, or at close_by
    Clock::time_point close_by;
    Clock::time_point heard;           // when it last sent something (or connected)
    bool commanded = false;            // it has sent a command: a working lcdctl, not a leaked socket
    CustomUpdateRate rate;             // of its custom values (set)
};

struct Service {
    ServeOptions o;
    DisplayId id;             // the display served, found again each time it answers
    std::string served;       // its port as clients are told it: a path from the root
    std::string port_text;    // its port as the log and refusals name it
    PortLock lock;
    DeviceSettings settings;
    long generation = 0;
    uint32_t tag = 0;
    Clock::time_point last_exchange, next_attempt;
    // What the device said of its application when last asked (20): a change tells a restart.
    // tells: it says enough for that (a start mark or a start count); else it is given its
    // settings again every give_again_ms.
    uint32_t mark = 0, starts = 0;
    unsigned char digest[kDigestLen]{};
    bool tells = false;
    bool told_untold = false;  // the line about a device that cannot tell its restarts is out
    Clock::time_point checked;
    int give_again_ms = kServeGiveAgainMs;
    bool expecting_restart = false;
    Clock::time_point restart_deadline;
    bool picture_dirty = false;
    bool noted = false;       // a setting came through the service since it started
    bool page_again = false;  // the device came back: it is given the newest of its own pictures
    Clock::time_point picture_saved;
    // For giving the device its settings again (give_again): when it was last given them, when
    // it was last sent a picture and the rotation that picture was drawn with.
    Clock::time_point given, picture_sent;
    int picture_rotation = -1;
    // The device shows a picture that is not kept (a page): it is not given the kept one again.
    bool picture_transient = false;
    std::string absent_why;  // the last reason logged for an absent device, to log each once
    std::vector<Client> clients;
    bool refusing = false;          // at kServeClientsMax clients; logged once until one ends
    bool accept_failing = false;    // accept ran out of descriptors or memory; logged once
    Clock::time_point accept_resume;
    int idle_ms = kServeIdleMs;
};

void log_line(const std::string &line)
{
    printf("serve: %s\n", line.c_str());
}

int ms_since(Clock::time_point t)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

int transact(Service *sv, int code, const std::vector<unsigned char> &args, const std::vector<unsigned char> *payload,
             int timeout_ms, Reply *r, std::string *err)
{
    sv->tag = sv->tag == 0 ? static_cast<uint32_t>(getpid()) * 40503u : sv->tag + 1;
    int rc = host_transact(sv->lock.fd, sv->o.link, code, sv->tag, args, payload, timeout_ms, r, err);
    sv->last_exchange = Clock::now();
    return rc;
}

int probe(Service *sv, std::string *err)
{
    Reply r;
    return transact(sv, kCmdAck, {}, nullptr, std::min(kProbeMs, sv->o.timeout_ms), &r, err);
}

void gone(Service *sv, const std::string &why)
{
    // What is still on its way is dropped: the rest of a block must not reach a restarted device.
    tcflush(sv->lock.fd, TCIOFLUSH);
    port_release(&sv->lock);
    sv->expecting_restart = false;
    sv->next_attempt = Clock::now();
    sv->absent_why = why;
    log_line("device gone (" + why + "); waiting for it to come back");
}

void absent(Service *sv, const std::string &why, int retry_ms)
{
    if (why != sv->absent_why)
        log_line("waiting for the device: " + why);
    sv->absent_why = why;
    sv->next_attempt = Clock::now() + std::chrono::milliseconds(retry_ms);
}

void save_settings(Service *sv, bool with_picture)
{
    std::string err;
    if (settings_save_keyed(sv->id.key, sv->settings, with_picture, &err) != 0)
        log_line("cannot keep the settings: " + err);
    if (with_picture) {
        sv->picture_dirty = false;
        sv->picture_saved = Clock::now();
    }
}

// The display on the port, found again while it answers: a service started before its display
// was plugged in knows it by its port until then. What is kept for it is taken up, unless
// something was set through the service meanwhile.
void know_display(Service *sv)
{
    DisplayId now = display_id(sv->o.port);
    if (now.key == sv->id.key)
        return;
    log_line("the display on " + sv->port_text + " is " + now.text);
    sv->id = now;
    if (sv->noted)
        return;
    std::string e;
    if (settings_load_keyed(sv->id.key, sv->o.port, &sv->settings, &e) != 0)
        log_line("the kept settings cannot be read: " + e);
}

// What a device that answers again is given: what is kept (else the defaults it was started
// with), but with pictures of the service's own their rotation and a fresh one of them
// (show_picture) in place of the last picture.
DeviceSettings given_back(const Service &sv)
{
    DeviceSettings s = sv.settings;
    if (s.rotation < 0)
        s.rotation = sv.o.default_rotation;
    if (s.brightness < 0)
        s.brightness = sv.o.default_brightness;
    if (sv.o.pictures.take) {
        s.picture.clear();
        if (sv.o.pictures.rotation >= 0)
            s.rotation = sv.o.pictures.rotation;
    }
    return s;
}

// Shows the service's own next picture when there is one, or after the device came back the
// newest there is.
void show_picture(Service *sv)
{
    if (!sv->o.pictures.take || sv->lock.fd < 0 || sv->expecting_restart)
        return;
    std::vector<unsigned char> jpeg;
    if (!sv->o.pictures.take(sv->page_again, &jpeg) || jpeg.empty() || jpeg.size() > static_cast<size_t>(kPayloadLen))
        return;
    sv->page_again = false;
    Reply r;
    std::string err;
    if (transact(sv, kCmdShowImage, image_args(static_cast<int32_t>(jpeg.size())), &jpeg, sv->o.timeout_ms, &r, &err) !=
        kTransactOk)
        gone(sv, err);
}

// Gives the device what given_back says, noting when. Returns 0, or -1 with the reason in *err
// when the device did not answer.
int give_back(Service *sv, DeviceSettings *s, std::string *err)
{
    Reply r;
    *s = given_back(*sv);
    // A picture shown in this run is drawn again under the rotation it was shown with (one set
    // since turns the pictures from the next one on); one kept from before under the kept one.
    // After pages the kept picture is the last one shown that was not a page: a page is stale.
    const int drawn = s->picture.empty() || sv->picture_transient || sv->picture_rotation < 0 ? s->rotation
                                                                                              : sv->picture_rotation;
    auto set = [&](int code, int value) {
        return value < 0 || transact(sv, code, byte_arg(value), nullptr, sv->o.timeout_ms, &r, err) == kTransactOk;
    };
    if (!set(kCmdRotation, drawn) || !set(kCmdBrightness, s->brightness) ||
        (!s->picture.empty() && transact(sv, kCmdShowImage, image_args(static_cast<int32_t>(s->picture.size())),
                                         &s->picture, sv->o.timeout_ms, &r, err) != kTransactOk) ||
        (drawn != s->rotation && !set(kCmdRotation, s->rotation)))
        return -1;
    sv->given = sv->picture_sent = Clock::now();
    sv->picture_rotation = drawn;
    sv->page_again = true;
    return 0;
}

// Where the start's mark is in the results of 20 (frame offset 240), after the watcher's line.
constexpr size_t kStartMarkAt = 232;

struct RunState {
    uint32_t mark = 0, starts = 0;
    unsigned char digest[kDigestLen]{};
};

// Asks the device of its application (20). A device without it acknowledges with nothing: all
// zero, no error. Returns the exchange's result.
int ask_state(Service *sv, RunState *st, std::string *err)
{
    Reply r;
    int rc = transact(sv, kCmdAppState, {}, nullptr, std::min(kProbeMs, sv->o.timeout_ms), &r, err);
    sv->checked = Clock::now();
    *st = RunState();
    AppState a;
    if (rc == kTransactOk && r.status == kStatusOk && parse_app_state(r.results, &a)) {
        st->starts = a.starts;
        memcpy(st->digest, a.running, kDigestLen);
        if (r.results.size() >= kStartMarkAt + 4)
            st->mark = static_cast<uint32_t>(get_be32(r.results.data() + kStartMarkAt));
    }
    return rc;
}

// How st differs from what the device said before: "" when it is the same run.
std::string restart_reason(const Service &sv, const RunState &st)
{
    if (!digest_zero(st.digest) && !digest_zero(sv.digest) && memcmp(st.digest, sv.digest, kDigestLen) != 0)
        return "another program runs, sha256 " + digest_hex(st.digest).substr(0, 16);
    if (st.starts != sv.starts)
        return "its start count went from " + std::to_string(sv.starts) + " to " + std::to_string(st.starts);
    if (st.mark != sv.mark)
        return "its start mark changed";
    return "";
}

void remember_state(Service *sv, const RunState &st)
{
    sv->mark = st.mark;
    sv->starts = st.starts;
    memcpy(sv->digest, st.digest, kDigestLen);
    sv->tells = st.mark != 0 || st.starts != 0;
    if (!sv->tells && !sv->told_untold)
        log_line("the device does not tell its restarts (its application state has no start mark or count): it "
                 "is given its settings again every " + std::to_string(sv->give_again_ms / 1000) + " s");
    sv->told_untold = sv->told_untold || !sv->tells;
}

std::string now_text()
{
    time_t t = time(nullptr);
    struct tm tm {};
    char buf[32];
    if (localtime_r(&t, &tm) == nullptr || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return std::to_string(static_cast<long long>(t));
    return buf;
}

// Opens the port and, when the device answers, gives it back what the user had set.
void try_connect(Service *sv)
{
    std::string err;
    bool busy = false;
    if (port_acquire(sv->o.port, 0, &sv->lock, &err, &busy) != 0) {
        absent(sv, err, kRetryMs);
        return;
    }
    if (sv->o.check_port && sv->o.check_port(sv->lock.fd, &err) != 0) {
        port_release(&sv->lock);
        absent(sv, err, kRetryMs);
        return;
    }
    if (probe(sv, &err) != 0) {
        tcflush(sv->lock.fd, TCIOFLUSH);
        port_release(&sv->lock);
        absent(sv, sv->port_text + ": the device does not answer (" + err + ")", kResyncMs);
        return;
    }
    know_display(sv);
    RunState st;
    DeviceSettings s;
    if (ask_state(sv, &st, &err) != kTransactOk || give_back(sv, &s, &err) != 0) {
        gone(sv, err);
        return;
    }
    remember_state(sv, st);
    sv->generation++;
    sv->absent_why.clear();
    log_line("device on " + sv->port_text + " answers; gave it back " + settings_describe(s) +
             (sv->o.pictures.take ? "; " + sv->o.pictures.name + " follow" : ""));
}

// Asks the device of its application; when it restarted behind the open port, gives it back
// what it had and says so in one line.
void check_state(Service *sv)
{
    RunState st;
    std::string err;
    if (ask_state(sv, &st, &err) != kTransactOk) {
        gone(sv, err);
        return;
    }
    const std::string why = restart_reason(*sv, st);
    remember_state(sv, st);
    if (why.empty())
        return;
    const std::string when = now_text();
    DeviceSettings s;
    if (give_back(sv, &s, &err) != 0) {
        gone(sv, "restarted (" + why + "), then " + err);
        return;
    }
    sv->generation++;
    log_line("the device restarted behind the port at " + when + " (" + why + "); gave it back " +
             settings_describe(s) + (sv->o.pictures.take ? "; " + sv->o.pictures.name + " follow" : ""));
}

bool same_device(const Service &sv, const std::string &port)
{
    if (port.empty() || port_path_key(port) == port_path_key(sv.o.port) || display_id(port).key == sv.id.key)
        return true;
    struct stat a, b;
    return sv.lock.fd >= 0 && stat(port.c_str(), &a) == 0 && fstat(sv.lock.fd, &b) == 0 && S_ISCHR(a.st_mode) &&
           a.st_rdev == b.st_rdev;
}

std::string client_name(const Client &c)
{
    return "the client of pid " + std::to_string(c.pid);
}

void close_client(Client *c)
{
    if (c->fd >= 0)
        close(c->fd);
    c->fd = -1;
    std::string().swap(c->in);
    std::string().swap(c->out);
}

// At most a line a second: a client that connects again as fast as it is dropped would fill the log.
void drop(Client *c, const std::string &why)
{
    if (drop_logged == Clock::time_point() || ms_since(drop_logged) >= 1000) {
        log_line("dropped " + client_name(*c) + ": " + why +
                 (drops_unlogged > 0 ? "; " + std::to_string(drops_unlogged) + " more dropped since the last such line"
                                     : ""));
        drop_logged = Clock::now();
        drops_unlogged = 0;
    } else {
        drops_unlogged++;
    }
    close_client(c);
}

// Sends what the socket takes now; the rest waits for the client to read.
void flush(Client *c)
{
    size_t done = 0;
    while (c->fd >= 0 && done < c->out.size()) {
        ssize_t n = send(c->fd, c->out.data() + done, c->out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && errno == EAGAIN)
            break;
        else
            close_client(c);  // it hung up: nobody to tell
    }
    if (c->fd < 0)
        return;
    c->out.erase(0, done);
    if (c->closing && c->out.empty())
        close_client(c);
}

// Queues a reply. The service never waits for a client: one that lets its replies pile up is
// dropped, so that it cannot hold up the others.
void send_reply(Client *c, const std::vector<std::string> &fields)
{
    if (c->fd < 0 || c->closing)
        return;
    c->out += serve_encode(fields);
    flush(c);
    if (c->fd >= 0 && c->out.size() > kServeReplyBacklog)
        drop(c, "it does not read its replies (" + std::to_string(c->out.size()) + " bytes waiting)");
}

// Closes the client once it has taken what it was sent.
void finish(Client *c)
{
    if (c->fd < 0 || c->closing)
        return;
    c->closing = true;
    c->waiting = false;  // a command for a client that is leaving is not sent
    c->close_by = Clock::now() + std::chrono::milliseconds(kLastReplyMs);
    if (c->out.empty())
        close_client(c);
}

void refuse(Client *c, const std::string &kind, const std::string &why)
{
    send_reply(c, {"lcdctl/1", "error", kind, why});
}

bool parse_number(const std::string &t, long lo, long hi, long *v)
{
    if (t.empty() || t.size() > 9)
        return false;
    char *end = nullptr;
    *v = strtol(t.c_str(), &end, 10);
    return *end == '\0' && *v >= lo && *v <= hi;
}

void picture_noted(Service *sv)
{
    sv->picture_sent = Clock::now();
    sv->picture_rotation = sv->settings.rotation;
}

// A restart the host is not told of (the application started again behind the open port) looks
// like nothing at all on the link: a device that cannot tell it is given its rotation and
// backlight again every give_again_ms, and the last picture too when no client sent one for as long: drawn under the
// rotation it was shown with, then the rotation set since. Returns 0, or -1 with the reason in
// *err when the device did not answer.
int give_again(Service *sv, std::string *err)
{
    const DeviceSettings s = given_back(*sv);
    sv->given = Clock::now();
    Reply r;
    auto set = [&](int code, int value) {
        return value < 0 || transact(sv, code, byte_arg(value), nullptr, sv->o.timeout_ms, &r, err) == kTransactOk;
    };
    // A picture shown before any rotation was set was drawn upright, as a device starts.
    const int drawn = sv->picture_rotation < 0 && s.rotation >= 0 ? 0 : sv->picture_rotation;
    // Pages, the service's own (given_back leaves no picture then) or a client's, follow each
    // other and are never given again: a page is stale once shown, and the kept picture is not
    // what the device showed.
    if (!s.picture.empty() && !sv->picture_transient &&
        ms_since(sv->picture_sent) >= sv->give_again_ms) {
        if (!set(kCmdRotation, drawn) ||
            transact(sv, kCmdShowImage, image_args(static_cast<int32_t>(s.picture.size())), &s.picture,
                     sv->o.timeout_ms, &r, err) != kTransactOk)
            return -1;
        sv->picture_sent = Clock::now();
        if (drawn == s.rotation)
            return set(kCmdBrightness, s.brightness) ? 0 : -1;
    }
    return set(kCmdRotation, s.rotation) && set(kCmdBrightness, s.brightness) ? 0 : -1;
}

void run_command(Service *sv, Client *c, const std::vector<std::string> &req)
{
    long code = 0;
    parse_number(req[2], 0, 255, &code);
    std::vector<unsigned char> args(req[3].begin(), req[3].end()), payload(req[4].begin(), req[4].end());
    Reply r;
    std::string err;
    long timeout = sv->o.timeout_ms;
    parse_number(req[6], 1, 3600000, &timeout);
    int rc = transact(sv, static_cast<int>(code), args, &payload, static_cast<int>(timeout), &r, &err);
    if (rc != kTransactOk) {
        gone(sv, err);
        send_reply(c, {"lcdctl/1", "error", "gone", err, std::to_string(rc)});
        return;
    }
    const bool transient = req.size() > 7 && req[7] == "transient";
    if (code == kCmdShowImage && r.status == kStatusOk) {
        picture_noted(sv);
        sv->picture_transient = transient;
    }
    if (code != kCmdDiscard && !transient && r.status == kStatusOk && settings_note(&sv->settings, static_cast<int>(code), args, payload)) {
        sv->noted = true;
        if (code == kCmdShowImage)
            sv->picture_dirty = true;
        else
            save_settings(sv, false);
    }
    if (code == kCmdReboot && r.status == kStatusOk) {
        sv->expecting_restart = true;
        sv->restart_deadline = Clock::now() + std::chrono::milliseconds(kRestartWindowMs);
    }
    send_reply(c,
               {"lcdctl/1", "ok", std::to_string(r.status), std::string(r.results.begin(), r.results.end()),
                std::to_string(sv->generation)});
}

void handle(Service *sv, Client *c, const std::vector<std::string> &req)
{
    const std::string &op = req[1];
    if (op == "hello" && req.size() == 3) {
        if (!same_device(*sv, req[2])) {
            refuse(c, "port", "lcdctl serve serves " + sv->port_text + ", not " + outside_text(req[2]));
            return;
        }
        send_reply(c,
                   {"lcdctl/1", "ok", sv->served, sv->lock.fd >= 0 ? "1" : "0", std::to_string(sv->generation)});
    } else if (op == "status" && req.size() == 2) {
        send_reply(c,
                   {"lcdctl/1", "ok", sv->served, sv->lock.fd >= 0 ? "1" : "0", std::to_string(sv->generation),
                    settings_describe(sv->settings)});
    } else if (op == "command" && (req.size() == 7 || (req.size() == 8 && req[7] == "transient"))) {
        long code, wait, timeout;
        if (!parse_number(req[2], 0, 255, &code) || !parse_number(req[5], -1, 86400000, &wait) ||
            !parse_number(req[6], 1, 3600000, &timeout) ||
            req[3].size() > static_cast<size_t>(kPlainLen - 8) || req[4].size() > static_cast<size_t>(kPayloadLen)) {
            refuse(c, "request", "a command needs CODE 0..255, at most " + std::to_string(kPlainLen - 8) +
                                         " bytes of arguments, at most " + std::to_string(kPayloadLen) +
                                         " of payload, WAIT -1..86400000 and TIMEOUT 1..3600000");
            return;
        }
        c->commanded = true;
        if (sv->lock.fd >= 0) {
            run_command(sv, c, req);
        } else if (wait == 0) {
            refuse(c, "gone",
                   "the device is not connected; lcdctl serve (pid " + std::to_string(getpid()) + ") waits for it on " +
                       sv->port_text + " (--wait SECONDS waits too)");
        } else {
            c->request = req;
            c->waiting = true;
            c->forever = wait < 0;
            c->deadline = Clock::now() + std::chrono::milliseconds(wait);
        }
    } else if (op == "set" && req.size() > 2) {
        std::vector<CustomValue> updates;
        std::string why;
        if (!custom_from_fields(req, 2, &updates, &why)) {
            refuse(c, "request", why);
            return;
        }
        c->commanded = true;
        const double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
        if (!c->rate.take(updates.size(), now)) {
            refuse(c, "busy",
                   "more than " + std::to_string(static_cast<int>(kCustomUpdatesPerSecond)) +
                       " custom values a second from one client; none of these was taken");
            return;
        }
        if (!sv->o.values->apply(updates, &why)) {
            refuse(c, "value", why);
            return;
        }
        send_reply(c, {"lcdctl/1", "ok", std::to_string(sv->o.values->size())});
    } else if (op == "values" && req.size() == 2) {
        c->commanded = true;  // pages asking once a page: a working client
        std::vector<std::string> reply = {"lcdctl/1", "ok"};
        for (std::string &f : custom_fields(sv->o.values->live()))
            reply.push_back(std::move(f));
        send_reply(c, reply);
    } else {
        refuse(c, "request", "unknown request " + outside_text(op) + " with " + std::to_string(req.size() - 2) + " fields");
    }
}

// Runs the requests complete in what a client sent, up to one that waits for the device.
void take_requests(Service *sv, Client *c)
{
    while (c->fd >= 0 && !c->waiting && !c->closing) {
        std::vector<std::string> req;
        size_t used = 0;
        std::string why;
        ParseResult pr = serve_parse(c->in.data(), c->in.size(), &req, &used, &why);
        if (pr == ParseResult::incomplete)
            break;
        if (pr == ParseResult::invalid) {
            refuse(c, "request", why);
            finish(c);
            return;
        }
        c->in.erase(0, used);
        if (!c->refusal.empty()) {
            refuse(c, "busy", c->refusal);
            finish(c);
            return;
        }
        handle(sv, c, req);
    }
    if (c->in.empty())
        std::string().swap(c->in);  // a picture's worth of buffer is not kept by an idle client
}

// Takes what a client sent, no more than the rest of the largest request; runs its requests.
void read_client(Service *sv, Client *c)
{
    char buf[65536];
    size_t room = std::min(sizeof buf, kRequestBytesMax - std::min(kRequestBytesMax, c->in.size()));
    ssize_t n = recv(c->fd, buf, std::max<size_t>(room, 1), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        if (!c->in.empty() && !c->waiting)
            refuse(c, "request", "the connection ended inside a request (" + std::to_string(c->in.size()) +
                                         " bytes of an incomplete request)");
        finish(c);
        return;
    }
    c->heard = Clock::now();
    c->in.append(buf, static_cast<size_t>(n));
    take_requests(sv, c);
}

size_t clients_taken(const Service &sv)
{
    return static_cast<size_t>(std::count_if(sv.clients.begin(), sv.clients.end(),
                                             [](const Client &c) { return c.fd >= 0 && c.refusal.empty(); }));
}

// The client whose place a new one may take: quiet for the idle time with no request of it in
// progress (none waiting for the device, nothing unread on its socket), one that never sent a
// command before one that did, then the quietest. nullptr when there is none.
Client *quietest(Service *sv)
{
    Client *best = nullptr;
    for (Client &c : sv->clients) {
        int unread = 0;
        if (c.fd < 0 || !c.refusal.empty() || c.closing || c.waiting || ms_since(c.heard) < sv->idle_ms ||
            ioctl(c.fd, FIONREAD, &unread) != 0 || unread > 0)
            continue;
        if (best == nullptr || (best->commanded && !c.commanded) ||
            (best->commanded == c.commanded && c.heard < best->heard))
            best = &c;
    }
    return best;
}

// Takes one connection. Returns false when there is none to take now.
bool accept_client(Service *sv, int listen_fd)
{
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        // Out of descriptors or memory the listener stays readable: rest it instead of spinning.
        if (e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS) {
            if (!sv->accept_failing)
                log_line("cannot take a client: " + std::string(strerror(e)) + "; trying again every " +
                         std::to_string(kAcceptPauseMs) + " ms");
            sv->accept_failing = true;
            sv->accept_resume = Clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
        }
        return e == ECONNABORTED || e == EINTR;
    }
    sv->accept_failing = false;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The socket's mode keeps others out; this keeps them out where the folder's mode does not.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != geteuid() && cred.uid != 0)) {
        close(fd);
        return true;
    }
    Client c;
    c.fd = fd;
    c.pid = cred.pid;
    c.heard = Clock::now();
    size_t taken = clients_taken(*sv);
    if (taken >= kServeClientsMax) {
        if (Client *quiet = quietest(sv)) {
            drop(quiet, "it sent nothing for " + std::to_string(ms_since(quiet->heard) / 1000) +
                            " s and a new client wanted its place");
            taken--;
        }
    }
    if (taken >= kServeClientsMax) {
        if (sv->clients.size() - taken >= kRefusedMax) {
            close(fd);
            return true;
        }
        if (!sv->refusing)
            log_line("refusing clients: " + std::to_string(taken) + " are connected, the most it takes");
        sv->refusing = true;
        c.refusal = "lcdctl serve (pid " + std::to_string(getpid()) + ") has " + std::to_string(taken) +
                    " clients, the most it takes; try again when one has ended";
        c.close_by = Clock::now() + std::chrono::milliseconds(kLastReplyMs);
    }
    sv->clients.push_back(std::move(c));
    return true;
}

// Between requests: look for the device when it is absent, ask after it when idle or restarting.
void tend_device(Service *sv)
{
    if (sv->lock.fd < 0) {
        if (Clock::now() >= sv->next_attempt)
            try_connect(sv);
        return;
    }
    std::string err;
    if (sv->expecting_restart) {
        if (ms_since(sv->last_exchange) < kRestartProbeMs)
            return;
        if (probe(sv, &err) != 0) {
            gone(sv, "restarting: " + err);
        } else if (Clock::now() >= sv->restart_deadline) {
            sv->expecting_restart = false;
            if (!sv->tells)
                log_line("the device answered throughout the reboot; no restart was seen");
            else
                check_state(sv);  // a restart it tells is mended there
        }
        return;
    }
    if (sv->tells) {
        // Asked however busy the port is: a restart during a stream is seen as soon.
        if (ms_since(sv->checked) >= sv->o.check_ms)
            check_state(sv);
        return;
    }
    if (ms_since(sv->given) >= sv->give_again_ms) {
        if (give_again(sv, &err) != 0)
            gone(sv, err);
        return;
    }
    if (ms_since(sv->last_exchange) >= sv->o.check_ms && probe(sv, &err) != 0)
        gone(sv, err);
}

// When tend_device next has work, and the rest of the loop: the poll's time-out.
Clock::time_point next_deadline(const Service &sv)
{
    auto at = [](Clock::time_point t, int ms) { return t + std::chrono::milliseconds(ms); };
    Clock::time_point next;
    if (sv.lock.fd < 0)
        next = sv.next_attempt;
    else if (sv.expecting_restart)
        next = std::min(at(sv.last_exchange, kRestartProbeMs), sv.restart_deadline);
    else if (sv.tells)
        next = at(sv.checked, sv.o.check_ms);
    else
        next = std::min(at(sv.given, sv.give_again_ms), at(sv.last_exchange, sv.o.check_ms));
    if (sv.picture_dirty)
        next = std::min(next, at(sv.picture_saved, kPictureSaveMs));
    if (sv.accept_failing)
        next = std::min(next, sv.accept_resume);
    for (const Client &c : sv.clients) {
        if (c.fd >= 0 && c.waiting && !c.forever)
            next = std::min(next, c.deadline);
        if (c.fd >= 0 && (c.closing || !c.refusal.empty()))
            next = std::min(next, c.close_by);
    }
    return next;
}

int poll_timeout(Clock::time_point next)
{
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(next - Clock::now()).count();
    if (left <= 0)
        return 0;
    return static_cast<int>(std::min<long long>((left + 999) / 1000, INT_MAX));
}

// own: the socket is in the services' folder (serve_socket_dir_make made and checked it); a
// folder named with --socket is the user's, and only has to be there.
int open_socket(const std::string &path, bool own, int *lock_fd, std::string *err)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    struct stat st;
    if (!own && (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        *err = outside_text(dir) + ": not a folder";
        return -1;
    }
    // The lock beside the socket says who serves it, and lets a stale socket be replaced safely.
    std::string lock_path = path + ".lock";
    *lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (*lock_fd < 0) {
        *err = outside_text(lock_path) + ": " + strerror(errno);
        return -1;
    }
    if (flock(*lock_fd, LOCK_EX | LOCK_NB) != 0) {
        std::string who = port_holder(lock_path);
        *err = "another lcdctl serve runs on " + outside_text(path) + (who.empty() ? "" : " (" + who + ")");
        close(*lock_fd);
        *lock_fd = -1;
        return -1;
    }
    sockaddr_un a{};
    if (path.size() >= sizeof a.sun_path) {
        *err = outside_text(path) + ": too long for a socket path";
        return -1;
    }
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    mode_t old = umask(0177);
    int rc = fd < 0 ? -1 : bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    umask(old);
    if (rc != 0 || listen(fd, 16) != 0) {
        *err = outside_text(path) + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int serve_run(const ServeOptions &o, std::string *err)
{
    Service sv;
    sv.o = o;
    sv.id = display_id(o.port);
    sv.served = port_absolute(o.port);
    sv.port_text = outside_text(o.port);
    if (!sv.o.values)
        sv.o.values = std::make_shared<CustomValues>();
    if (const char *idle = getenv("LCDCTL_SERVE_IDLE_MS")) {  // for tests only
        long ms = atol(idle);
        if (ms >= 100 && ms <= 86400000)
            sv.idle_ms = static_cast<int>(ms);
    }
    if (const char *again = getenv("LCDCTL_SERVE_GIVE_AGAIN_MS")) {  // for tests only
        long ms = atol(again);
        if (ms >= 1000 && ms <= 86400000)
            sv.give_again_ms = static_cast<int>(ms);
    }
    const bool own = sv.o.socket.empty();
    std::string note;
    if (own) {
        const std::string dir = serve_socket_dir_make(err, &note);
        if (dir.empty())
            return -1;
        sv.o.socket = socket_in(dir, sv.id.key);
    }
    int lock_fd = -1;
    int listen_fd = open_socket(sv.o.socket, own, &lock_fd, err);
    if (listen_fd < 0) {
        if (lock_fd >= 0)
            close(lock_fd);
        return -1;
    }
    if (!note.empty())
        log_line(note);
    std::string e;
    if (settings_load_keyed(sv.id.key, sv.o.port, &sv.settings, &e) != 0)
        log_line("the kept settings cannot be read: " + e);

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    log_line("listening on " + outside_text(sv.o.socket) + " for " + sv.port_text + " (" + sv.id.text +
             "); kept: " + settings_describe(sv.settings));
    sv.next_attempt = Clock::now();
    while (!stop_requested) {
        tend_device(&sv);
        show_picture(&sv);
        // Requests that waited for the device: run them once it is back, refuse them at their time.
        for (Client &c : sv.clients) {
            if (c.fd < 0 || !c.waiting)
                continue;
            if (sv.lock.fd >= 0) {
                c.waiting = false;
                run_command(&sv, &c, c.request);
                take_requests(&sv, &c);
            } else if (!c.forever && Clock::now() >= c.deadline) {
                c.waiting = false;
                refuse(&c, "gone", "the device did not come back in time (" + sv.absent_why + ")");
                take_requests(&sv, &c);
            }
        }
        if (sv.picture_dirty && ms_since(sv.picture_saved) >= kPictureSaveMs)
            save_settings(&sv, true);
        for (Client &c : sv.clients)
            if (c.fd >= 0 && (c.closing || !c.refusal.empty()) && Clock::now() >= c.close_by)
                close_client(&c);
        sv.clients.erase(std::remove_if(sv.clients.begin(), sv.clients.end(), [](const Client &c) { return c.fd < 0; }),
                         sv.clients.end());
        if (sv.refusing && clients_taken(sv) < kServeClientsMax)
            sv.refusing = false;

        std::vector<pollfd> pf;
        bool resting = sv.accept_failing && Clock::now() < sv.accept_resume;
        pf.push_back({resting ? -1 : listen_fd, POLLIN, 0});
        pf.push_back({sv.lock.fd, POLLIN, 0});  // ignored by poll while negative
        pf.push_back({sv.o.pictures.ready_fd, POLLIN, 0});
        for (const Client &c : sv.clients) {
            short want = c.closing || c.waiting ? 0 : POLLIN;
            if (!c.out.empty())
                want |= POLLOUT;
            pf.push_back({c.fd, want, 0});
        }
        if (poll(pf.data(), pf.size(), poll_timeout(next_deadline(sv))) <= 0)
            continue;
        if (pf[2].revents & POLLIN) {
            char drain[64];
            while (read(sv.o.pictures.ready_fd, drain, sizeof drain) > 0) {
            }
        }
        if (pf[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            gone(&sv, "the port hung up");
        } else if (pf[1].revents & POLLIN) {
            tcflush(sv.lock.fd, TCIFLUSH);  // nothing was asked: not a reply to anything
        }
        for (size_t i = 3; i < pf.size(); i++) {
            Client &c = sv.clients[i - 3];
            if (c.fd >= 0 && (pf[i].revents & POLLOUT))
                flush(&c);
            if (c.fd >= 0 && c.closing && (pf[i].revents & (POLLHUP | POLLERR)))
                close_client(&c);
            else if (c.fd >= 0 && !c.closing && (pf[i].revents & (POLLIN | POLLHUP | POLLERR)))
                read_client(&sv, &c);
        }
        // Several at a time, so that a crowd at the door does not keep the others waiting.
        for (int i = 0; i < 16 && (pf[0].revents & POLLIN); i++)
            if (!accept_client(&sv, listen_fd))
                break;
    }
    log_line("stopping");
    if (sv.picture_dirty)
        save_settings(&sv, true);
    for (Client &c : sv.clients)
        close_client(&c);
    port_release(&sv.lock);
    unlink(sv.o.socket.c_str());
    close(listen_fd);
    close(lock_fd);
    return 0;
}
