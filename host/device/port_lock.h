// One owner of a serial port at a time. The owner holds an exclusive flock on the port (on
// its inode, so every path to the same device meets the same lock) and, on a real serial
// device, TIOCEXCL, which keeps programs that never ask for a lock (terminal programs, modem
// probes) from opening it. Who holds a port is read back from /proc/locks; no lock file is
// written anywhere.
#pragma once

#include <string>

struct PortLock {
    int fd = -1;             // the port, open and configured for the link, owned by the holder
    std::string path;        // as given by the caller
    bool exclusive = false;  // TIOCEXCL set, cleared again on release
};

// Opens path for the link (host_port_open) and takes it for this process, waiting up to
// wait_ms for the port to appear and for its holder to let go (0: no waiting). Returns 0, or
// -1 with the reason in *err; *busy is set when the port exists but another process holds it,
// and the reason then names that process.
int port_acquire(const std::string &path, int wait_ms, PortLock *lock, std::string *err, bool *busy = nullptr);
// Clears TIOCEXCL, drops the lock and closes the port. Safe on a released lock.
void port_release(PortLock *lock);

// Who holds the lock on path: "pid N (COMMAND LINE)", the command line escaped as outside text,
// or "" when nobody does or it cannot be told.
std::string port_holder(const std::string &path);
