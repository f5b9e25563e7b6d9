// lcdsim: a simulated device. It lays out a device root, runs mainapp in it and offers the
// host link as a serial port of its own, relayed to the device's dev/ttyGS0, the way the
// board's USB serial function shows up as a tty on the host PC. Around the application it
// plays the board: the reboot and halt stand-ins restart or stop mainapp, the fan controller
// sends the bytes it is given, the USB controller's state is a file it sets.
//
// Everything lives in one folder DIR: the device root DIR/root, the only tree the application
// sees, and beside it the simulator's own files, out of reach of what a host uploads. A running
// simulator owns DIR/lcdsim.pid and reads commands from the fifo DIR/lcdsim.ctl; the
// subcommands of a second lcdsim write to that fifo or read the files.
//
// The device log is a file that mainapp's stdout and stderr append to, as on the board. A host
// decides how much it holds (a stream of garbage is a log line per frame), so while mainapp runs
// a thread of ours looks at its size every log_check_ms and, past the limit, copies it to
// DIR/mainapp.log.old and cuts it to nothing in place. mainapp keeps its descriptor and appends
// at the start of the emptied file; each of the two files holds at most the limit and what
// mainapp writes between two looks. The stand-ins' record of calls is bounded the same way, by
// the loop that reads it: past calls_limit it is moved to DIR/calls.log.old.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <dirent.h>
#include <unistd.h>
#include <vector>

#include "base/outside_text.h"
#include "device_root.h"
#include "root_path.h"
#include "live_view.h"
#include "pty_pair.h"
#include "pictures/screenshot.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

constexpr long long default_log_limit = 4 << 20;  // bytes of device log before it is rotated
constexpr int log_check_ms = 50;                  // how often its size is looked at
constexpr long long calls_limit = 256 << 10;      // bytes of the record of calls before it is moved aside
constexpr long long default_storage = 64LL << 20; // the device's storage: a board's data partition

void on_signal(int)
{
    stop_requested = 1;
}

const char *const usage_text =
    "usage: lcdsim [--root DIR] [--mainapp COMMAND] [--http [ADDR:]PORT] [--log-limit BYTES]\n"
    "              [--storage SIZE] [--serial S] [COMMAND [ARGS]]\n"
    "       lcdsim --help | --version\n"
    "\n"
    "A simulated display device. Without a command it runs the device application in the\n"
    "folder DIR (default ./lcdsim-root, made if missing and kept between runs) and prints the\n"
    "serial port that host programs open to talk to it (also DIR/host-port). Ctrl-C stops it.\n"
    "The device's own files are in DIR/root (uploads land there); beside it DIR/mainapp.log is\n"
    "the device log (the previous start's in DIR/mainapp.prev.log), DIR/stand-ins/ the board's\n"
    "reboot, halt, cp and video test programs and DIR/calls.log their record of calls (past 256 KiB\n"
    "moved to DIR/calls.log.old, replacing the one there). DIR, DIR/root and DIR/stand-ins must be\n"
    "folders of the user who runs lcdsim that no one else can write to (the last two not links),\n"
    "and every folder above DIR this user's or root's, writable by no one else unless sticky (as\n"
    "/tmp): lcdsim refuses to start otherwise.\n"
    "\n"
    "commands, from a second shell while it runs:\n"
    "  fan BYTE             the fan controller sends BYTE (e.g. 0x3A: group 3, position 10)\n"
    "  usb STATE            the USB controller's state: configured, suspended, \"not attached\"\n"
    "  reboot               restarts the device application, as the board's reset would\n"
    "  screenshot OUT.png   the screen as a person sees it, backlight applied\n"
    "  status               running or not, backlight level, the last lines of the device log\n"
    "  stop                 stops the simulator\n"
    "\n"
    "--mainapp runs the device application through another command line (words split on blanks),\n"
    "e.g. \"qemu-mipsel -L SYSROOT build/mips/mainapp\" for the board's build under emulation;\n"
    "the default is PREFIX/lib/lcdctl/mainapp for an lcdsim installed as PREFIX/bin/lcdsim, or the\n"
    "mainapp beside lcdsim in the build tree.\n"
    "\n"
    "--http [ADDR:]PORT serves the live view, a page showing the screen as it changes with the\n"
    "device's state and buttons for the commands above, on 127.0.0.1 unless ADDR says otherwise\n"
    "(PORT 0 picks a free one); lcdsim prints the address to open in a browser.\n"
    "\n"
    "--log-limit BYTES bounds the device log while the application runs (default 4194304): it is\n"
    "looked at every 50 ms and, past the limit, copied to DIR/mainapp.log.old (replacing the one\n"
    "there) and emptied. Each of the two holds at most the limit and what the application writes\n"
    "in 50 ms, some 150 kB when a host floods the link with garbage.\n"
    "\n"
    "--storage SIZE is the size of the device's storage (default 64M, a board's data partition), in\n"
    "bytes or with K, M or G (KiB, MiB, GiB): the application treats DIR/root as a file system that\n"
    "size, so that uploads past it fail as on a full board. lcdsim writes it to DIR/stand-ins/storage\n"
    "before the application starts.\n"
    "\n"
    "--serial S gives the simulated display a serial number, as a USB display has one: lcdctl\n"
    "list shows it and lcdctl --device S chooses it. S is 1 to 64 letters, digits, '.', '-', '_'\n"
    "or ':'; it is kept in DIR/serial while the simulator runs with it (a run without --serial\n"
    "has none).\n"
    "\n"
    "The reboot stand-in restarts the application (boot logo, new start-up log), halt stops\n"
    "it and ends the simulator, cp copies a file of DIR/root to another there (and refuses any\n"
    "other path), the video test stand-in logs its command line.\n";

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

// The device application lcdsim runs unless --mainapp names another: an installed lcdsim
// (PREFIX/bin) finds it in the host tools' private folder PREFIX/lib/lcdctl, the build tree keeps
// it beside lcdsim. The private folder comes first, so that a program of another package named
// mainapp beside an installed lcdsim is never taken. When neither is there, the one that the
// folder lcdsim runs from calls for, to be named in the refusal.
std::string default_mainapp()
{
    const std::string dir = self_dir();
    const std::string installed = dir.substr(0, dir.rfind('/')) + "/lib/lcdctl/mainapp";
    const std::string beside = dir + "/mainapp";
    if (access(installed.c_str(), F_OK) == 0)
        return installed;
    if (access(beside.c_str(), F_OK) == 0)
        return beside;
    const bool in_bin = dir.size() >= 4 && dir.compare(dir.size() - 4, 4, "/bin") == 0;
    return in_bin ? installed : beside;
}

// A line of a device file, or a name a person gave, as a terminal may be given it: mainapp
// escapes what the host names in its log already; this holds for a log that another program
// wrote, and for what a host stores in the files that status shows.
std::string terminal_text(const std::string &line)
{
    return outside_text(line, 4096);
}

// The simulator's folder: its own files, and the device root beside them.
struct Paths {
    std::string dir, root, pid, ctl, port, log, old_log, prev_log, live_view_secret, backlight, udc_state;
    explicit Paths(const std::string &d)
        : dir(d), root(d + "/root"), pid(d + "/lcdsim.pid"), ctl(d + "/lcdsim.ctl"), port(d + "/host-port"),
          log(d + "/mainapp.log"), old_log(d + "/mainapp.log.old"), prev_log(d + "/mainapp.prev.log"),
          live_view_secret(d + "/live-view.secret"), backlight(root + "/sys/class/backlight/backlight_pwm0/brightness"),
          udc_state(root + "/sys/class/udc/13500000.otg/state")
    {
    }
};

// The simulator's own files, under its folder by the one path rule: no link, every folder ours.
RootRules own_files(mode_t type)
{
    RootRules r;
    r.known_links.clear();
    r.type = type;
    r.own_file = true;
    return r;
}

// The pid of the simulator running in the folder, or 0 with the reason in *why: the pid file is
// read bounded, a regular file of ours; the process must be this user's, be lcdsim, and hold
// this folder's control fifo open. *none tells a folder where simply none runs (no pid file, or
// one naming no process, as a simulator that was killed leaves it) from one to be refused.
pid_t running_sim(const Paths &p, std::string *why = nullptr, bool *none = nullptr)
{
    std::string ignored, text;
    std::string &w = why != nullptr ? *why : ignored;
    bool ignored_none = false;
    bool &n = none != nullptr ? *none : ignored_none;
    n = false;
    if (root_read(p.dir, "lcdsim.pid", 32, &text, own_files(S_IFREG), &w) != 0) {
        n = errno == ENOENT;
        return 0;
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        w = p.pid + " holds no pid";
        return 0;
    }
    const long pid = atol(text.c_str());
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat st;
    if (pid <= 1 || stat(proc.c_str(), &st) != 0) {
        w = "no process " + text + " runs (" + p.pid + ")";
        n = true;
        return 0;
    }
    if (st.st_uid != geteuid()) {
        w = "process " + text + " named in " + p.pid + " belongs to uid " + std::to_string(st.st_uid);
        return 0;
    }
    std::string comm;
    std::ifstream(proc + "/comm") >> comm;
    if (comm != "lcdsim") {
        w = "process " + text + " named in " + p.pid + " is not lcdsim";
        return 0;
    }
    int ctl = root_open(p.dir, "lcdsim.ctl", O_PATH, 0, own_files(S_IFIFO), &w);
    if (ctl < 0)
        return 0;
    struct stat fifo;
    bool have = fstat(ctl, &fifo) == 0;
    close(ctl);
    bool holds = false;
    if (DIR *d = have ? opendir((proc + "/fd").c_str()) : nullptr) {
        while (dirent *e = readdir(d)) {
            struct stat fd_st;
            if (e->d_name[0] != '.' && fstatat(dirfd(d), e->d_name, &fd_st, 0) == 0 && fd_st.st_dev == fifo.st_dev &&
                fd_st.st_ino == fifo.st_ino)
                holds = true;
        }
        closedir(d);
    }
    if (!holds) {
        w = "process " + text + " named in " + p.pid + " is not the simulator of " + p.dir;
        return 0;
    }
    return static_cast<pid_t>(pid);
}

// Sends one control line to the simulator running in the folder; dies with the reason when it
// cannot reach exactly that simulator.
void send_control(const Paths &p, const std::string &line)
{
    std::string why;
    if (running_sim(p, &why) == 0)
        die("no simulator runs in " + terminal_text(p.dir) + ": " + terminal_text(why) +
            " (start one with: lcdsim --root " + terminal_text(p.dir) + ")");
    int fd = root_open(p.dir, "lcdsim.ctl", O_WRONLY | O_NONBLOCK, 0, own_files(S_IFIFO), &why);
    if (fd < 0)
        die("no simulator listens on " + terminal_text(why));
    std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
        die(std::string("cannot send to the simulator: ") + strerror(errno));
    close(fd);
}

int parse_byte(const std::string &s)
{
    char *end = nullptr;
    long v = strtol(s.c_str(), &end, 0);
    if (s.empty() || *end != '\0' || v < 0 || v > 255)
        return -1;
    return static_cast<int>(v);
}

std::string real_dir(const std::string &dir)
{
    char abs[PATH_MAX];
    if (realpath(dir.c_str(), abs) == nullptr)
        die(dir + ": no simulator folder there (" + strerror(errno) + ")");
    return abs;
}

// A folder that an earlier lcdsim used as the device root itself, with its files at the top.
bool is_old_layout(const Paths &p)
{
    struct stat st;
    return stat((p.dir + "/dev/fb0").c_str(), &st) == 0 && stat(p.root.c_str(), &st) != 0;
}

// Why a screenshot cannot be written under name, "" when it can: it is a PNG, and a name
// that says another kind of picture (x.jpg) would mislead whatever opens it.
std::string screenshot_name_problem(const std::string &name)
{
    const std::string base = name.substr(name.rfind('/') + 1);
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return "";
    std::string ext = base.substr(dot + 1);
    for (char &c : ext)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (ext == "png")
        return "";
    return terminal_text(name) + ": a screenshot is a PNG picture; give the file a .png name";
}

int command(const std::string &root_dir, const std::vector<std::string> &args)
{
    const std::string &cmd = args[0];
    Paths p(real_dir(root_dir));
    if (cmd == "fan") {
        if (args.size() != 2 || parse_byte(args[1]) < 0)
            die("usage: lcdsim fan BYTE (0..255, e.g. 0x3A)");
        send_control(p, "fan " + std::to_string(parse_byte(args[1])));
        printf("fan: sent 0x%02X\n", parse_byte(args[1]));
    } else if (cmd == "usb") {
        if (args.size() < 2)
            die("usage: lcdsim usb configured|suspended|\"not attached\"");
        std::string state;
        for (size_t i = 1; i < args.size(); i++)
            state += (i > 1 ? " " : "") + args[i];
        // The device takes any text but "configured" for a link that is down, so a typing error
        // would darken the screen: only the states the controller reports are written.
        if (state != "configured" && state != "suspended" && state != "not attached")
            die("usb: \"" + terminal_text(state) + "\" is not a USB state: configured, suspended or \"not attached\"");
        std::string why;
        if (running_sim(p, &why) == 0)
            die("no simulator runs in " + terminal_text(p.dir) + ": " + terminal_text(why) +
                " (start one with: lcdsim --root " + terminal_text(p.dir) + ")");
        RootRules rules = own_files(S_IFREG);
        int fd = root_open(p.dir, p.udc_state.substr(p.dir.size() + 1), O_WRONLY | O_TRUNC, 0, rules, &why);
        const std::string line = state + "\n";
        if (fd < 0)
            die(terminal_text(why));
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            int e = errno;
            close(fd);
            die(terminal_text(p.udc_state) + ": " + strerror(e));
        }
        close(fd);
        printf("usb: %s\n", state.c_str());
    } else if (cmd == "screenshot") {
        if (args.size() != 2)
            die("usage: lcdsim screenshot OUT.png");
        std::string err = screenshot_name_problem(args[1]);
        if (!err.empty())
            die("screenshot: " + err);
        if (framebuffer_screenshot(p.root, args[1], &err) != 0)
            die("screenshot: " + err);
        printf("screenshot: %s\n", args[1].c_str());
    } else if (cmd == "status") {
        std::string level, why;
        bool none = false;
        pid_t pid = running_sim(p, &why, &none);
        // A folder whose files name something else than its simulator is not reported on.
        if (pid == 0 && !none)
            die("status: " + terminal_text(why));
        if (root_read(p.dir, p.backlight.substr(p.dir.size() + 1), 64, &level, own_files(S_IFREG), &why) != 0)
            level.clear();
        printf("simulator: %s\n", pid ? ("running (pid " + std::to_string(pid) + ")").c_str() : "not running");
        if (pid)
            printf("host port: %s\n", p.port.c_str());
        // The attribute stands for the kernel's: the device writes it, an upload never does; what
        // a test or a person put there is shown escaped.
        printf("backlight: %s\n", level.empty() ? "as set by the kernel (never written)" : terminal_text(level).c_str());
        // Just after a rotation the log holds little: the lines before it are in the old copy.
        std::vector<std::string> lines = device_log_tail(p.old_log, 10, 65536),
                                 fresh = device_log_tail(p.log, 10, 65536);
        lines.insert(lines.end(), fresh.begin(), fresh.end());
        printf("last device log lines (%s):\n", p.log.c_str());
        for (size_t i = lines.size() > 10 ? lines.size() - 10 : 0; i < lines.size(); i++)
            printf("  | %s\n", terminal_text(lines[i]).c_str());
    } else if (cmd == "reboot") {
        send_control(p, "reboot");
        printf("reboot: sent\n");
    } else if (cmd == "stop") {
        send_control(p, "stop");
        printf("stop: sent\n");
    } else {
        die("unknown command " + cmd + " (see --help)");
    }
    return 0;
}

std::vector<std::string> split_words(const std::string &line)
{
    std::vector<std::string> words;
    std::stringstream ss(line);
    for (std::string w; ss >> w;)
        words.push_back(w);
    return words;
}

// Puts fd on target, to be kept across exec; fd may already be target when we were started
// with that descriptor closed, and dup2 onto itself would leave it close-on-exec.
void onto(int fd, int target)
{
    if (fd == target)
        fcntl(fd, F_SETFD, 0);
    else
        dup2(fd, target);
}

// Keeps the device log under its limit while the simulator runs (see the top of this file).
class LogBound {
public:
    LogBound(const Paths &p, long long limit) : p_(p), limit_(limit), thread_([this] { watch(); }) {}
    ~LogBound()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    LogBound(const LogBound &) = delete;
    LogBound &operator=(const LogBound &) = delete;

    // Before a start of the application: its log so far becomes the previous start's, and the
    // old copy, part of that start's log, goes.
    void new_start()
    {
        std::lock_guard<std::mutex> hold(lock_);
        rename(p_.log.c_str(), p_.prev_log.c_str());
        unlink(p_.old_log.c_str());
    }

private:
    void watch()
    {
        std::unique_lock<std::mutex> hold(lock_);
        while (!wake_.wait_for(hold, std::chrono::milliseconds(log_check_ms), [this] { return stopping_; }))
            rotate_if_over();
    }

    // Copies the log to the old copy and empties it. mainapp appends, so it goes on at the
    // start of the emptied file; what it writes between the end of the copy and the cut is lost.
    void rotate_if_over()
    {
        struct stat st;
        if (stat(p_.log.c_str(), &st) != 0 || st.st_size <= limit_)
            return;
        std::string why;
        int in = root_open(p_.dir, "mainapp.log", O_RDWR, 0, own_files(S_IFREG), &why);
        int out = root_open(p_.dir, "mainapp.log.old", O_WRONLY | O_CREAT | O_TRUNC, 0644, own_files(S_IFREG), &why);
        if (in >= 0 && out >= 0) {
            static char buf[65536];
            // What it held, and what came while it was copied up to the limit again.
            for (long long copied = 0; copied < st.st_size + limit_;) {
                ssize_t n = read(in, buf, sizeof buf);
                if (n <= 0 || write(out, buf, static_cast<size_t>(n)) != n)
                    break;
                copied += n;
            }
            if (ftruncate(in, 0) != 0)
                fprintf(stderr, "lcdsim: cannot empty %s: %s\n", p_.log.c_str(), strerror(errno));
        }
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
    }

    const Paths &p_;
    const long long limit_;
    std::mutex lock_;  // guards the log's name and stopping_
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;  // last: it starts once the rest is set
};

// What kept the child from becoming the application, sent to lcdsim through a close-on-exec
// pipe: a successful exec closes it with nothing written.
struct StartFailure {
    int stage;  // 0 entering the device root, 1 the exec
    int err;
};

// Appends a line of lcdsim's own to the device log, where the application's would be.
void log_line(const Paths &p, const std::string &line)
{
    std::string why;
    int fd = root_open(p.dir, "mainapp.log", O_WRONLY | O_CREAT | O_APPEND, 0644, own_files(S_IFREG), &why);
    if (fd < 0)
        return;
    const std::string text = "lcdsim: " + line + "\n";
    if (write(fd, text.data(), text.size()) < 0) {
        // The same line is on lcdsim's standard error.
    }
    close(fd);
}

// Starts the application, its output going to the device log (the previous one kept aside).
// Returns its pid, or -1 with *why ("cannot start PATH: REASON", also put in the log) when it
// could not be started.
pid_t start_mainapp(const std::vector<std::string> &app_cmd, const Paths &p, LogBound *log, std::string *why)
{
    live_view_note_start();
    log->new_start();
    const std::string &program = app_cmd[0];
    // Close-on-exec: only the copies on 0, 1 and 2 reach the application.
    int fd = root_open(p.dir, "mainapp.log", O_WRONLY | O_CREAT | O_APPEND, 0644, own_files(S_IFREG), why);
    if (fd < 0) {
        *why = "cannot start " + program + ": the device log: " + *why;
        return -1;
    }
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int report[2];
    if (in < 0 || pipe2(report, O_CLOEXEC) != 0) {
        *why = "cannot start " + program + ": " + strerror(errno);
        close(fd);
        if (in >= 0)
            close(in);
        return -1;
    }
    std::vector<char *> av;
    for (const std::string &w : app_cmd)
        av.push_back(const_cast<char *>(w.c_str()));
    av.push_back(nullptr);
    const bool has_slash = program.find('/') != std::string::npos;
    pid_t pid = fork();
    if (pid == 0) {
        int out = report[1] > 2 ? report[1] : fcntl(report[1], F_DUPFD_CLOEXEC, 3);
        StartFailure f{0, 0};
        if (chdir(p.root.c_str()) == 0) {
            onto(in, 0);
            onto(fd, 1);
            onto(fd, 2);
            setpgid(0, 0);  // its own group: Ctrl-C reaches it through us, not behind our back
            // A path is run as it is: execvp would hand a file the kernel does not take to the shell.
            if (has_slash)
                execv(av[0], av.data());
            else
                execvp(av[0], av.data());
            f.stage = 1;
        }
        f.err = errno;
        if (write(out, &f, sizeof f) < 0)
            _exit(127);
        _exit(127);
    }
    int fork_err = errno;
    close(report[1]);
    close(fd);
    close(in);
    if (pid < 0) {
        close(report[0]);
        *why = "cannot start " + program + ": " + strerror(fork_err);
        return -1;
    }
    StartFailure f{};
    ssize_t n;
    while ((n = read(report[0], &f, sizeof f)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n != static_cast<ssize_t>(sizeof f))
        return pid;
    waitpid(pid, nullptr, 0);
    if (f.stage == 0) {
        *why = "cannot start " + program + ": cannot enter " + p.root + ": " + strerror(f.err);
    } else {
        *why = "cannot start " + program + ": " + strerror(f.err);
        // The kernel's answer for a program whose loader (ELF interpreter) is missing.
        if (f.err == ENOENT && has_slash && access(program.c_str(), F_OK) == 0)
            *why += " (its program interpreter is missing)";
    }
    log_line(p, *why);
    return -1;
}

// After the application ended with 127: the dynamic loader's refusal (a library missing, one
// of another machine) as it wrote it into the device log, "error while loading shared
// libraries: ..."; empty when the log holds no such line.
std::string loader_refusal(const Paths &p)
{
    std::string log, why;
    if (root_read(p.dir, "mainapp.log", 64 << 10, &log, own_files(S_IFREG), &why) != 0)
        return "";
    const std::string mark = ": error while loading shared libraries: ";
    size_t at = log.rfind(mark);
    if (at == std::string::npos)
        return "";
    size_t end = log.find('\n', at);
    return log.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
}

void stop_mainapp(pid_t *app)
{
    if (*app <= 0)
        return;
    kill(*app, SIGKILL);
    waitpid(*app, nullptr, 0);
    *app = -1;
}

long long now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Moves what is waiting on from to to, until from has nothing more: a link block crosses in a
// few large reads and writes, not one wake-up per chunk the terminal hands over. Bytes the host
// side cannot take (nobody reading the port) are dropped, as a serial line drops them.
bool relay(int from, int to, bool drop_when_full, bool from_host = false)
{
    static unsigned char buf[65536];
    for (;;) {
        ssize_t n = read(from, buf, sizeof buf);
        if (n <= 0)
            return n < 0 && (errno == EAGAIN || errno == EINTR || errno == EIO);
        if (from_host)
            live_view_note_host_bytes(buf, static_cast<size_t>(n), now_ms());
        ssize_t off = 0;
        while (off < n) {
            ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
            if (w > 0) {
                off += w;
            } else if (w < 0 && errno == EAGAIN) {
                if (drop_when_full)
                    return true;
                pollfd pf{to, POLLOUT, 0};
                poll(&pf, 1, 100);
                if (stop_requested)
                    return false;
            } else if (w < 0 && errno != EINTR) {
                return false;
            }
        }
    }
}

// Relays what the device still sends until it has been quiet for 200 ms (at most 2 s), then
// waits up to 1 s for the host to read it. The reply to a reboot or halt command leaves after
// the stand-in has recorded the call, and must reach the host before the device is stopped.
void settle(int device_master, int host_master, int host_slave)
{
    for (int quiet_ms = 0, total_ms = 0; quiet_ms < 200 && total_ms < 2000; total_ms += 20) {
        pollfd pf{device_master, POLLIN, 0};
        if (poll(&pf, 1, 20) > 0 && (pf.revents & POLLIN)) {
            relay(device_master, host_master, true);
            quiet_ms = 0;
        } else {
            quiet_ms += 20;
        }
    }
    int unread = 0;
    for (int i = 0; i < 50 && ioctl(host_slave, FIONREAD, &unread) == 0 && unread > 0; i++)
        usleep(20000);
}

struct HttpOption {
    std::string addr;  // empty: no live view
    int port = 0;
};

int run(const std::string &root_dir, const std::vector<std::string> &app_cmd, const HttpOption &http,
        long long log_limit, long long storage, const std::string &serial)
{
    // Before the layout, which would relink the serial lines under a simulator that runs there.
    char abs[PATH_MAX];
    if (realpath(root_dir.c_str(), abs) != nullptr) {
        Paths old(abs);
        if (pid_t other = running_sim(old))
            die("a simulator already runs in " + old.dir + " (pid " + std::to_string(other) + ")");
        if (is_old_layout(old))
            die(old.dir + " is a device root of an earlier lcdsim, which kept its own files among the device's; " +
                "move the device's folders (bin dev etc media sys usr, and uploads) into " + old.root +
                ", or choose another folder");
    }
    DeviceRoot root;
    std::string err;
    // The layout refuses a folder that someone else could change, and a root that is a link.
    if (device_root_layout(root_dir + "/root", &root, &err) != 0)
        die(err);
    // The folder as checked, not looked up again.
    std::string home = root.dir.substr(0, root.dir.rfind('/'));
    Paths p(home.empty() ? "/" : home);
    if (device_root_set_storage(root.dir, storage, &err) != 0)
        die(err);

    PtyPair host;
    if (!pty_open(&host))
        die(std::string("cannot open a pseudo-terminal: ") + strerror(errno));
    fcntl(host.master, F_SETFL, fcntl(host.master, F_GETFL) | O_NONBLOCK);
    fcntl(root.host_master, F_SETFL, fcntl(root.host_master, F_GETFL) | O_NONBLOCK);

    unlink(p.port.c_str());
    if (symlink(host.path.c_str(), p.port.c_str()) != 0)
        die("symlink " + p.port + ": " + strerror(errno));
    unlink(p.ctl.c_str());
    if (mkfifo(p.ctl.c_str(), 0600) != 0)
        die("mkfifo " + p.ctl + ": " + strerror(errno));
    // Held open for writing too, so the fifo never reports an end when a client closes it.
    int ctl = root_open(p.dir, "lcdsim.ctl", O_RDWR | O_NONBLOCK, 0, own_files(S_IFIFO), &err);
    if (ctl < 0)
        die("open " + terminal_text(err));
    // Before the pid file, so that lcdctl never sees this run with an earlier run's serial.
    if (serial.empty()) {
        if (unlink((p.dir + "/serial").c_str()) != 0 && errno != ENOENT)
            die("remove " + p.dir + "/serial: " + strerror(errno));
    } else {
        const std::string line = serial + "\n";
        int fd = root_open(p.dir, "serial", O_WRONLY | O_CREAT | O_TRUNC, 0644, own_files(S_IFREG), &err);
        if (fd < 0)
            die("write " + terminal_text(err));
        if (fchmod(fd, 0644) != 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            die("write " + p.dir + "/serial: " + strerror(errno));
        close(fd);
    }
    {
        // Writable by this user alone whatever the umask: lcdctl takes no simulator whose pid
        // file someone else could rewrite.
        const std::string line = std::to_string(getpid()) + "\n";
        int fd = root_open(p.dir, "lcdsim.pid", O_WRONLY | O_CREAT | O_TRUNC, 0644, own_files(S_IFREG), &err);
        if (fd < 0)
            die("write " + terminal_text(err));
        if (fchmod(fd, 0644) != 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            die("write " + p.pid + ": " + strerror(errno));
        close(fd);
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Calls recorded before this run are not ours to act on.
    CallsFollower calls(root.dir, calls_limit);
    int rc = 0;
    LogBound log_bound(p, log_limit);
    std::string why;
    pid_t app = start_mainapp(app_cmd, p, &log_bound, &why);
    // Each start of the application; false, with its reason on standard error, when it could not start.
    auto started = [&](pid_t pid) {
        if (pid >= 0)
            return true;
        fprintf(stderr, "lcdsim: %s\n", terminal_text(why).c_str());
        rc = 1;
        return false;
    };
    if (!started(app)) {
        stop_requested = 1;
    } else {
        printf("lcdsim: device root %s\n", p.root.c_str());
        printf("lcdsim: host port %s (also %s)\n", host.path.c_str(), p.port.c_str());
        printf("lcdsim: device log %s\n", p.log.c_str());
    }
    if (app >= 0 && !http.addr.empty()) {
        std::string url;
        if (live_view_start({p.root, p.log, p.ctl, p.live_view_secret}, http.addr, http.port, &url, &err) != 0) {
            fprintf(stderr, "lcdsim: live view: %s\n", err.c_str());
            stop_requested = 1;
            rc = 1;
        } else {
            printf("lcdsim: live view %s\n", url.c_str());
        }
    }

    int boots = app >= 0 ? 1 : 0;
    std::string ctl_buf;
    while (!stop_requested) {
        pollfd pf[3] = {{host.master, POLLIN, 0}, {root.host_master, POLLIN, 0}, {ctl, POLLIN, 0}};
        if (poll(pf, 3, 100) > 0) {
            if ((pf[0].revents & POLLIN) && !relay(host.master, root.host_master, false, true))
                break;
            if ((pf[1].revents & POLLIN) && !relay(root.host_master, host.master, true))
                break;
            if (pf[2].revents & POLLIN) {
                char buf[256];
                ssize_t n = read(ctl, buf, sizeof buf);
                if (n > 0)
                    ctl_buf.append(buf, static_cast<size_t>(n));
            }
        }
        for (size_t nl; (nl = ctl_buf.find('\n')) != std::string::npos;) {
            std::string line = ctl_buf.substr(0, nl);
            ctl_buf.erase(0, nl + 1);
            if (line.rfind("fan ", 0) == 0) {
                unsigned char b = static_cast<unsigned char>(atoi(line.c_str() + 4));
                if (write(root.fan_master, &b, 1) == 1) {
                    printf("lcdsim: fan controller sent 0x%02X\n", b);
                    live_view_note_fan(b);
                }
            } else if (line == "reboot") {
                printf("lcdsim: reboot: restarting the device\n");
                stop_mainapp(&app);
                app = start_mainapp(app_cmd, p, &log_bound, &why);
                if (!started(app))
                    break;
                boots++;
            } else if (line == "stop") {
                stop_requested = 1;
            }
        }

        // What the board's programs were asked to do.
        for (const std::string &l : calls.fresh()) {
            if (l == "reboot") {
                printf("lcdsim: reboot: restarting the device\n");
                settle(root.host_master, host.master, host.slave);
                stop_mainapp(&app);
                app = start_mainapp(app_cmd, p, &log_bound, &why);
                if (!started(app))
                    break;
                boots++;
            } else if (l == "halt") {
                printf("lcdsim: halt: the device stops\n");
                settle(root.host_master, host.master, host.slave);
                stop_requested = 1;
            } else {
                printf("lcdsim: ran %s\n", l.c_str());
            }
        }
        int status = 0;
        if (app > 0 && waitpid(app, &status, WNOHANG) == app) {
            app = -1;
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::string refusal = code == 127 ? loader_refusal(p) : "";
            if (!refusal.empty())
                fprintf(stderr, "lcdsim: cannot start %s: %s\n", terminal_text(app_cmd[0]).c_str(),
                        terminal_text(refusal).c_str());
            else
                fprintf(stderr, "lcdsim: mainapp ended with status %d; see %s\n", code, p.log.c_str());
            rc = 1;
            break;
        }
    }
    live_view_stop();
    stop_mainapp(&app);
    if (boots > 0)
        printf("lcdsim: stopped after %d boot%s\n", boots, boots == 1 ? "" : "s");
    unlink(p.port.c_str());
    unlink(p.ctl.c_str());
    unlink(p.pid.c_str());
    close(ctl);
    pty_close(&host);
    device_root_close(&root);
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string root_dir = "lcdsim-root";
    std::vector<std::string> app_cmd = {default_mainapp()};
    std::vector<std::string> args;
    HttpOption http;
    long long log_limit = default_log_limit;
    long long storage = default_storage;
    std::string serial;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(usage_text, stdout);
            return 0;
        } else if (a == "--version") {
            printf("lcdsim %s\n", LCDSIM_VERSION);
            return 0;
        } else if (a == "--root" && i + 1 < argc) {
            root_dir = argv[++i];
        } else if (a == "--mainapp" && i + 1 < argc) {
            app_cmd = split_words(argv[++i]);
            if (app_cmd.empty()) {
                fprintf(stderr, "lcdsim: --mainapp needs a command line\n");
                return 2;
            }
        } else if (a == "--http" && i + 1 < argc) {
            std::string err;
            if (!live_view_parse_address(argv[++i], &http.addr, &http.port, &err)) {
                fprintf(stderr, "lcdsim: %s\n", err.c_str());
                return 2;
            }
        } else if (a == "--log-limit" && i + 1 < argc) {
            char *end = nullptr;
            errno = 0;
            log_limit = strtoll(argv[++i], &end, 10);
            if (errno != 0 || end == argv[i] || *end != '\0' || log_limit < 1) {
                fprintf(stderr, "lcdsim: --log-limit needs a number of bytes, not %s\n", argv[i]);
                return 2;
            }
        } else if (a == "--storage" && i + 1 < argc) {
            if (!storage_size_parse(argv[++i], &storage)) {
                fprintf(stderr, "lcdsim: --storage needs a size in bytes or with K, M or G (e.g. 64M), not %s\n",
                        terminal_text(argv[i]).c_str());
                return 2;
            }
        } else if (a == "--serial" && i + 1 < argc) {
            serial = argv[++i];
            if (serial.empty() || serial.size() > 64 ||
                serial.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_:") !=
                    std::string::npos) {
                fprintf(stderr, "lcdsim: --serial needs 1 to 64 letters, digits, '.', '-', '_' or ':', not %s\n",
                        terminal_text(serial).c_str());
                return 2;
            }
        } else if (a.size() > 1 && a[0] == '-' && args.empty()) {
            fprintf(stderr, "lcdsim: unknown option %s\n%s", a.c_str(), usage_text);
            return 2;
        } else {
            args.push_back(a);
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!args.empty() && args[0] != "run")
        return command(root_dir, args);
    return run(root_dir, app_cmd, http, log_limit, storage, serial);
}
