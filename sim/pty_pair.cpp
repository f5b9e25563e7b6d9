/*
 * Opens a pseudo-terminal pair in raw mode and moves bytes over file descriptors under a time
 * limit. The write and read loops fix one deadline at entry and ask ms_left before each poll, so
 * partial transfers don't extend the wait. Both return the bytes moved, and a count below len
 * means timeout or error.
 */
#include "pty_pair.h"

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

// The slave field must be negative on entry, because an early failure calls pty_close before slave
// is assigned.
bool pty_open(PtyPair *p)
{
    p->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p->master < 0)
        return false;
    if (grantpt(p->master) != 0 || unlockpt(p->master) != 0) {
        pty_close(p);
        return false;
    }
    const char *name = ptsname(p->master);
    if (name == nullptr) {
        pty_close(p);
        return false;
    }
    p->path = name;
    p->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p->slave < 0) {
        pty_close(p);
        return false;
    }
    termios t;
    if (tcgetattr(p->slave, &t) == 0) {
        // Without raw mode the terminal layer would echo input and alter binary data, such as
        // turning byte 13 into 10.
        cfmakeraw(&t);
        tcsetattr(p->slave, TCSANOW, &t);
    }
    return true;
}

void pty_close(PtyPair *p)
{
    if (p->slave >= 0)
        close(p->slave);
    if (p->master >= 0)
        close(p->master);
    // Resetting both to -1 makes a second call do nothing.
    p->slave = p->master = -1;
}

static int ms_left(std::chrono::steady_clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Clamped at 0 because a negative timeout makes poll wait forever.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

size_t fd_write_all(int fd, const void *data, size_t len, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const unsigned char *d = static_cast<const unsigned char *>(data);
    size_t done = 0;
    while (done < len) {
        pollfd pfd{fd, POLLOUT, 0};
        int r = poll(&pfd, 1, ms_left(end));
        if (r <= 0)
            break;
        ssize_t n = write(fd, d + done, len - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
    }
    return done;
}

size_t fd_read_exact(int fd, void *buf, size_t len, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    unsigned char *b = static_cast<unsigned char *>(buf);
    size_t done = 0;
    while (done < len) {
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, ms_left(end));
        if (r <= 0)
            break;
        ssize_t n = read(fd, b + done, len - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
    }
    return done;
}

void fd_drain(int fd)
{
    unsigned char tmp[4096];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        // The zero timeout discards only what is already waiting, without blocking for more.
        if (poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLIN))
            return;
        if (read(fd, tmp, sizeof tmp) <= 0)
            return;
    }
}
