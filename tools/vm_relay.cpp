// vm_relay: runs inside the emulated board and joins two byte streams, the host side of the USB
// gadget link (/dev/ttyACM0, made by cdc-acm when the gadget is bound) and a virtio serial port
// whose other end is a pseudo-terminal on the PC. With it, a host program on the PC opens that
// pseudo-terminal and speaks to the device exactly as it would to a device on a USB cable.
//
// The ACM port comes and goes with the gadget (unplug, replug, a restarting device): while it
// is gone, bytes from the PC are dropped, as a cable that is pulled drops them, and the relay
// waits for the port to come back. Bytes are dropped only when the port is really absent at the
// moment they arrive: the relay tries to open it first, so that nothing the PC writes once the
// port is back is lost. Its state ("up" or "down") is in STATE_FILE, for a runner that must not
// write before the link is whole. Built static, so that the image needs no C library for it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

static const char *acm_path;   // host side of the gadget link
static const char *port_path;  // virtio port towards the PC
static const char *state_path; // "up" or "down", replaced as a whole on each change

static void note(const char *what)
{
    fprintf(stderr, "vm_relay: %s: %s\n", what, strerror(errno));
}

static void set_state(bool up)
{
    fprintf(stderr, "vm_relay: %s %s\n", acm_path, up ? "up" : "gone");
    if (state_path == nullptr)
        return;
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.new", state_path);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const char *text = up ? "up\n" : "down\n";
    bool ok = write(fd, text, strlen(text)) == ssize_t(strlen(text));
    close(fd);
    if (ok)
        rename(tmp, state_path);
}

// Raw mode before anything is read or written: a tty left cooked would echo the device's
// replies back to it. A port whose mode cannot be set is not used.
static int open_acm()
{
    int fd = open(acm_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct termios t;
    if (tcgetattr(fd, &t) != 0) {
        close(fd);
        return -1;
    }
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        close(fd);
        return -1;
    }
    // Whatever the cooked tty took in before that is not the device's.
    tcflush(fd, TCIFLUSH);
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
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: vm_relay ACM_TTY VIRTIO_PORT [STATE_FILE]\n");
        return 2;
    }
    acm_path = argv[1];
    port_path = argv[2];
    state_path = argc == 4 ? argv[3] : nullptr;
    // Non-blocking: a write to the port blocks for as long as nobody has the PC side open, and
    // a reply nobody waits for is better dropped than handed to the next program that opens it.
    int port = open(port_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (port < 0) {
        note(port_path);
        return 1;
    }
    int acm = -1;
    static char buf[65536];
    set_state(false);
    auto close_acm = [&] {
        close(acm);
        acm = -1;
        set_state(false);
    };
    auto try_open = [&] {
        if (acm >= 0)
            return;
        acm = open_acm();
        if (acm >= 0)
            set_state(true);
    };
    for (;;) {
        try_open();
        // While the port is away it is looked for every 50 ms.
        struct pollfd p[2] = {{port, POLLIN, 0}, {acm, POLLIN, 0}};
        int n = poll(p, acm >= 0 ? 2 : 1, acm >= 0 ? -1 : 50);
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
            if (got <= 0) {
                usleep(100 * 1000);
            } else {
                // The port may have come back since it was last looked for.
                try_open();
                if (acm >= 0 && !write_all(acm, buf, got, -1))
                    close_acm();
            }
        }
        if (acm >= 0 && p[1].revents) {
            ssize_t got = read(acm, buf, sizeof buf);
            if (got > 0) {
                if (!write_all(port, buf, got, 2000))
                    fprintf(stderr, "vm_relay: nobody reads %s, %zd bytes dropped\n", port_path, got);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                close_acm();
            }
        }
    }
}
