// Uploads are replaced atomically where the file system allows it: a power cut on the board
// in the middle of storing a new boot logo must leave the old logo, not half of the new one.
// Devices, attributes and fifos cannot be replaced and are written in place, never for longer
// than the command loop can spare: a 2400-baud line or a fifo nobody reads would otherwise
// hold the host's reply for minutes.
#include "util.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "device_paths.h"

static void log_errno(int err)
{
    printf("errno:%d  %s\n", err, strerror(err));
}

static long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// --- log text ---

// The length of the well-formed UTF-8 sequence at p (at most left bytes), or 0 when the byte at
// p does not start one. Overlong forms, surrogates and code points past U+10FFFF are not
// well-formed.
static size_t utf8_sequence(const unsigned char *p, size_t left)
{
    unsigned char b = p[0];
    size_t n;
    unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
    if (b >= 0xc2 && b <= 0xdf)
        n = 2;
    else if (b >= 0xe0 && b <= 0xef)
        n = 3, lo = b == 0xe0 ? 0xa0 : 0x80, hi = b == 0xed ? 0x9f : 0xbf;
    else if (b >= 0xf0 && b <= 0xf4)
        n = 4, lo = b == 0xf0 ? 0x90 : 0x80, hi = b == 0xf4 ? 0x8f : 0xbf;
    else
        return 0;
    if (left < n || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < n; i++)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    return n;
}

std::string printable_text(const char *text, size_t len)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len;) {
        unsigned char b = p[i];
        if (b >= 0x80) {
            size_t n = utf8_sequence(p + i, len - i);
            // U+0080..U+009F: C1 controls, which some terminals obey.
            if (n > 0 && !(b == 0xc2 && p[i + 1] <= 0x9f)) {
                out.append(text + i, n);
                i += n;
                continue;
            }
        }
        if (b == '\\') {
            out += "\\\\";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b < 0x20 || b >= 0x7f) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        } else {
            out += static_cast<char>(b);
        }
        i++;
    }
    return out;
}

std::string printable_text(const char *text)
{
    return printable_text(text, strlen(text));
}

// --- names ---

// Appends the components of a slash-separated name to *todo in reverse, so that the first
// component is the last element (the next one to take).
static void push_components(const std::string &name, std::vector<std::string> *todo)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (at < name.size()) {
        size_t end = name.find('/', at);
        if (end == std::string::npos)
            end = name.size();
        if (end > at)
            parts.emplace_back(name, at, end - at);
        at = end + 1;
    }
    todo->insert(todo->end(), parts.rbegin(), parts.rend());
}

// The components of name with "." and ".." taken lexically, ".." stopping at the top.
static std::vector<std::string> lexical_components(const std::string &name)
{
    std::vector<std::string> todo, done;
    push_components(name, &todo);
    while (!todo.empty()) {
        std::string c = std::move(todo.back());
        todo.pop_back();
        if (c == ".")
            continue;
        if (c == "..") {
            if (!done.empty())
                done.pop_back();
            continue;
        }
        done.push_back(std::move(c));
    }
    return done;
}

#ifdef DEVICE_ROOT_PREFIX
// Whether name's last component makes it name a folder.
static bool names_folder(const std::string &name)
{
    size_t slash = name.rfind('/');
    std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    return last.empty() || last == "." || last == "..";
}
#endif

int upload_path(const char *name, std::string *path)
{
#ifndef DEVICE_ROOT_PREFIX
    *path = name;
    return 0;
#else
    const std::string n(name);
    if (n.empty()) {
        path->clear();
        return 0;
    }
    const bool folder = names_folder(n);
    std::vector<std::string> todo, done;  // done: real folders below the root, no links
    push_components(n, &todo);
    int links = 0;
    std::string at;
    while (!todo.empty()) {
        std::string c = std::move(todo.back());
        todo.pop_back();
        if (c == ".")
            continue;
        if (c == "..") {
            if (!done.empty())
                done.pop_back();
            continue;
        }
        if (todo.empty() && !folder) {
            done.push_back(std::move(c));
            break;
        }
        at = DEVICE_ROOT;
        for (const std::string &d : done)
            at += "/" + d;
        at += "/" + c;
        struct stat st;
        if (lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (++links > 40)
                return ELOOP;
            char target[PATH_MAX];
            ssize_t len = readlink(at.c_str(), target, sizeof target);
            if (len < 0)
                return errno;
            if (size_t(len) >= sizeof target)
                return ENAMETOOLONG;
            std::string t(target, size_t(len));
            if (!t.empty() && t[0] == '/')
                done.clear();
            push_components(t, &todo);
            continue;
        }
        done.push_back(std::move(c));
    }
    *path = DEVICE_ROOT;
    for (const std::string &d : done)
        *path += "/" + d;
    if (folder || done.empty())
        *path += "/";
    return 0;
#endif
}

bool device_tree_path(const char *path)
{
    std::vector<std::string> c = lexical_components(path);
    return c.size() >= 2 && (c[0] == "dev" || c[0] == "sys" || c[0] == "proc");
}

bool usb_gadget_config_path(const char *path)
{
    static const long configfs_magic = 0x62656570;
    std::vector<std::string> c = lexical_components(path), gadgets = lexical_components(USB_GADGET_CONFIG_DIR);
    if (c.size() >= gadgets.size() && std::equal(gadgets.begin(), gadgets.end(), c.begin()))
        return true;
    struct statfs fs;
    if (statfs(path, &fs) != 0) {
        std::string p(path);
        size_t slash = p.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
        if (statfs(dir.c_str(), &fs) != 0)
            return false;
    }
    return static_cast<long>(fs.f_type) == configfs_magic;
}

// 64-bit FNV-1a: short, stable, and spread well enough over file names.
static uint64_t name_hash(const std::string &s)
{
    uint64_t h = 14695981039346656037ull;
    for (unsigned char ch : s) {
        h ^= ch;
        h *= 1099511628211ull;
    }
    return h;
}

std::string upload_temp_path(const char *path)
{
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(name_hash(base)));
    return dir + ".upload-" + hex;
}

// --- writing ---

// Writes len bytes to a descriptor opened without blocking, waiting for room until deadline.
// Returns 0 or an errno value.
static int write_until(int fd, const unsigned char *data, int len, long long deadline)
{
    while (len > 0) {
        ssize_t n = write(fd, data, static_cast<size_t>(len));
        if (n > 0) {
            data += n;
            len -= static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return errno;
        long long left = deadline - now_ms();
        if (left <= 0)
            return ETIMEDOUT;
        pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return errno;
    }
    return 0;
}

// Waits until a terminal has sent what it was given, until deadline. Returns 0 or an errno value.
static int drain_until(int fd, long long deadline)
{
    for (;;) {
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
            return 0;
        if (now_ms() >= deadline)
            return ETIMEDOUT;
        usleep(10000);
    }
}

// Devices, attributes and fifos: opened without blocking (a fifo without a reader fails at
// once with ENXIO) and written within the deadline. A terminal is drained within it too, and
// what it still holds after a failure is dropped, so that closing it does not wait for a slow
// line. A device has no length to cut, and the host build's framebuffer is a mapped file that
// must keep its size, so nothing under /dev is truncated.
static int save_in_place(const char *path, const unsigned char *data, int len)
{
    const long long deadline = now_ms() + in_place_deadline_ms;
    std::vector<std::string> c = lexical_components(path);
    bool keep_length = !c.empty() && c[0] == "dev";
    int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (keep_length ? 0 : O_TRUNC);
    int fd = open(path, flags, 0666);
    if (fd < 0) {
        log_errno(errno);
        return -1;
    }
    int err = write_until(fd, data, len, deadline);
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (isatty(fd)) {
        if (err == 0)
            err = drain_until(fd, deadline);
        if (err != 0)
            tcflush(fd, TCOFLUSH);
    }
    if (regular)
        sync();
    if (close(fd) != 0 && err == 0 && regular)
        err = errno;
    if (err != 0) {
        log_errno(err);
        return -1;
    }
    return 0;
}

static int write_all(int fd, const unsigned char *data, int len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, static_cast<size_t>(len));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data += n;
        len -= static_cast<int>(n);
    }
    return 0;
}

int save_small_file(const char *path, const unsigned char *data, int len)
{
    struct stat st;
    bool exists = lstat(path, &st) == 0;
    if (!exists && errno != ENOENT) {
        log_errno(errno);
        return -1;
    }
    if (device_tree_path(path) || (exists && !S_ISREG(st.st_mode)))
        return save_in_place(path, data, len);

    std::string target(path);
    size_t slash = target.rfind('/');
    if (target.size() == slash + 1 || target.empty()) {
        // "" or "folder/": no file name to store under, as opening it would say.
        log_errno(target.empty() ? ENOENT : EISDIR);
        return -1;
    }

    // A temporary that a power cut left under this name goes first.
    std::string tmp = upload_temp_path(path);
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        log_errno(errno);
        return -1;
    }
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        log_errno(errno);
        return -1;
    }

    int err = 0;
    if (exists) {
        if (fchmod(fd, st.st_mode & 07777) != 0)
            err = errno;
        // Ownership follows the old file when we may set it; failing that is not an error.
        if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        }
    }
    if (err == 0 && write_all(fd, data, len) != 0)
        err = errno;
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(tmp.c_str(), path) != 0)
        err = errno;
    if (err != 0) {
        unlink(tmp.c_str());
        log_errno(err);
        return -1;
    }
    sync();
    return 0;
}

// Whether path names the file open at fd: the same inode, or the same character device under
// another node.
static bool names_open_file(const char *path, int fd)
{
    struct stat a, b;
    if (fd < 0 || stat(path, &a) != 0 || fstat(fd, &b) != 0)
        return false;
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino)
        return true;
    return S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
}

int store_upload(const char *name, const unsigned char *data, int len, int link_fd)
{
    std::string path;
    int err = upload_path(name, &path);
    if (err != 0) {
        log_errno(err);
        return -1;
    }
    // Written in place, the bytes would reach the host ahead of its reply.
    if (names_open_file(path.c_str(), link_fd)) {
        fprintf(stderr, "upload refused: %s is the host link\n", printable_text(name).c_str());
        return -1;
    }
    // The host link's own function is bound and configured there: one write could cut it.
    if (usb_gadget_config_path(path.c_str())) {
        fprintf(stderr, "upload refused: %s is in the USB gadget configuration\n", printable_text(name).c_str());
        return -1;
    }
    return save_small_file(path.c_str(), data, len);
}
