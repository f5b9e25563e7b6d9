// Serial port access. Ports are used raw: the terminal driver's inter-byte timer (VTIME) is the
// only time limit inside a transfer, and select guards the wait for its first byte. Nothing
// here keeps state between calls; the descriptor belongs to the caller.

// The two precondition checks are part of the contract, so they stay in release builds.
#undef NDEBUG
#include <cassert>

#include "tty.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "device_paths.h"
#include "root_path.h"
#include "util.h"

namespace {

// Pairs a rate in plain bits per second with its termios constant. The constants are encoded flags
// on Linux, not the number itself, so a rate has to be looked up and cannot be cast.
struct rate_row {
    int rate;
    speed_t constant;
};

// Searched first row first.
const rate_row rate_table[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

const long first_byte_wait_s = 15;

// FD_SET with a descriptor outside 0..FD_SETSIZE-1 writes outside the set's memory, so safe_write
// and uart_read ask this before they build a set.
bool fits_fd_set(int fd)
{
    return fd >= 0 && fd < FD_SETSIZE;
}

// Monotonic time, so setting the wall clock during a wait neither stretches nor shortens a
// deadline. 3 s and 250000000 ns give 3250.
long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int uart_open(const char *pathname)
{
    assert(pathname != nullptr);
    // The device's own lines lie under its root (the host build's are links to pseudo-terminals,
    // known to the path rule); a line named absolutely there, as a test's, is the caller's own.
    const bool own = DEVICE_ROOT[0] != '\0' && pathname[0] == '/';
    std::string why;
    int fd = own ? open(pathname, O_RDWR | O_NOCTTY | O_CLOEXEC) : device_open(pathname, O_RDWR | O_NOCTTY, 0, &why);
    if (fd < 0) {
        if (!why.empty() && errno != ENOENT)
            fprintf(stderr, "refused: %s\n", printable_text(why.c_str()).c_str());
        fprintf(stderr, "uart open failed!\n");
        return -1;
    }
    return fd;
}

// All changes gather in a local copy of the port's settings, and the port sees them only at the
// first tcsetattr. If the second tcsetattr fails, the new line settings are already in force.
int uart_config(int fd, int speed, int flow_ctrl, int databits, int parity, int stopbits)
{
    termios options;
    if (tcgetattr(fd, &options) != 0) {
        fprintf(stderr, "tcgetattr failed!\n");
        return -1;
    }

    // CLOCAL ignores the modem status lines, so a port without a carrier signal still works; CREAD
    // switches the receiver on.
    options.c_cflag |= CLOCAL | CREAD;

    const rate_row *row = nullptr;
    for (const rate_row &r : rate_table) {
        if (r.rate == speed) {
            row = &r;
            break;
        }
    }
    // Only exact rates pass: 115201 is refused, not rounded to 115200.
    if (row == nullptr) {
        fprintf(stderr, "Unknown baudrate: %d.\n", speed);
        return -1;
    }
    cfsetispeed(&options, row->constant);
    cfsetospeed(&options, row->constant);

    switch (flow_ctrl) {
    case 'N':
    case 'n':
        options.c_cflag &= ~CRTSCTS;
        break;
    case 'H':
    case 'h':
        options.c_cflag |= CRTSCTS;
        break;
    default:
        fprintf(stderr, "Unknown c_cflag!\n");
        return -1;
    }

    // The size is a multi-bit field, so the old value must go first: on Linux CS5 is zero, and
    // ORing it over a leftover CS8 would leave 8 bits.
    options.c_cflag &= ~CSIZE;
    switch (databits) {
    case 5:
        options.c_cflag |= CS5;
        break;
    case 6:
        options.c_cflag |= CS6;
        break;
    case 7:
        options.c_cflag |= CS7;
        break;
    case 8:
        options.c_cflag |= CS8;
        break;
    default:
        fprintf(stderr, "Unknown bits!\n");
        return -1;
    }

    switch (parity) {
    case 'N':
    case 'n':
        options.c_cflag &= ~PARENB;
        options.c_iflag &= ~INPCK;
        break;
    case 'O':
    case 'o':
        options.c_cflag |= PARENB | PARODD;
        options.c_iflag |= INPCK | ISTRIP;
        break;
    case 'E':
    case 'e':
        options.c_cflag |= PARENB;
        options.c_cflag &= ~PARODD;
        options.c_iflag |= INPCK | ISTRIP;
        break;
    case 'S':
    case 's':
        // The CSTOPB cleared here does not last: the stop bit switch below sets or clears it
        // again.
        options.c_cflag &= ~(PARENB | CSTOPB);
        break;
    default:
        fprintf(stderr, "Unknown parity!\n");
        return -1;
    }

    switch (stopbits) {
    case 1:
        options.c_cflag &= ~CSTOPB;
        break;
    case 2:
        options.c_cflag |= CSTOPB;
        break;
    default:
        fprintf(stderr, "Unknown stop!\n");
        return -1;
    }

    // Raw mode; this also drops the ISTRIP that odd and even parity asked for.
    options.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    // With ICANON off, bytes arrive without waiting for a line end, and VMIN and VTIME take
    // effect.
    options.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE);
    // Without this, output processing could turn a 0x0A byte in binary data into CR LF.
    options.c_oflag &= ~OPOST;

    if (tcsetattr(fd, TCSANOW, &options) != 0) {
        fprintf(stderr, "tcsetattr fail.\n");
        return -1;
    }

    // A read returns after 2 s without a byte, with whatever has arrived (possibly nothing).
    options.c_cc[VTIME] = 20;
    // VTIME counts tenths of a second. With VMIN at 0, a read returns as soon as any byte is
    // there, so short reads are normal and safe_read loops.
    options.c_cc[VMIN] = 0;
    // Throws away bytes queued in either direction, including those received under the old
    // settings.
    tcflush(fd, TCIOFLUSH);
    if (tcsetattr(fd, TCSANOW, &options) != 0) {
        fprintf(stderr, "tcsetattr fail.\n");
        return -1;
    }
    return 0;
}

// Each read gets its own 2 s limit, so a slow but steady sender can take much longer overall. For
// len 512, reads of 300 and 212 bytes end the loop, with arrived going 300, then 512.
int safe_read(int fd, unsigned char *buf, int len, int *arrived)
{
    int got = 0;
    if (arrived != nullptr)
        *arrived = 0;
    while (got < len) {
        // A read that times out returns 0 without setting errno; clearing it keeps an older error
        // out of the log line below.
        errno = 0;
        ssize_t n = read(fd, buf + got, static_cast<size_t>(len - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fprintf(stderr, "read fail, error:%s.\n", strerror(errno));
            fprintf(stderr, "have read %d bytes data.\n", got);
            return -1;
        }
        got += static_cast<int>(n);
        if (arrived != nullptr)
            *arrived = got;
    }
    return len;
}

int safe_write(int fd, const unsigned char *data, int len)
{
    if (!fits_fd_set(fd)) {
        fprintf(stderr, "select fail.\n");
        return -1;
    }
    fd_set wset;
    FD_ZERO(&wset);
    FD_SET(fd, &wset);
    // A zero timeout makes select a poll: it reports whether the port is writable now and does not
    // wait.
    timeval zero = {0, 0};

    int done = 0;
    while (done < len) {
        int ready = select(fd + 1, nullptr, &wset, nullptr, &zero);
        if (ready < 0 && errno == EINTR) {
            // After a failed select the set's contents are unspecified, so it is rebuilt before
            // the next try.
            FD_ZERO(&wset);
            FD_SET(fd, &wset);
            zero = {0, 0};
            continue;
        }
        // This can also happen after a partial write, so -1 does not mean that nothing was sent.
        if (ready <= 0) {
            fprintf(stderr, "select fail.\n");
            return -1;
        }
        ssize_t n = write(fd, data + done, static_cast<size_t>(len - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "safe_write fail, errno:%s.\n", strerror(errno));
            return -1;
        }
        done += static_cast<int>(n);
    }

    int r;
    do {
        r = tcdrain(fd);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        fprintf(stderr, "tcdrain fail. errno:%s.\n", strerror(errno));
        return -1;
    }
    return len;
}

// The 15 s limit covers only the first byte; after that safe_read's 2 s limit applies. A len of 0
// still waits for a byte to be ready, then returns 0 and leaves that byte unread.
int uart_read(int fd, unsigned char *buf, int len, int *got)
{
    if (got != nullptr)
        *got = 0;
    if (!fits_fd_set(fd)) {
        fprintf(stderr, "select error!\n");
        return -1;
    }

    // An interrupted wait resumes with what is left of the 15 s, not a fresh 15 s.
    const long long deadline = now_ms() + first_byte_wait_s * 1000;
    int ready;
    for (;;) {
        // A negative timeout would make select fail, so a passed deadline becomes one last poll.
        // 14250 ms left becomes 14 s and 250000 us.
        long long left = deadline - now_ms();
        if (left < 0)
            left = 0;
        timeval tv;
        tv.tv_sec = static_cast<time_t>(left / 1000);
        tv.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
        // select overwrites the set, and on Linux the timeout too, so both are built anew on each
        // pass.
        fd_set rset;
        FD_ZERO(&rset);
        FD_SET(fd, &rset);
        ready = select(fd + 1, &rset, nullptr, nullptr, &tv);
        if (ready < 0 && errno == EINTR)
            continue;
        break;
    }
    if (ready < 0) {
        fprintf(stderr, "select error!\n");
        return -1;
    }
    if (ready == 0) {
        fprintf(stderr, "time over!\n");
        return -1;
    }

    int r = safe_read(fd, buf, len, got);
    if (r < 0)
        fprintf(stderr, "safe read failed!\n");
    return r;
}

int uart_close(int fd)
{
    // Descriptor 0 is a valid port when the process was started with standard input closed.
    assert(fd >= 0);
    close(fd);
    return 0;
}
