// A pseudo-terminal pair standing in for a serial line: the device side is the
// terminal the code under test opens by path, the master is the far end of the wire.
#pragma once

#include <string>

struct PtyPair {
    int master = -1;       // far end: what a host or a fan controller would write and read
    int slave = -1;        // device side, held open so the line survives the code's close/reopen
    std::string path;      // /dev/pts/N of the device side
};

// Opens a pair in raw mode (no echo, no line editing). Returns false on failure.
bool pty_open(PtyPair *p);
void pty_close(PtyPair *p);

// Writes all len bytes to fd, waiting at most timeout_ms in all. Returns bytes written.
size_t fd_write_all(int fd, const void *data, size_t len, int timeout_ms);
// Reads up to len bytes from fd until len have arrived or timeout_ms passed. Returns bytes read.
size_t fd_read_exact(int fd, void *buf, size_t len, int timeout_ms);
// Discards what is waiting on fd now.
void fd_drain(int fd);
