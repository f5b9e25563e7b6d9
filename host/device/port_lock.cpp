/*
 * Takes a serial port for one process and tells who has it when that fails. Acquiring is a loop:
 * open the port, try a non-blocking flock, then on a terminal that is not a pseudo-terminal set
 * TIOCEXCL; a failure that may pass is retried until the deadline. When the port is held, the
 * holder is looked up in /proc/locks by device and inode, and its command line goes into the
 * reason. The PortLock filled on success carries the descriptor to the release, which undoes these
 * steps.
 */
#include "device/port_lock.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/outside_text.h"
#include "device/link.h"

static std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string port_holder(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "";
    // The kernel prints the filesystem's device numbers in hex and the inode in decimal, so device
    // 0:5 with inode 93 gives "00:05:93". This is st_dev, not the st_rdev of the terminal itself.
    char want[64];
    snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    std::stringstream locks(slurp("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        std::stringstream ls(line);
        std::vector<std::string> w;
        for (std::string t; ls >> t;)
            w.push_back(t);
        // "1: FLOCK ADVISORY WRITE PID MAJ:MIN:INO 0 EOF"; waiters carry a "->" and hold nothing.
        if (w.size() < 6 || w[1] != "FLOCK" || w[5] != want)
            continue;
        std::string cmd = slurp("/proc/" + w[4] + "/cmdline");
        // Arguments end in zero bytes: "cat\0-u\0" loses its last one here and becomes "cat -u"
        // below.
        while (!cmd.empty() && cmd.back() == '\0')
            cmd.pop_back();
        for (char &c : cmd)
            if (c == '\0')
                c = ' ';
        // Another user's command line: any bytes they chose.
        return "pid " + w[4] + (cmd.empty() ? "" : " (" + outside_text(cmd, 160) + ")");
    }
    return "";
}

// Unix98 pseudo-terminal slaves. Their other end is a program that keeps the slave open, so a
// TIOCEXCL left behind by a process that was killed would lock everyone else out until that
// program restarts; nothing probes them uninvited, so the flock alone guards them.
static bool is_pseudo_terminal(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

// Errors that may pass by themselves, as when a device is unplugged or held; others, such as
// EACCES, end the wait at once.
static bool worth_waiting(int e)
{
    return e == ENOENT || e == ENXIO || e == ENODEV || e == EIO || e == EBUSY || e == EAGAIN;
}

int port_acquire(const std::string &path, int wait_ms, PortLock *lock, std::string *err, bool *busy)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        // Reset on each round, so the caller learns the state at the last attempt.
        if (busy)
            *busy = false;
        std::string why;
        int fd = host_port_open(path, &why);
        int e = errno;
        bool held = false;
        if (fd >= 0) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                lock->fd = fd;
                lock->path = path;
                lock->exclusive = !is_pseudo_terminal(fd) && ioctl(fd, TIOCEXCL) == 0;
                return 0;
            }
            // Saved before close, which may change errno.
            e = errno;
            close(fd);
            held = e == EWOULDBLOCK;
            if (!held) {
                *err = outside_text(path) + ": cannot lock: " + strerror(e);
                return -1;
            }
        } else {
            held = e == EBUSY;  // TIOCEXCL of another owner
        }
        if (held) {
            if (busy)
                *busy = true;
            std::string who = port_holder(path);
            why = outside_text(path) + ": in use by " + (who.empty() ? "another program" : who);
        }
        if (!held && !worth_waiting(e)) {
            *err = why;
            return -1;
        }
        // Tested after an attempt, so a wait of 0 still tries once.
        if (std::chrono::steady_clock::now() >= end) {
            *err = why;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void port_release(PortLock *lock)
{
    if (lock->fd < 0)
        return;
    // The flag belongs to the terminal, not to the descriptor, so it is cleared while the port is
    // still open.
    if (lock->exclusive)
        ioctl(lock->fd, TIOCNXCL);
    flock(lock->fd, LOCK_UN);
    close(lock->fd);
    lock->fd = -1;
    lock->exclusive = false;
}
