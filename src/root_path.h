// Names under a root folder, opened so that nothing outside the root is reached: the device root
// of the host build, the simulator's folder, a device root whose screen is read.
//
// A name is taken component by component from a descriptor of the root, each folder held open
// while the next is opened beneath it (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where
// the kernel has it, openat with O_NOFOLLOW where it does not, ENOSYS as under qemu-mipsel), so a
// folder swapped for a link after it was checked is never followed. No component may be a
// symbolic link but the root's own known links (the last component only: the serial lines,
// which must lead to a character device), ".." is refused, and every folder on the way, the root
// included, must belong to the running user or the superuser and be writable by no group or
// others (a sticky one only where the rules allow it). What is opened for writing is refused when
// it is a regular file with more than one name (a hard link to a file elsewhere), and O_TRUNC cuts
// it only after that check. Nothing is waited on: the last component is opened without blocking
// (a fifo without a writer, a terminal without carrier), and the caller's blocking mode is set
// again afterwards.
//
// Failures return -1 with errno set and one line in *why that names the offending component as
// rules.shown + "/" + the components up to it ("/usr/data is writable by group or others (mode
// 0777)"). The line holds names as given: escape it before printing.
#pragma once

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

struct RootRules {
    std::string shown;  // the root as messages name it: "" names the root "/" and a file "/usr/data"
    // Names under the root (no leading "/") whose last component may be a symbolic link, followed
    // to a character device.
    std::vector<std::string> known_links = {"dev/ttyGS0", "dev/ttyS1"};
    bool sticky_ok = false;  // a group- or world-writable folder passes when sticky (as /tmp)
    mode_t type = 0;         // what the opened name must be (S_IFREG, S_IFIFO, S_IFDIR), 0 anything
    bool own_file = false;   // the opened name itself must belong to the running user
};

// The root folder at path (links in path followed: it is the caller's), opened as O_PATH and
// checked as a folder on the way. Returns a descriptor, or -1 with errno and *why.
int root_open_root(const std::string &path, const RootRules &rules, std::string *why);

// Opens name under the root open at root_fd, as openat(2) would with flags and mode (O_CLOEXEC
// always). An empty name, "/" or "." is the root itself. Returns a descriptor, or -1.
int root_openat(int root_fd, const std::string &name, int flags, mode_t mode, const RootRules &rules,
                std::string *why);
// The same from the root's path.
int root_open(const std::string &root, const std::string &name, int flags, mode_t mode, const RootRules &rules,
              std::string *why);

// The folder that holds name's last component, opened for reading where it can be (O_PATH where
// not) and checked like every folder on the way, with that component in *last; with make, the
// missing folders are made on the way (dir_mode). For the *at calls that work inside it.
// Returns a descriptor, or -1. A name with no last component (the root) is EISDIR.
int root_open_folder(int root_fd, const std::string &name, std::string *last, bool make, mode_t dir_mode,
                     const RootRules &rules, std::string *why);

// Folder name under the root, made with its missing parents (dir_mode), each checked. Returns 0 or -1.
int root_make_folders(int root_fd, const std::string &name, mode_t dir_mode, const RootRules &rules,
                      std::string *why);

// Reads at most limit bytes of the regular file name under root (a larger one is EFBIG, "... holds
// more than N bytes"). Returns 0 or -1.
int root_read(const std::string &root, const std::string &name, size_t limit, std::string *data,
              const RootRules &rules, std::string *why);

// For the tests: take the component-by-component walk even where openat2 exists; and a function
// called with each folder's shown name once it is open, before the next component is opened.
void root_path_force_walk(bool on);
void root_path_step_hook(void (*hook)(const std::string &shown));
// Whether the last walk was done with openat2.
bool root_path_used_openat2();

// The application's device paths (DEVICE_PATH(...)): the host build opens them under the device
// root, the working directory, by the rules above; the board opens them as they are.
#ifdef DEVICE_ROOT_PREFIX
int device_open(const char *path, int flags, mode_t mode = 0, std::string *why = nullptr);
// The folder that holds path, as root_open_folder gives it, under the device root.
int device_open_folder(const char *path, std::string *last, std::string *why = nullptr);
#else
inline int device_open(const char *path, int flags, mode_t mode = 0, std::string * = nullptr)
{
    return ::open(path, flags | O_CLOEXEC, mode);
}
inline int device_open_folder(const char *path, std::string *last, std::string * = nullptr)
{
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    *last = slash == std::string::npos ? p : p.substr(slash + 1);
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}
#endif
