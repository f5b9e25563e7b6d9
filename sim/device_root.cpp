#include "device_root.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device_paths.h"
#include "pty_pair.h"
#include "root_path.h"
#include "test_card.h"

static std::string mode_text(mode_t mode)
{
    char buf[8];
    snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// A folder above the simulator's own: nobody but this user and the superuser may rename or
// replace what it holds. Group or others may write to it only under the sticky bit, which keeps
// them from renaming entries they do not own.
static bool safe_above(const std::string &path, std::string *err)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *err = path + ": " + strerror(errno);
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        *err = path + " belongs to uid " + std::to_string(st.st_uid) +
               ": its owner could swap the simulator's folder below it for one of their own";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        *err = path + " is writable by group or others without the sticky bit (mode " + mode_text(st.st_mode) +
               "): they could swap the simulator's folder below it for one of their own";
        return false;
    }
    return true;
}

// A folder of the simulator's own: a folder, not a link to one, of this user, that no group or
// others may write to. The sticky bit does not make that safe here: they could still add names
// that the simulator opens (its log, the record of calls) or runs.
static bool own_folder(const std::string &path, std::string *err)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        *err = path + ": " + strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        *err = path + " is a symbolic link: the simulator lays out and runs the device only in a folder of its own";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *err = path + ": not a folder";
        return false;
    }
    if (st.st_uid != geteuid()) {
        *err = path + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " + std::to_string(geteuid()) +
               " who runs the simulator: its owner could change what the simulator runs";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *err = path + " is writable by group or others (mode " + mode_text(st.st_mode) +
               "): they could change what the simulator runs";
        return false;
    }
    return true;
}

static void split_path(const std::string &path, std::vector<std::string> *parts)
{
    std::stringstream ss(path);
    for (std::string c; std::getline(ss, c, '/');)
        if (!c.empty())
            parts->push_back(c);
}

static std::string child(const std::string &dir, const std::string &name)
{
    return (dir == "/" ? "" : dir) + "/" + name;
}

// The folder that holds the root at dir.
static std::string folder_of(const std::string &dir)
{
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    size_t slash = d.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : d.substr(0, slash);
}

// The folder at path, made if missing (the folders on the way 0755, itself with mode), checked
// on the way down: every folder from "/" to the one above it is safe_above. Sets *real to its
// real path.
static bool make_trusted_dirs(const std::string &path, mode_t mode, std::string *real, std::string *err)
{
    std::string abs = path;
    if (abs.empty() || abs[0] != '/') {
        char *cwd = getcwd(nullptr, 0);
        if (cwd == nullptr) {
            *err = std::string("the current folder: ") + strerror(errno);
            return false;
        }
        abs = std::string(cwd) + "/" + abs;
        free(cwd);
    }
    std::vector<std::string> parts;
    split_path(abs, &parts);
    // The part that exists, taken as the kernel finds it.
    size_t have = 0;
    std::string cur = "/";
    for (; have < parts.size(); have++) {
        std::string next = child(cur, parts[have]);
        struct stat st;
        if (lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                *err = next + ": " + strerror(errno);
                return false;
            }
            break;
        }
        cur = next;
    }
    char buf[PATH_MAX];
    if (realpath(cur.c_str(), buf) == nullptr) {
        *err = cur + ": " + strerror(errno);
        return false;
    }
    // The folders above it: itself, when it exists, is for the caller to judge.
    std::string r = "/";
    std::vector<std::string> found;
    split_path(buf, &found);
    for (size_t i = 0; i < found.size(); i++) {
        if (!safe_above(r, err))
            return false;
        r = child(r, found[i]);
    }
    if (have < parts.size() && !safe_above(r, err))
        return false;
    // The rest is made here, each folder under one already checked.
    for (size_t i = have; i < parts.size(); i++) {
        if (parts[i] == ".")
            continue;
        if (parts[i] == "..") {
            size_t slash = r.rfind('/');
            r = slash == 0 ? "/" : r.substr(0, slash);
            continue;
        }
        r = child(r, parts[i]);
        bool last = i + 1 == parts.size();
        if (mkdir(r.c_str(), last ? mode : 0755) != 0 && errno != EEXIST) {
            *err = "mkdir " + r + ": " + strerror(errno);
            return false;
        }
        struct stat st;
        if (lstat(r.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            *err = r + ": not a folder";
            return false;
        }
        if (!safe_above(r, err))
            return false;
    }
    *real = r;
    return true;
}

// A folder of the simulator's own at path, made 0755 if missing.
static bool make_own_folder(const std::string &path, std::string *err)
{
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        *err = "mkdir " + path + ": " + strerror(errno);
        return false;
    }
    return own_folder(path, err);
}

// The folders below the device root at root, made if missing, each by the one path rule: a
// folder on the way that is a link, or that someone else owns or can write to, is refused by
// name (and with it the start).
static bool make_dirs(const std::string &root, const std::string &rel, std::string *err)
{
    RootRules rules;
    rules.shown = root;
    int fd = root_open_root(root, rules, err);
    if (fd < 0)
        return false;
    bool ok = root_make_folders(fd, rel, 0755, rules, err) == 0;
    close(fd);
    return ok;
}

// The root's rules for the files the layout writes in it: the root named as root, no link.
static RootRules layout_rules(const std::string &root)
{
    RootRules rules;
    rules.shown = root;
    rules.known_links.clear();
    return rules;
}

// A file of the root at device_path (DEVICE_PATH), made with text and mode when nothing stands
// there: what does (an upload, or a link someone planted, which the application then refuses)
// is kept as it is and never written through.
static bool write_if_missing(const std::string &root, const char *device_path, const void *text, size_t size,
                             mode_t mode, std::string *err)
{
    const std::string name = std::string(device_path).substr(sizeof DEVICE_ROOT);
    int fd = root_open(root, name, O_WRONLY | O_CREAT | O_EXCL, mode, layout_rules(root), err);
    if (fd < 0 && errno == EEXIST)
        return true;
    if (fd < 0) {
        *err = "create " + *err;
        return false;
    }
    bool ok = write(fd, text, size) == static_cast<ssize_t>(size) && fchmod(fd, mode) == 0;
    int e = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok)
        *err = "write " + root + "/" + name + ": " + strerror(e);
    return ok;
}

static bool write_if_missing(const std::string &root, const char *device_path, const std::string &text, mode_t mode,
                             std::string *err)
{
    return write_if_missing(root, device_path, text.data(), text.size(), mode, err);
}

// Writes text to a new file at path (whatever was there goes first), with mode.
static bool write_fresh(const std::string &path, const std::string &text, mode_t mode, std::string *err)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        *err = "remove " + path + ": " + strerror(errno);
        return false;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        *err = "create " + path + ": " + strerror(errno);
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fchmod(fd, mode) == 0;
    int e = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok)
        *err = "write " + path + ": " + strerror(e);
    return ok;
}

// The serial line name in the root's dev/, made anew as a link to target, in the folder as the
// path rule opened it.
static bool link_line(const std::string &root, const char *name, const std::string &target, std::string *err)
{
    const RootRules rules = layout_rules(root);
    int root_fd = root_open_root(root, rules, err);
    if (root_fd < 0)
        return false;
    std::string last;
    int dev = root_open_folder(root_fd, std::string("dev/") + name, &last, false, 0, rules, err);
    close(root_fd);
    if (dev < 0)
        return false;
    unlinkat(dev, last.c_str(), 0);
    bool ok = symlinkat(target.c_str(), dev, last.c_str()) == 0;
    if (!ok)
        *err = "symlink " + root + "/dev/" + name + ": " + strerror(errno);
    close(dev);
    return ok;
}

static std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A stand-in for one of the board's programs: it records how it was called, and does no more.
static std::string stand_in_script(const char *name, const std::string &calls_log)
{
    return std::string("#!/bin/sh\n"
                       "# Stand-in for the board's ") + name + ": records the call.\n"
           "line=\"" + name + "\"\n"
           "for a in \"$@\"; do line=\"$line $a\"; done\n"
           "printf '%s\\n' \"$line\" >> " + shell_quote(calls_log) + "\n";
}

// The stand-in for the board's cp, which the application runs to keep a copy of itself: the copy
// is made only from a file to a file whose folders lie in the root as the kernel resolves them,
// neither of them a link, and the new file is renamed in, so no link or folder a host finds in
// the root leads the PC's files into it or it into them. The record says what became of a call.
static std::string cp_stand_in_script(const std::string &root, const std::string &calls_log)
{
    return "#!/bin/sh\n"
           "# Stand-in for the board's cp: copies a file of the device root to another there, records\n"
           "# the call and what became of it.\n"
           "root=" + shell_quote(root) + "\n"
           "calls=" + shell_quote(calls_log) + "\n"
           "line=cp\n"
           "for a in \"$@\"; do line=\"$line $a\"; done\n"
           "end() {\n"
           "    printf '%s\\n' \"$line ($1: $2)\" >> \"$calls\"\n"
           "    printf 'cp: %s\\n' \"$2\" >&2\n"
           "    exit 1\n"
           "}\n"
           "# The folder that holds $1, as the kernel finds it, when it lies in the root.\n"
           "folder_in_root() {\n"
           "    case $1 in */*) d=${1%/*} ;; *) d=. ;; esac\n"
           "    d=$(cd -P -- \"${d:-/}\" 2>/dev/null && pwd -P) || return 1\n"
           "    case $d/ in \"$root\"/*) printf '%s\\n' \"$d\" ;; *) return 1 ;; esac\n"
           "}\n"
           "[ $# -eq 2 ] || end refused \"the stand-in copies one file to another\"\n"
           "for p in \"$1\" \"$2\"; do\n"
           "    case ${p##*/} in '' | . | ..) end refused \"$p names no file\" ;; esac\n"
           "done\n"
           "sdir=$(folder_in_root \"$1\") || end refused \"$1 is outside the device root\"\n"
           "ddir=$(folder_in_root \"$2\") || end refused \"$2 is outside the device root\"\n"
           "src=$sdir/${1##*/} dst=$ddir/${2##*/}\n"
           "[ ! -L \"$src\" ] || end refused \"$1 is a symbolic link\"\n"
           "[ ! -L \"$dst\" ] || end refused \"$2 is a symbolic link\"\n"
           "[ -f \"$src\" ] || end refused \"$1 is not a file\"\n"
           "[ ! -e \"$dst\" ] || [ -f \"$dst\" ] || end refused \"$2 is not a file\"\n"
           "tmp=$ddir/.${2##*/}.cp$$\n"
           "(set -C; : > \"$tmp\") 2>/dev/null || end failed \"cannot write $2\"\n"
           "cat -- \"$src\" > \"$tmp\" || { rm -f -- \"$tmp\"; end failed \"cannot write $2\"; }\n"
           "if [ -x \"$src\" ]; then chmod 0755 \"$tmp\"; fi\n"
           "mv -f -- \"$tmp\" \"$dst\" || { rm -f -- \"$tmp\"; end failed \"cannot write $2\"; }\n"
           "printf '%s\\n' \"$line\" >> \"$calls\"\n";
}

int device_root_layout(const std::string &dir, DeviceRoot *root, std::string *err)
{
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.empty() || name == "." || name == ".." || name == DEVICE_STANDINS_DIR || name == "calls.log" ||
        name == "calls.log.old") {
        *err = dir + ": names no folder for the device root";
        return -1;
    }
    // The folder beside the root: calls.log, the stand-ins and whatever the caller keeps there.
    std::string home;
    if (!make_trusted_dirs(folder_of(path), 0700, &home, err) || !own_folder(home, err))
        return -1;
    const std::string r = child(home, name), bin = child(home, DEVICE_STANDINS_DIR);
    if (!make_own_folder(r, err) || !make_own_folder(bin, err))
        return -1;
    root->dir = r;

    static const char *const dirs[] = {
        DEVICE_PATH("/dev"), DEVICE_PATH("/sys/class/backlight/backlight_pwm0"), UDC_DIR,
        DEVICE_PATH("/etc/init.d"), DEVICE_PATH("/usr/data"), DEVICE_PATH("/media"), DEVICE_PATH("/bin"),
        // The staging folder of application updates, which the board's init script makes.
        DEVICE_PATH("/usr/data/update"),
    };
    for (const char *d : dirs)
        if (!make_dirs(r, d, err))
            return -1;

    // The files the application reads, under the root as the host build resolves them.
    if (!write_if_missing(r, BACKLIGHT_PATH, "", 0644, err) ||
        !write_if_missing(r, UDC_DIR "/state", "configured\n", 0644, err) ||
        !write_if_missing(r, DEV_CODE_PATH, "01", 0644, err) ||
        !write_if_missing(r, APP_PATH, "stand-in for the installed application\n", 0755, err) ||
        !write_if_missing(r, VIDEO_TEST_INPUT, "", 0644, err))
        return -1;
    // The default logo (our test card) and the fan controller's test picture, drawn apart.
    std::vector<unsigned char> card, picture;
    if (test_card_jpeg(&card, err) != 0 || test_picture_jpeg(&picture, err) != 0 ||
        !write_if_missing(r, DEFAULT_LOGO_PATH, card.data(), card.size(), 0644, err) ||
        !write_if_missing(r, TEST_PICTURE_PATH, picture.data(), picture.size(), 0644, err))
        return -1;
    // The device's own programs, outside its tree: nothing a host uploads is ever run here.
    for (const char *prog : {"reboot", "halt", "cmd_h264_direct_decode"})
        if (!write_fresh(bin + "/" + prog, stand_in_script(prog, device_root_calls_path(r)), 0755, err))
            return -1;
    if (!write_fresh(bin + "/cp", cp_stand_in_script(r, device_root_calls_path(r)), 0755, err))
        return -1;

    PtyPair host, fan;
    if (!pty_open(&host) || !pty_open(&fan)) {
        pty_close(&host);
        *err = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
        return -1;
    }
    root->host_master = host.master;
    root->host_slave = host.slave;
    root->host_pts = host.path;
    root->fan_master = fan.master;
    root->fan_slave = fan.slave;
    root->fan_pts = fan.path;
    if (!link_line(r, "ttyGS0", host.path, err) || !link_line(r, "ttyS1", fan.path, err)) {
        device_root_close(root);
        return -1;
    }
    return 0;
}

void device_root_close(DeviceRoot *root)
{
    for (int *fd : {&root->host_master, &root->host_slave, &root->fan_master, &root->fan_slave}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

std::string device_root_calls_path(const std::string &dir)
{
    return child(folder_of(dir), "calls.log");
}

std::string device_root_standins_path(const std::string &dir)
{
    return child(folder_of(dir), DEVICE_STANDINS_DIR);
}

std::string device_root_old_calls_path(const std::string &dir)
{
    return device_root_calls_path(dir) + ".old";
}

// A file of the simulator's folder (or below it) opened by the one path rule, for reading: a
// regular file, no link on the way.
static int open_own(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return -1;
    RootRules rules;
    rules.known_links.clear();
    rules.type = S_IFREG;
    std::string why;
    return root_open(slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1), O_RDONLY, 0, rules, &why);
}

static std::string read_whole(const std::string &path)
{
    std::string out;
    int fd = open_own(path);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "re");
    if (f == nullptr) {
        if (fd >= 0)
            close(fd);
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

std::string device_root_calls(const std::string &dir)
{
    return read_whole(device_root_old_calls_path(dir)) + read_whole(device_root_calls_path(dir));
}

bool storage_size_parse(const std::string &text, long long *bytes)
{
    long long value = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        int digit = text[i] - '0';
        if (value > (LLONG_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    int shift = 0;
    if (i > 0 && i + 1 == text.size()) {
        switch (text[i]) {
        case 'K': case 'k': shift = 10; break;
        case 'M': case 'm': shift = 20; break;
        case 'G': case 'g': shift = 30; break;
        default: return false;
        }
        i++;
    }
    if (i == 0 || i != text.size() || value == 0 || value > (LLONG_MAX >> shift))
        return false;
    *bytes = value << shift;
    return true;
}

int device_root_set_storage(const std::string &dir, long long bytes, std::string *err)
{
    return write_fresh(dir + "/" DEVICE_STORAGE_LIMIT_PATH, std::to_string(bytes) + "\n", 0644, err) ? 0 : -1;
}

CallsFollower::CallsFollower(const std::string &dir, long long bound)
    : path_(device_root_calls_path(dir)), old_path_(device_root_old_calls_path(dir)), bound_(bound)
{
    current_.fd = open_own(path_);
    struct stat st;
    if (current_.fd >= 0 && fstat(current_.fd, &st) == 0)
        current_.offset = st.st_size;
    if (current_.offset > bound_) {
        std::vector<std::string> earlier;
        move_aside(&earlier);
    }
}

CallsFollower::~CallsFollower()
{
    for (Record *r : {&current_, &aside_})
        if (r->fd >= 0)
            close(r->fd);
}

void CallsFollower::read_new(Record *r, std::vector<std::string> *calls)
{
    struct stat st;
    if (fstat(r->fd, &st) == 0 && st.st_size < r->offset) {
        r->offset = 0;
        r->partial.clear();
    }
    static char buf[65536];
    for (;;) {
        ssize_t n = pread(r->fd, buf, sizeof buf, static_cast<off_t>(r->offset));
        if (n <= 0)
            break;
        r->offset += n;
        r->partial.append(buf, static_cast<size_t>(n));
    }
    size_t from = 0;
    for (size_t nl; (nl = r->partial.find('\n', from)) != std::string::npos; from = nl + 1)
        calls->push_back(r->partial.substr(from, nl - from));
    r->partial.erase(0, from);
}

// Reads the record to its end, its unfinished line as a call, and closes it.
void CallsFollower::let_go(Record *r, std::vector<std::string> *calls)
{
    if (r->fd < 0)
        return;
    read_new(r, calls);
    if (!r->partial.empty())
        calls->push_back(r->partial);
    close(r->fd);
    *r = Record{};
}

// The stand-ins open the record by name for each call: once it is renamed, the next call makes
// a new one. The old one is still read, for a call that had it open then.
void CallsFollower::move_aside(std::vector<std::string> *calls)
{
    if (rename(path_.c_str(), old_path_.c_str()) != 0)
        return;
    let_go(&aside_, calls);
    aside_ = current_;
    current_ = Record{};
}

std::vector<std::string> CallsFollower::fresh()
{
    std::vector<std::string> calls;
    if (aside_.fd >= 0)
        read_new(&aside_, &calls);
    struct stat named, held;
    if (stat(path_.c_str(), &named) == 0 &&
        (current_.fd < 0 || fstat(current_.fd, &held) != 0 || held.st_ino != named.st_ino ||
         held.st_dev != named.st_dev)) {
        // A new record, or another file in its place: the one held is read to its end first.
        if (current_.fd >= 0) {
            read_new(&current_, &calls);
            let_go(&aside_, &calls);
            aside_ = current_;
            current_ = Record{};
        }
        current_.fd = open_own(path_);
    }
    if (current_.fd >= 0) {
        read_new(&current_, &calls);
        if (current_.offset > bound_)
            move_aside(&calls);
    }
    return calls;
}

std::vector<std::string> device_log_tail(const std::string &path, size_t n, size_t window)
{
    const off_t tail = static_cast<off_t>(window);
    std::vector<std::string> lines;
    int fd = open_own(path);
    if (fd < 0)
        return lines;
    struct stat st;
    off_t from = fstat(fd, &st) == 0 && st.st_size > tail ? st.st_size - tail : 0;
    std::string text(static_cast<size_t>(tail), '\0');
    ssize_t got = pread(fd, &text[0], text.size(), from);
    close(fd);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);)
        lines.push_back(l);
    if (from > 0 && !lines.empty())
        lines.erase(lines.begin());  // cut through the middle
    if (lines.size() > n)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    return lines;
}
