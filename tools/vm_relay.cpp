// vm_relay: runs inside the emulated board and joins two byte streams, the host side of the USB
// gadget link (/dev/ttyACM0, made by cdc-acm when the gadget is bound) and a virtio serial port
// whose other end is a pseudo-terminal on the PC. With it, a host program on the PC opens that
// pseudo-terminal and speaks to the device exactly as it would to a device on a USB cable.
//
// The ACM port comes and goes with the gadget (unplug, replug, a restarting device): while it
// is gone, bytes from the PC are dropped, as a cable that is pulled drops them, and the relay
// waits for the port to come back. Built static, so that the image needs no C library for it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

static const char *acm_path;   // host side of the gadget link
static const char *port_path;  // virtio port towards the PC

static void note(const char *what)
{
    fprintf(stderr, "vm_relay: %s: %s\n", what, strerror(errno));
}

// Raw mode: a tty left cooked would echo the device's replies back to it.
static int open_acm()
{
    int fd = open(acm_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        t.c_cflag |= CLOCAL | CREAD;
        tcsetattr(fd, TCSANOW, &t);
    }
    tcflush(fd, TCIOFLUSH);
    return fd;
}

// Writes all of buf. On a non-blocking descriptor, waits up to wait_ms for room each time it
// is full. Returns false when the descriptor failed or stayed full.
static bool write_all(int fd, const char *buf, ssize_t len, int wait_ms)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, wait_ms) <= 0)
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        buf += n;
        len -= n;
    }
    return true;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: vm_relay ACM_TTY VIRTIO_PORT\n");
        return 2;
    }
    acm_path = argv[1];
    port_path = argv[2];
    // Non-blocking: a write to the port blocks for as long as nobody has the PC side open, and
    // a reply nobody waits for is better dropped than handed to the next program that opens it.
    int port = open(port_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (port < 0) {
        note(port_path);
        return 1;
    }
    int acm = -1;
    static char buf[65536];
    bool acm_was_up = false;
    for (;;) {
        if (acm < 0) {
            acm = open_acm();
            if (acm >= 0 && !acm_was_up)
                fprintf(stderr, "vm_relay: %s up\n", acm_path);
            acm_was_up = acm >= 0;
        }
        struct pollfd p[2] = {{port, POLLIN, 0}, {acm, POLLIN, 0}};
        int n = poll(p, acm >= 0 ? 2 : 1, acm >= 0 ? -1 : 200);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            note("poll");
            return 1;
        }
        // The PC side not being open shows as a hang-up on the port: wait, do not spin.
        if ((p[0].revents & (POLLHUP | POLLERR)) && !(p[0].revents & POLLIN)) {
            usleep(100 * 1000);
        } else if (p[0].revents & POLLIN) {
            ssize_t got = read(port, buf, sizeof buf);
            if (got <= 0)
                usleep(100 * 1000);
            else if (acm >= 0 && !write_all(acm, buf, got, -1)) {
                close(acm);
                acm = -1;
            }
        }
        if (acm >= 0 && p[1].revents) {
            ssize_t got = read(acm, buf, sizeof buf);
            if (got > 0) {
                if (!write_all(port, buf, got, 2000))
                    fprintf(stderr, "vm_relay: nobody reads %s, %zd bytes dropped\n", port_path, got);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fprintf(stderr, "vm_relay: %s gone\n", acm_path);
                close(acm);
                acm = -1;
                acm_was_up = false;
            }
        }
    }
}
