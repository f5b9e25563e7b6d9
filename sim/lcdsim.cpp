// lcdsim: a simulated device. It lays out a device root, runs mainapp in it and offers the
// host link as a serial port of its own, relayed to the device's dev/ttyGS0, the way the
// board's USB serial function shows up as a tty on the host PC.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "device_root.h"
#include "pty_pair.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_signal(int)
{
    stop_requested = 1;
}

const char *const usage_text =
    "usage: lcdsim [--root DIR]\n"
    "\n"
    "Runs the device application in a simulated device whose root folder is DIR (default\n"
    "./lcdsim-root, made if missing and kept between runs). Prints the serial port path that\n"
    "host programs open to talk to the device; Ctrl-C stops it.\n";

[[noreturn]] void die(const std::string &what)
{
    fprintf(stderr, "lcdsim: %s\n", what.c_str());
    exit(1);
}

std::string self_dir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    std::string s(buf);
    return s.substr(0, s.rfind('/'));
}

pid_t start_mainapp(const std::string &exe, const std::string &root, const std::string &log)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (fd < 0 || in < 0 || chdir(root.c_str()) != 0)
            _exit(127);
        dup2(in, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        setpgid(0, 0);  // its own group, so Ctrl-C in our terminal reaches it only through us
        execl(exe.c_str(), exe.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// Moves what is waiting on from to to. Bytes the host side cannot take (nobody reading the
// port) are dropped, as a serial line drops them.
bool relay(int from, int to, bool drop_when_full)
{
    unsigned char buf[4096];
    ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0)
        return n < 0 && (errno == EAGAIN || errno == EINTR || errno == EIO);
    ssize_t off = 0;
    while (off < n) {
        ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
        if (w > 0) {
            off += w;
        } else if (w < 0 && errno == EAGAIN) {
            if (drop_when_full)
                return true;
            pollfd p{to, POLLOUT, 0};
            poll(&p, 1, 100);
            if (stop_requested)
                return false;
        } else if (w < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string root_dir = "lcdsim-root";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(usage_text, stdout);
            return 0;
        } else if (a == "--root" && i + 1 < argc) {
            root_dir = argv[++i];
        } else {
            fputs(usage_text, stderr);
            return 2;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    DeviceRoot root;
    std::string err;
    if (device_root_layout(root_dir, &root, &err) != 0)
        die(err);
    PtyPair host;
    if (!pty_open(&host))
        die(std::string("cannot open a pseudo-terminal: ") + strerror(errno));
    fcntl(host.master, F_SETFL, fcntl(host.master, F_GETFL) | O_NONBLOCK);
    fcntl(root.host_master, F_SETFL, fcntl(root.host_master, F_GETFL) | O_NONBLOCK);

    std::string port_link = root.dir + "/host-port";
    unlink(port_link.c_str());
    if (symlink(host.path.c_str(), port_link.c_str()) != 0)
        die("symlink " + port_link + ": " + strerror(errno));

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string log = root.dir + "/mainapp.log";
    pid_t app = start_mainapp(self_dir() + "/mainapp", root.dir, log);
    if (app < 0)
        die("cannot start mainapp");
    printf("lcdsim: device root %s\n", root.dir.c_str());
    printf("lcdsim: host port %s (also %s)\n", host.path.c_str(), port_link.c_str());
    printf("lcdsim: device log %s\n", log.c_str());

    int status = 0;
    while (!stop_requested) {
        pollfd p[2] = {{host.master, POLLIN, 0}, {root.host_master, POLLIN, 0}};
        int r = poll(p, 2, 200);
        if (r > 0) {
            if ((p[0].revents & POLLIN) && !relay(host.master, root.host_master, false))
                break;
            if ((p[1].revents & POLLIN) && !relay(root.host_master, host.master, true))
                break;
        }
        if (waitpid(app, &status, WNOHANG) == app) {
            app = -1;
            fprintf(stderr, "lcdsim: mainapp ended (status %d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            break;
        }
    }
    if (app > 0) {
        kill(app, SIGTERM);
        waitpid(app, &status, 0);
    }
    unlink(port_link.c_str());
    pty_close(&host);
    device_root_close(&root);
    return 0;
}
