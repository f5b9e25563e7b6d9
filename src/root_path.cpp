#include "root_path.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/syscall.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define ROOT_PATH_HAS_OPENAT2 1
#endif

#include "device_paths.h"

namespace {

std::atomic<bool> force_walk{false};
std::atomic<int> openat2_state{0};  // 0 not tried, 1 the kernel has it, -1 it has not (ENOSYS)
std::atomic<bool> last_openat2{false};
void (*step_hook)(const std::string &) = nullptr;

std::string mode_text(mode_t mode)
{
    char buf[8];
    snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

std::string shown_name(const RootRules &rules, const std::vector<std::string> &parts, size_t upto)
{
    std::string s = rules.shown;
    for (size_t i = 0; i < upto; i++)
        s += "/" + parts[i];
    return s.empty() ? "/" : s;
}

int fail(int err, std::string *why, const std::string &text)
{
    if (why != nullptr)
        *why = text;
    errno = err;
    return -1;
}

// One component opened beneath the folder open at dir, no link followed.
int open_step(int dir, const std::string &name, int flags, mode_t mode)
{
    flags |= O_NOFOLLOW | O_CLOEXEC;
#ifdef ROOT_PATH_HAS_OPENAT2
#ifdef SYS_openat2
    if (!force_walk && openat2_state.load() >= 0) {
        open_how how;
        memset(&how, 0, sizeof how);
        how.flags = static_cast<unsigned long long>(flags);
        how.mode = (flags & O_CREAT) != 0 ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd = syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS) {
            openat2_state = 1;
            last_openat2 = true;
            return static_cast<int>(fd);
        }
        openat2_state = -1;
    }
#endif
#endif
    last_openat2 = false;
    return openat(dir, name.c_str(), flags, mode);
}

// Why a folder on the way cannot be trusted, "" when it can.
std::string folder_problem(const struct stat &st, const RootRules &rules, const std::string &shown)
{
    if (S_ISLNK(st.st_mode))
        return shown + " is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return shown + " is not a folder";
    if (st.st_uid != geteuid() && st.st_uid != 0)
        return shown + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " + std::to_string(geteuid()) +
               " or root";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(rules.sticky_ok && (st.st_mode & S_ISVTX) != 0))
        return shown + " is writable by group or others (mode " + mode_text(st.st_mode) + ")";
    return "";
}

// The reason a component could not be opened: a link or another kind of file where a folder was
// wanted tells more than the errno.
std::string open_problem(int dir, const std::string &name, const std::string &shown, int err)
{
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return shown + " is a symbolic link";
    if (err == EXDEV || err == ELOOP)
        return shown + " leads outside the root";
    return shown + ": " + strerror(err);
}

bool split(const std::string &name, const RootRules &rules, std::vector<std::string> *parts, std::string *why)
{
    size_t at = 0;
    while (at <= name.size()) {
        size_t end = name.find('/', at);
        if (end == std::string::npos)
            end = name.size();
        std::string c = name.substr(at, end - at);
        if (c == "..") {
            fail(EINVAL, why, shown_name(rules, *parts, parts->size()) + "/..: \"..\" is not taken under a root");
            return false;
        }
        if (!c.empty() && c != ".")
            parts->push_back(c);
        at = end + 1;
    }
    return true;
}

// Walks the folders of parts[0, upto) from root_fd, checking each (and the root). Returns the
// last one's descriptor (O_PATH), or -1.
int walk(int root_fd, const std::vector<std::string> &parts, size_t upto, bool make, mode_t dir_mode,
         const RootRules &rules, std::string *why)
{
    int dir = fcntl(root_fd, F_DUPFD_CLOEXEC, 3);
    if (dir < 0)
        return fail(errno, why, shown_name(rules, parts, 0) + ": " + strerror(errno));
    struct stat st;
    if (fstat(dir, &st) != 0) {
        int e = errno;
        close(dir);
        return fail(e, why, shown_name(rules, parts, 0) + ": " + strerror(e));
    }
    std::string problem = folder_problem(st, rules, shown_name(rules, parts, 0));
    if (!problem.empty()) {
        close(dir);
        return fail(EPERM, why, problem);
    }
    for (size_t i = 0; i < upto; i++) {
        const std::string shown = shown_name(rules, parts, i + 1);
        int next = open_step(dir, parts[i], O_PATH | O_DIRECTORY, 0);
        if (next < 0 && errno == ENOENT && make) {
            if (mkdirat(dir, parts[i].c_str(), dir_mode) != 0 && errno != EEXIST) {
                int e = errno;
                close(dir);
                return fail(e, why, "mkdir " + shown + ": " + strerror(e));
            }
            next = open_step(dir, parts[i], O_PATH | O_DIRECTORY, 0);
        }
        if (next < 0) {
            int e = errno;
            problem = open_problem(dir, parts[i], shown, e);
            close(dir);
            return fail(e, why, problem);
        }
        close(dir);
        dir = next;
        if (fstat(dir, &st) != 0) {
            int e = errno;
            close(dir);
            return fail(e, why, shown + ": " + strerror(e));
        }
        problem = folder_problem(st, rules, shown);
        if (!problem.empty()) {
            close(dir);
            return fail(S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EPERM : ENOTDIR, why, problem);
        }
        if (step_hook != nullptr)
            step_hook(shown);
    }
    return dir;
}

bool is_known_link(const std::vector<std::string> &parts, const RootRules &rules)
{
    std::string joined;
    for (const std::string &p : parts)
        joined += (joined.empty() ? "" : "/") + p;
    for (const std::string &k : rules.known_links)
        if (k == joined)
            return true;
    return false;
}

}  // namespace

void root_path_force_walk(bool on)
{
    force_walk = on;
}

void root_path_step_hook(void (*hook)(const std::string &shown))
{
    step_hook = hook;
}

bool root_path_used_openat2()
{
    return last_openat2;
}

int root_open_root(const std::string &path, const RootRules &rules, std::string *why)
{
    const std::string shown = shown_name(rules, {}, 0);
    int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(errno, why, shown + ": " + strerror(errno));
    struct stat st;
    std::string problem = fstat(fd, &st) == 0 ? folder_problem(st, rules, shown) : shown + ": " + strerror(errno);
    if (!problem.empty()) {
        close(fd);
        return fail(EPERM, why, problem);
    }
    return fd;
}

int root_openat(int root_fd, const std::string &name, int flags, mode_t mode, const RootRules &rules,
                std::string *why)
{
    std::vector<std::string> parts;
    if (!split(name, rules, &parts, why))
        return -1;
    if (parts.empty()) {
        int dir = walk(root_fd, parts, 0, false, 0, rules, why);
        if (dir < 0 || (flags & O_PATH) != 0)
            return dir;
        int fd = openat(dir, ".", flags | O_CLOEXEC, mode);
        int e = errno;
        close(dir);
        if (fd < 0)
            return fail(e, why, shown_name(rules, parts, 0) + ": " + strerror(e));
        return fd;
    }
    int dir = walk(root_fd, parts, parts.size() - 1, false, 0, rules, why);
    if (dir < 0)
        return -1;
    const std::string &last = parts.back();
    const std::string shown = shown_name(rules, parts, parts.size());
    const bool writes = (flags & O_ACCMODE) != O_RDONLY;
    // Nothing is waited on, and nothing is cut before it is known to be this root's own.
    const int open_flags = (flags & O_PATH) != 0 ? flags : (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY;
    int fd = -1;
    struct stat lst;
    bool known = fstatat(dir, last.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode) &&
                 is_known_link(parts, rules);
    if (known) {
        fd = openat(dir, last.c_str(), (open_flags & ~O_CREAT) | O_CLOEXEC);
    } else {
        fd = open_step(dir, last, open_flags, mode);
    }
    if (fd < 0) {
        int e = errno;
        std::string problem = open_problem(dir, last, shown, e);
        // A fifo without a reader fails to open for writing: say what it is, not the errno.
        struct stat other;
        if (rules.type != 0 && fstatat(dir, last.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISLNK(other.st_mode) && (other.st_mode & S_IFMT) != rules.type)
            problem = shown + (rules.type == S_IFREG   ? " is not a regular file"
                               : rules.type == S_IFIFO ? " is not a fifo"
                               : rules.type == S_IFDIR ? " is not a folder"
                                                       : " is not the kind of file wanted");
        close(dir);
        return fail(e, why, problem);
    }
    close(dir);
    struct stat st;
    std::string problem;
    int err = EPERM;
    if (fstat(fd, &st) != 0)
        err = errno, problem = shown + ": " + strerror(errno);
    else if (S_ISLNK(st.st_mode))
        err = ELOOP, problem = shown + " is a symbolic link";
    else if (known && !S_ISCHR(st.st_mode))
        problem = shown + " is a link that leads to no terminal";
    else if (rules.type != 0 && (st.st_mode & S_IFMT) != rules.type)
        err = rules.type == S_IFDIR ? ENOTDIR : EINVAL,
        problem = shown + (rules.type == S_IFREG   ? " is not a regular file"
                           : rules.type == S_IFIFO ? " is not a fifo"
                           : rules.type == S_IFDIR ? " is not a folder"
                                                   : " is not the kind of file wanted");
    else if (rules.own_file && st.st_uid != geteuid())
        problem = shown + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
                  std::to_string(geteuid());
    else if (writes && S_ISREG(st.st_mode) && st.st_nlink > 1)
        err = EMLINK, problem = shown + " has " + std::to_string(st.st_nlink) + " hard links: it is also a file elsewhere";
    if (problem.empty() && (flags & O_TRUNC) != 0 && writes && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)
        err = errno, problem = shown + ": " + strerror(errno);
    if (problem.empty() && (flags & (O_NONBLOCK | O_PATH)) == 0) {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
            err = errno, problem = shown + ": " + strerror(errno);
    }
    if (!problem.empty()) {
        close(fd);
        return fail(err, why, problem);
    }
    return fd;
}

int root_open(const std::string &root, const std::string &name, int flags, mode_t mode, const RootRules &rules,
              std::string *why)
{
    RootRules r = rules;
    if (r.shown.empty())
        r.shown = root;
    int root_fd = root_open_root(root, r, why);
    if (root_fd < 0)
        return -1;
    int fd = root_openat(root_fd, name, flags, mode, r, why);
    int e = errno;
    close(root_fd);
    errno = e;
    return fd;
}

int root_open_folder(int root_fd, const std::string &name, std::string *last, bool make, mode_t dir_mode,
                     const RootRules &rules, std::string *why)
{
    std::vector<std::string> parts;
    if (!split(name, rules, &parts, why))
        return -1;
    if (parts.empty())
        return fail(EISDIR, why, shown_name(rules, parts, 0) + " names a folder, not a file in it");
    int dir = walk(root_fd, parts, parts.size() - 1, make, dir_mode, rules, why);
    if (dir < 0)
        return -1;
    *last = parts.back();
    // For fsync and reading, where the folder lets us: O_PATH serves the *at calls.
    int readable = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0)
        return dir;
    close(dir);
    return readable;
}

int root_make_folders(int root_fd, const std::string &name, mode_t dir_mode, const RootRules &rules,
                      std::string *why)
{
    std::vector<std::string> parts;
    if (!split(name, rules, &parts, why))
        return -1;
    int dir = walk(root_fd, parts, parts.size(), true, dir_mode, rules, why);
    if (dir < 0)
        return -1;
    close(dir);
    return 0;
}

int root_read(const std::string &root, const std::string &name, size_t limit, std::string *data,
              const RootRules &rules, std::string *why)
{
    RootRules r = rules;
    r.type = S_IFREG;
    int fd = root_open(root, name, O_RDONLY | O_NONBLOCK, 0, r, why);
    if (fd < 0)
        return -1;
    data->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            return fail(e, why, (r.shown.empty() ? root : r.shown) + "/" + name + ": " + strerror(e));
        }
        if (n == 0)
            break;
        if (data->size() + static_cast<size_t>(n) > limit) {
            close(fd);
            return fail(EFBIG, why,
                        (r.shown.empty() ? root : r.shown) + "/" + name + " holds more than " + std::to_string(limit) +
                            " bytes");
        }
        data->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return 0;
}

#ifdef DEVICE_ROOT_PREFIX
// The device root's rules: the board's names in messages, its serial lines as known links.
static const RootRules &device_rules()
{
    static const RootRules rules;
    return rules;
}

// path as DEVICE_PATH gives it ("./usr/data/version"), as a name under the root.
static std::string device_name(const char *path)
{
    std::string p(path);
    const std::string root = DEVICE_ROOT;
    if (p.compare(0, root.size(), root) == 0 && (p.size() == root.size() || p[root.size()] == '/'))
        p.erase(0, root.size());
    return p;
}

int device_open(const char *path, int flags, mode_t mode, std::string *why)
{
    std::string ignored;
    int root_fd = root_open_root(DEVICE_ROOT, device_rules(), why != nullptr ? why : &ignored);
    if (root_fd < 0)
        return -1;
    int fd = root_openat(root_fd, device_name(path), flags, mode, device_rules(), why != nullptr ? why : &ignored);
    int e = errno;
    close(root_fd);
    errno = e;
    return fd;
}

int device_open_folder(const char *path, std::string *last, std::string *why)
{
    std::string ignored;
    int root_fd = root_open_root(DEVICE_ROOT, device_rules(), why != nullptr ? why : &ignored);
    if (root_fd < 0)
        return -1;
    int fd = root_open_folder(root_fd, device_name(path), last, false, 0, device_rules(),
                              why != nullptr ? why : &ignored);
    int e = errno;
    close(root_fd);
    errno = e;
    return fd;
}
#endif
