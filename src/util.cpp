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
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "device_paths.h"
#include "root_path.h"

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

// --- room ---

// What a file of size bytes takes of the host build's device storage: whole blocks of 4 KiB,
// at least one, as its inode and name take room too. 0 for no file (size -1).
static long long storage_cost(long long size)
{
    const long long block = 4096;
    return size < 0 ? 0 : std::max(block, (size + block - 1) / block * block);
}

#ifdef DEVICE_ROOT_PREFIX
static long long storage_size = -1;  // the device's storage in bytes, -1 when none is set
static long long storage_used = 0;   // what the device root holds of it; main thread

// The sum of storage_cost over what the folder open at fd holds (fd is closed); at the top of
// the root, dev, sys and proc are left out, as the board's are not storage.
static long long tree_cost(int fd, bool top)
{
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return 0;
    }
    long long sum = 0;
    while (dirent *e = readdir(d)) {
        const char *n = e->d_name;
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0)
            continue;
        if (top && (strcmp(n, "dev") == 0 || strcmp(n, "sys") == 0 || strcmp(n, "proc") == 0))
            continue;
        struct stat st;
        if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISDIR(st.st_mode)) {
            sum += storage_cost(st.st_size);
            continue;
        }
        sum += storage_cost(0);
        int sub = openat(dirfd(d), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0)
            sum += tree_cost(sub, false);
    }
    closedir(d);
    return sum;
}
#endif

void device_storage_init()
{
#ifdef DEVICE_ROOT_PREFIX
    storage_size = -1;
    storage_used = 0;
    // Beside the root, in the simulator's folder: read by the same path rule from there, bounded.
    std::string held, why;
    RootRules rules;
    rules.known_links.clear();
    if (root_read("..", std::string(DEVICE_STORAGE_LIMIT_PATH).substr(3), 31, &held, rules, &why) != 0) {
        if (errno != ENOENT)
            fprintf(stderr, "storage size not read: %s\n", printable_text(why.c_str()).c_str());
        return;
    }
    char text[32] = "";
    memcpy(text, held.data(), held.size());
    bool got = !held.empty();
    char *end = nullptr;
    errno = 0;
    long long size = got && text[0] >= '0' && text[0] <= '9' ? strtoll(text, &end, 10) : 0;
    if (errno != 0 || size <= 0 || (*end != '\0' && *end != '\n'))
        return;
    int root = device_open(DEVICE_ROOT, O_RDONLY | O_DIRECTORY);
    storage_used = root >= 0 ? tree_cost(root, true) : 0;
    storage_size = size;
#endif
}

// Whether a file of old_size bytes (-1: none) may become one of new_size in the host build's
// device storage: 0, or ENOSPC when the storage has no room for what it grows by.
static int storage_fits(long long old_size, long long new_size)
{
#ifdef DEVICE_ROOT_PREFIX
    long long grows = storage_cost(new_size) - storage_cost(old_size);
    if (storage_size >= 0 && grows > 0 && storage_used + grows > storage_size)
        return ENOSPC;
#else
    (void)old_size;
    (void)new_size;
#endif
    return 0;
}

// Counts a file of old_size bytes (-1: none) that became one of new_size (-1: none).
static void storage_change(long long old_size, long long new_size)
{
#ifdef DEVICE_ROOT_PREFIX
    storage_used += storage_cost(new_size) - storage_cost(old_size);
#else
    (void)old_size;
    (void)new_size;
#endif
}

// The free room on the file system that holds DATA_DIR and what a file of size bytes takes of
// it there. Returns false when it cannot be told.
static bool data_room(long long *free_bytes, long long *block, bool *counted)
{
#ifdef DEVICE_ROOT_PREFIX
    if (storage_size >= 0) {
        *free_bytes = storage_size - storage_used;
        *block = 4096;
        *counted = true;
        return true;
    }
#endif
    struct statvfs vfs;
    if (statvfs(DATA_DIR, &vfs) != 0)
        return false;
    *free_bytes = static_cast<long long>(vfs.f_bavail) * static_cast<long long>(vfs.f_frsize);
    *block = vfs.f_frsize > 0 ? static_cast<long long>(vfs.f_frsize) : 4096;
    *counted = false;
    return true;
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
// must keep its size, so nothing under /dev is truncated. A regular file reached this way (a
// link's target) has its data synced, and outside the device trees it counts against the
// host build's storage.
static int save_in_place(const char *path, const unsigned char *data, int len)
{
    const long long deadline = now_ms() + in_place_deadline_ms;
    std::vector<std::string> c = lexical_components(path);
    bool keep_length = !c.empty() && c[0] == "dev";
    bool counted = !device_tree_path(path);
    struct stat st;
    long long old_size = -1;
    if (stat(path, &st) == 0) {
        if (S_ISREG(st.st_mode))
            old_size = st.st_size;
        else
            counted = false;
    }
    int err = counted ? storage_fits(old_size, len) : 0;
    if (err != 0) {
        log_errno(err);
        return -1;
    }
    int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (keep_length ? 0 : O_TRUNC);
    std::string why;
    int fd = device_open(path, flags, 0666, &why);
    if (fd < 0) {
        int e = errno;
        if (!why.empty())
            fprintf(stderr, "not stored: %s\n", printable_text(why.c_str()).c_str());
        log_errno(e);
        return -1;
    }
    err = write_until(fd, data, len, deadline);
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (isatty(fd)) {
        if (err == 0)
            err = drain_until(fd, deadline);
        if (err != 0)
            tcflush(fd, TCOFLUSH);
    }
    if (regular) {
        if (fdatasync(fd) != 0 && err == 0)
            err = errno;
        if (counted)
            storage_change(old_size, st.st_size);
    }
    if (close(fd) != 0 && err == 0 && regular)
        err = errno;
    if (err != 0) {
        log_errno(err);
        return -1;
    }
    return 0;
}

// Makes a rename in the folder open at fd last: syncs the folder. Returns 0 or an errno value; a
// file system that cannot sync a folder (EINVAL) keeps its names another way.
static int sync_folder(int fd)
{
    return fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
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
    std::string target(path);
    size_t slash = target.rfind('/');
    if (!device_tree_path(path) && (target.size() == slash + 1 || target.empty())) {
        // "" or "folder/": no file name to store under, as opening it would say.
        log_errno(target.empty() ? ENOENT : EISDIR);
        return -1;
    }
    // Everything below happens in the folder as it was found and checked, by its descriptor.
    std::string name, why;
    int dir = target.empty() ? -1 : device_open_folder(path, &name, &why);
    if (dir < 0 && !target.empty()) {
        int e = errno;
        if (!why.empty())
            fprintf(stderr, "not stored: %s\n", printable_text(why.c_str()).c_str());
        log_errno(e);
        return -1;
    }
    struct stat st;
    bool exists = fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) {
        log_errno(errno);
        close(dir);
        return -1;
    }
    if (device_tree_path(path) || (exists && !S_ISREG(st.st_mode))) {
        close(dir);
        return save_in_place(path, data, len);
    }

    // A temporary that a power cut left under this name goes first.
    std::string tmp = upload_temp_path(name.c_str());
    struct stat left;
    bool had_left = fstatat(dir, tmp.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0;
    if (unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT) {
        log_errno(errno);
        close(dir);
        return -1;
    }
    if (had_left)
        storage_change(left.st_size, -1);
    // The new bytes need their room while the old file still holds its own.
    int err = storage_fits(-1, len);
    if (err != 0) {
        log_errno(err);
        close(dir);
        return -1;
    }
    int fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        log_errno(errno);
        close(dir);
        return -1;
    }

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
    if (err == 0 && renameat(dir, tmp.c_str(), dir, name.c_str()) != 0)
        err = errno;
    if (err != 0) {
        unlinkat(dir, tmp.c_str(), 0);
        log_errno(err);
        close(dir);
        return -1;
    }
    // The old file's blocks come free, unless another name still holds them.
    storage_change(exists && st.st_nlink == 1 ? st.st_size : -1, len);
    err = sync_folder(dir);
    close(dir);
    if (err != 0) {
        log_errno(err);
        return -1;
    }
    return 0;
}

// --- where an upload lands ---

// An upload's target as the kernel opens it.
struct upload_target {
    std::string path;      // the folder's real path, "/" and the last component
    std::string folder;    // the folder's real path (the target's own when it names a folder)
    std::string name;      // the last component, "" when the target is the folder
    bool exists = false;   // path names something (links followed), described by st
    struct stat st = {};
    struct stat folder_st = {};
};

// Resolves path as opening it would: its folder with realpath, then a last component that is a
// link followed to its target, so that a link to nothing leads to the name it would create.
// Returns 0, or an errno value (ENOENT for a folder that does not exist).
static int resolve_target(const std::string &path, upload_target *t)
{
    if (path.empty())
        return ENOENT;
    std::string p = path;
    for (int links = 0;;) {
        size_t slash = p.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
        std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
        if (name == "." || name == "..") {
            dir = p;
            name.clear();
        }
        char *real = realpath(dir.c_str(), nullptr);
        if (real == nullptr)
            return errno;
        t->folder = real;
        free(real);
        t->name = name;
        t->path = name.empty() ? t->folder : (t->folder == "/" ? "" : t->folder) + "/" + name;
        struct stat link;
        if (name.empty() || lstat(t->path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
            break;
        if (++links > 40)
            return ELOOP;
        char to[PATH_MAX];
        ssize_t len = readlink(t->path.c_str(), to, sizeof to);
        if (len < 0)
            return errno;
        if (size_t(len) >= sizeof to)
            return ENAMETOOLONG;
        p = to[0] == '/' ? std::string(to, size_t(len)) : t->folder + "/" + std::string(to, size_t(len));
    }
    t->exists = stat(t->path.c_str(), &t->st) == 0;
    return stat(t->folder.c_str(), &t->folder_st) == 0 ? 0 : errno;
}

// The kernel's own file systems: each file there is a control of the kernel or of a driver.
static const struct {
    uint32_t magic;  // statfs f_type
    const char *name;
} kernel_fs_types[] = {
    {0x62656572, "sysfs"},      {0x9fa0, "procfs"},      {0x62656570, "configfs"},
    {0x64626720, "debugfs"},    {0x74726163, "tracefs"}, {0x73636673, "securityfs"},
    {0x0027e0eb, "cgroup"},     {0x63677270, "cgroup2"}, {0xcafe4a11, "bpf"},
    {0x6165676c, "pstore"},     {0xde5e81e4, "efivarfs"}, {0x42494e4d, "binfmt_misc"},
};
static const uint32_t tmpfs_magic = 0x01021994, ramfs_magic = 0x858458f6;

// The type the kernel's mount table gives the file system numbered dev, "" when none.
static std::string mount_type(dev_t dev)
{
    FILE *f = fopen(KERNEL_MOUNTS_PATH, "re");
    if (f == nullptr)
        return "";
    std::string type;
    char *line = nullptr;
    size_t cap = 0;
    while (type.empty() && getline(&line, &cap, f) > 0) {
        unsigned maj = 0, min = 0;
        const char *fields = strstr(line, " - ");
        char name[64];
        if (sscanf(line, "%*u %*u %u:%u", &maj, &min) == 2 && makedev(maj, min) == dev && fields != nullptr &&
            sscanf(fields + 3, "%63s", name) == 1)
            type = name;
    }
    free(line);
    fclose(f);
    return type;
}

// The kernel file system that path (on the file system numbered dev) lies on, "" for another.
static std::string kernel_fs(const std::string &path, dev_t dev)
{
    struct statfs fs;
    if (statfs(path.c_str(), &fs) != 0)
        return "";
    uint32_t magic = static_cast<uint32_t>(fs.f_type);
    for (const auto &k : kernel_fs_types)
        if (k.magic == magic)
            return k.name;
    // devtmpfs calls itself tmpfs (or ramfs): only the mount table tells the two apart.
    if ((magic == tmpfs_magic || magic == ramfs_magic) && mount_type(dev) == "devtmpfs")
        return "devtmpfs";
    return "";
}

#ifdef DEVICE_ROOT_PREFIX
// The root's trees that stand for the board's kernel file systems, the usual mount points of
// the others first.
static const struct {
    const char *tree;
    const char *type;
} root_kernel_trees[] = {
    {"sys/kernel/config", "configfs"},      {"sys/kernel/debug", "debugfs"},   {"sys/kernel/tracing", "tracefs"},
    {"sys/kernel/security", "securityfs"}, {"sys/fs/bpf", "bpf"},             {"sys/fs/pstore", "pstore"},
    {"sys/firmware/efi/efivars", "efivarfs"}, {"proc/sys/fs/binfmt_misc", "binfmt_misc"},
    {"dev", "devtmpfs"},                    {"sys", "sysfs"},                  {"proc", "procfs"},
};

// Why an upload may not reach the path rel inside the root, a tree of the board's kernel: "is
// on the kernel's sysfs", "is a device node" for a file under dev/ (node: rel names something
// other than a folder); "" outside those trees.
static std::string root_tree_refusal(const std::string &rel, bool node)
{
    for (const auto &k : root_kernel_trees) {
        size_t n = strlen(k.tree);
        if (rel.compare(0, n, k.tree) != 0 || (rel.size() != n && rel[n] != '/'))
            continue;
        if (node && strcmp(k.type, "devtmpfs") == 0)
            return "is a device node";
        return std::string("is on the kernel's ") + k.type;
    }
    return "";
}

// root_tree_refusal for the real path of a target, "" when it is outside the root.
static std::string root_tree_refusal(const upload_target &t)
{
    char *real = realpath(DEVICE_ROOT, nullptr);
    if (real == nullptr)
        return "";
    std::string root = real;
    free(real);
    if (root != "/")
        root += "/";
    if (t.path.compare(0, root.size(), root) != 0)
        return "";
    return root_tree_refusal(t.path.substr(root.size()), t.exists && !S_ISDIR(t.st.st_mode));
}
#endif

// Why an upload may not reach t, the kernel's: "is a device node", "is on the kernel's sysfs",
// ...; "" when it is none of these.
static std::string kernel_refusal(const upload_target &t)
{
    if (t.exists && (S_ISCHR(t.st.st_mode) || S_ISBLK(t.st.st_mode)))
        return "is a device node";
#ifdef DEVICE_ROOT_PREFIX
    std::string tree = root_tree_refusal(t);
    if (!tree.empty())
        return tree;
#endif
    std::string type = t.exists ? kernel_fs(t.path, t.st.st_dev) : kernel_fs(t.folder, t.folder_st.st_dev);
    return type.empty() ? "" : "is on the kernel's " + type;
}

static bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether t is one of the watcher's files or lies in one of its folders, compared as the
// kernel resolves both: by device and inode where they exist, by resolved path where not.
static bool watcher_file(const upload_target &t)
{
    std::vector<struct stat> above;  // t's folder and every folder above it
    for (std::string f = t.folder;;) {
        struct stat st;
        if (stat(f.c_str(), &st) == 0)
            above.push_back(st);
        size_t slash = f.rfind('/');
        if (f == "/" || slash == std::string::npos)
            break;
        f = slash == 0 ? "/" : f.substr(0, slash);
    }
    static const char *const files[] = {WATCHER_FILES};
    for (const char *w : files) {
        struct stat st;
        if (stat(w, &st) == 0) {
            if (t.exists && same_file(st, t.st))
                return true;
            if (S_ISDIR(st.st_mode))
                for (const struct stat &a : above)
                    if (same_file(a, st))
                        return true;
            continue;
        }
        // Not there (yet): no upload may make it.
        upload_target wt;
        if (resolve_target(w, &wt) == 0 &&
            (t.path == wt.path || t.path.compare(0, wt.path.size() + 1, wt.path + "/") == 0))
            return true;
    }
    const std::string run = WATCHER_RUN_PREFIX;
    const size_t slash = run.rfind('/');
    struct stat st;
    return stat(run.substr(0, slash).c_str(), &st) == 0 && same_file(st, t.folder_st) &&
           t.name.compare(0, run.size() - slash - 1, run, slash + 1, std::string::npos) == 0;
}

// Whether storing len bytes at t (path as save_small_file takes it) leaves UPLOAD_RESERVE_BYTES
// free on the file system that holds DATA_DIR. Only what ends up a regular file there counts,
// by what it adds: its blocks, less those of the file it replaces.
static bool leaves_reserve(const std::string &path, const upload_target &t, int len)
{
    struct stat data;
    if (t.name.empty() || (t.exists && !S_ISREG(t.st.st_mode)) || stat(DATA_DIR, &data) != 0 ||
        (t.exists ? t.st.st_dev : t.folder_st.st_dev) != data.st_dev)
        return true;
    long long free_bytes = 0, block = 0;
    bool counted = false;
    if (!data_room(&free_bytes, &block, &counted))
        return true;
    auto takes = [&](long long size) { return counted ? storage_cost(size) : (size + block - 1) / block * block; };
    // Renamed over, the old file's blocks come free unless another name holds them; written in
    // place (through a link), it is cut to the new length.
    struct stat own;
    bool renamed_over = lstat(path.c_str(), &own) == 0 && S_ISREG(own.st_mode);
    bool frees = t.exists && (!renamed_over || t.st.st_nlink == 1);
    long long adds = takes(len) - (frees ? takes(t.st.st_size) : 0);
    return adds <= 0 || free_bytes - adds >= UPLOAD_RESERVE_BYTES;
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
    if (path.empty())
        return save_small_file(path.c_str(), data, len);
    // One write to a control of the kernel can cut the host link for good (a USB controller's
    // soft_connect, a driver's unbind), restart the machine (sysrq-trigger) or overwrite the
    // device's own storage (its block devices): none is the host's to reach.
    std::string why;
#ifdef DEVICE_ROOT_PREFIX
    // The board's trees hold more than the root's: a name there is refused whether it exists here.
    std::string rel;
    for (const std::string &c : lexical_components(path))
        rel += (rel.empty() ? "" : "/") + c;
    struct stat own;
    why = root_tree_refusal(rel, lstat(path.c_str(), &own) == 0 && !S_ISDIR(own.st_mode));
#endif
    upload_target t;
    if (why.empty()) {
        err = resolve_target(path, &t);
        if (err != 0) {
            log_errno(err);
            return -1;
        }
        why = kernel_refusal(t);
    }
    if (why.empty() && watcher_file(t))
        why = "is one of the watcher's files";
    if (why.empty() && !leaves_reserve(path, t, len)) {
        char text[96];
        const std::string data_dir = std::string(DATA_DIR).substr(sizeof DEVICE_ROOT - 1);  // as the board names it
        snprintf(text, sizeof text, "would leave less than %d KiB free on %s", UPLOAD_RESERVE_BYTES / 1024,
                 data_dir.c_str());
        why = text;
    }
    if (!why.empty()) {
        fprintf(stderr, "upload refused: %s %s\n", printable_text(name).c_str(), why.c_str());
        return -1;
    }
#ifdef DEVICE_ROOT_PREFIX
    // Nothing outside the root: every folder on the way the device's own, writable by no one
    // else, and the name itself no link (the serial lines are refused above).
    {
        std::string last;
        int dir = device_open_folder(path.c_str(), &last, &why);
        struct stat lst;
        if (dir >= 0 && fstatat(dir, last.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode))
            why = (why.empty() ? "" : why) + path.substr(sizeof DEVICE_ROOT - 1) + " is a symbolic link";
        else if (dir < 0 && errno == ENOENT)
            why.clear();  // as the store says
        else if (dir >= 0)
            why.clear();
        if (dir >= 0)
            close(dir);
        if (!why.empty()) {
            fprintf(stderr, "upload refused: %s: %s\n", printable_text(name).c_str(), printable_text(why.c_str()).c_str());
            return -1;
        }
    }
#endif
    return save_small_file(path.c_str(), data, len);
}

// --- background programs ---

int background_start(background_job *job, const char *cmd)
{
    if (job->watch >= 0) {
        char sink[256];
        while (read(job->watch, sink, sizeof sink) > 0) {
        }
        pollfd p = {job->watch, POLLIN, 0};
        if (poll(&p, 1, 0) == 0 || !(p.revents & (POLLHUP | POLLERR | POLLNVAL)))
            return 0;
        close(job->watch);
        job->watch = -1;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        fprintf(stderr, "not started: %s: %s\n", cmd, strerror(errno));
        return -1;
    }
    // Only the shell and what it starts may hold the write end: the read end stays ours alone.
    if (fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0 || fcntl(ends[1], F_SETFD, 0) != 0) {
        fprintf(stderr, "not started: %s: %s\n", cmd, strerror(errno));
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    int rc = system(cmd);
    (void)rc;
    close(ends[1]);
    job->watch = ends[0];
    return 1;
}
