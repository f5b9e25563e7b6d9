// The simulator and the host tool as a user runs them: lcdsim in a fresh device root under the
// current directory, lcdctl and lcdsim's subcommands as programs with an exit status and output.
#pragma once

#include "jpeg_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "device.h"

struct RunResult {
    int status = -1;  // exit status; 128 + signal when killed; -1 when it ran past its time
    std::string out;
    std::string err;
};

// In a forked child: standard input from /dev/null, output and errors to the files named
// (opened with extra open flags such as O_TRUNC or O_APPEND). Ends the child when it cannot.
inline void redirect_child(const std::string &out, const std::string &errs, int flags)
{
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    int e = open(errs.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (o < 0 || e < 0 || in < 0)
        _exit(127);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
}

// In a forked child: lcdctl keeps its settings under XDG_STATE_HOME, finds its service under
// XDG_RUNTIME_DIR and reads its configuration under XDG_CONFIG_HOME; in a test all lie in the
// test's folder (whose config/ no test makes unless it means to).
inline void isolate_child(const std::string &dir)
{
    mkdir((dir + "/run").c_str(), 0700);
    setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
}

// Starts argv in the background with output to dir/NAME.out and dir/NAME.err. Returns its pid.
inline pid_t start_program(const std::vector<std::string> &argv, const std::string &dir, const std::string &name)
{
    std::vector<std::string> words = argv;
    std::vector<char *> av;
    for (std::string &w : words)
        av.push_back(&w[0]);
    av.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        redirect_child(dir + "/" + name + ".out", dir + "/" + name + ".err", O_TRUNC);
        isolate_child(dir);
        execv(av[0], av.data());
        _exit(127);
    }
    return pid;
}

// Waits at most timeout_ms for a program started with start_program. Returns its exit status,
// or -1 when it still runs.
inline int wait_program(pid_t pid, int timeout_ms)
{
    int st = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (waitpid(pid, &st, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Runs argv with output to files in dir, for at most timeout_ms. Each call its own files.
inline RunResult run_program(const std::vector<std::string> &argv, const std::string &dir, int timeout_ms = 30000)
{
    static int serial = 0;
    std::string base = dir + "/run" + std::to_string(++serial);
    std::vector<std::string> words = argv;
    std::vector<char *> av;
    for (std::string &w : words)
        av.push_back(&w[0]);
    av.push_back(nullptr);
    RunResult r;
    pid_t pid = fork();
    if (pid == 0) {
        redirect_child(base + ".out", base + ".err", O_TRUNC);
        isolate_child(dir);
        execv(av[0], av.data());
        _exit(127);
    }
    if (pid < 0)
        return r;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int st = 0;
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < end) {
        done = waitpid(pid, &st, WNOHANG) == pid;
        if (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    } else {
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    r.out = read_file(base + ".out");
    r.err = read_file(base + ".err");
    return r;
}

// argv with its memory bounded, so that a program that allocates what a file claims fails the
// test instead of taking the machine: an address-space limit, or under a sanitizer (which
// reserves terabytes of address space) the sanitizer's own limit on resident memory.
inline std::vector<std::string> memory_bounded(const std::vector<std::string> &argv)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#if defined(__SANITIZE_ADDRESS__)
    const std::string name = "ASAN_OPTIONS";
#else
    const std::string name = "TSAN_OPTIONS";
#endif
    const char *options = getenv(name.c_str());
    std::vector<std::string> out = {"/usr/bin/env", name + "=" + (options ? std::string(options) + ":" : "") +
                                                         "hard_rss_limit_mb=2000"};
#else
    std::vector<std::string> out = {"/usr/bin/prlimit", "--as=1000000000", "--"};
#endif
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// The serial port a simulator running with --root DIR offers to host programs.
inline std::string sim_port_path(const std::string &state)
{
    return state + "/host-port";
}

struct Sim {
    std::string dir;    // the test's folder, under the current directory
    std::string state;  // the folder lcdsim runs in (--root): dir/sim, its own files
    std::string root;   // the device root, the tree mainapp sees: state/root
    std::string port;   // state/host-port
    std::vector<std::string> options;  // more options for lcdsim, e.g. {"--http", "0"}
    pid_t pid = -1;
    int exit_status = -1;  // once it has ended
};

inline std::string sim_log(const Sim &s)
{
    return read_file(s.state + "/mainapp.log");
}

inline std::string sim_output(const Sim &s)
{
    return read_file(s.dir + "/sim.out") + read_file(s.dir + "/sim.err");
}

// The backlight attribute as the device last wrote it ("" before its first write).
inline std::string sim_backlight(const Sim &s)
{
    return read_file(s.root + "/sys/class/backlight/backlight_pwm0/brightness");
}

// Waits until the device has written its backlight attribute at least writes times since it
// started ("set_brightness" in its log) and the attribute reads level. Its USB watcher lights
// the panel with the remembered level (60 after a start) a second or so after the link is up,
// truncating the attribute first, so a level or a screen read near then may meet that write.
inline bool sim_wait_backlight(const Sim &s, const std::string &level, int writes = 1, int timeout_ms = 15000)
{
    return wait_until(
        [&] { return count_of(sim_log(s), "set_brightness ") >= writes && sim_backlight(s) == level; }, timeout_ms);
}

inline std::string current_dir()
{
    char *cwd = getcwd(nullptr, 0);
    std::string d = cwd ? cwd : ".";
    free(cwd);
    return d;
}

// A fresh folder under the current directory. Returns its absolute path, or "" on failure.
inline std::string fresh_dir(const char *prefix)
{
    std::string tmpl = std::string(prefix) + "-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr)
        return "";
    return current_dir() + "/" + tmpl;
}

// Starts lcdsim in s->state (a fresh folder unless s->dir is already set, as for a second run
// in the same root) and waits until its device has the host link up.
inline bool sim_start(Sim *s, std::string *err)
{
    if (s->dir.empty()) {
        s->dir = fresh_dir("lcdsim");
        if (s->dir.empty()) {
            *err = "mkdtemp failed";
            return false;
        }
        s->state = s->dir + "/sim";
        s->root = s->state + "/root";
        s->port = sim_port_path(s->state);
    }
    s->exit_status = -1;
    std::string out = s->dir + "/sim.out", errs = s->dir + "/sim.err";
    pid_t pid = fork();
    if (pid == 0) {
        redirect_child(out, errs, O_APPEND);
        std::vector<std::string> words = {LCDSIM_PATH, "--root", s->state};
        // Under emulation the simulator runs the cross-built mainapp the harness is given.
        const char *app = getenv("LCD_MAINAPP");
        if (app != nullptr && *app != '\0')
            words.insert(words.end(), {"--mainapp", app});
        words.insert(words.end(), s->options.begin(), s->options.end());
        std::vector<char *> av;
        for (std::string &w : words)
            av.push_back(&w[0]);
        av.push_back(nullptr);
        execv(LCDSIM_PATH, av.data());
        _exit(127);
    }
    if (pid < 0) {
        *err = "fork failed";
        return false;
    }
    s->pid = pid;
    // Its own pid in the pid file first: the device log of an earlier run is moved aside after.
    bool up = wait_until(
        [&] {
            int st;
            if (waitpid(s->pid, &st, WNOHANG) == s->pid) {
                s->pid = -1;
                return true;
            }
            return atol(read_file(s->state + "/lcdsim.pid").c_str()) == s->pid &&
                   count_of(sim_log(*s), "init_tty done!") >= 1 && access(s->port.c_str(), F_OK) == 0;
        },
        15000);
    if (!up || s->pid < 0) {
        *err = "lcdsim did not come up:\n" + sim_output(*s) + "\ndevice log:\n" + sim_log(*s);
        return false;
    }
    return true;
}

// Waits at most timeout_ms for lcdsim to end on its own. Returns whether it did.
inline bool sim_wait_exit(Sim *s, int timeout_ms)
{
    if (s->pid < 0)
        return true;
    int st = 0;
    bool ended = wait_until([&] { return waitpid(s->pid, &st, WNOHANG) == s->pid; }, timeout_ms);
    if (ended) {
        s->exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        s->pid = -1;
    }
    return ended;
}

// Stops lcdsim (SIGTERM, then SIGKILL) and removes the folder unless keep is set.
inline void sim_stop(Sim *s, bool keep)
{
    if (s->pid > 0) {
        kill(s->pid, SIGTERM);
        if (!sim_wait_exit(s, 5000)) {
            kill(s->pid, SIGKILL);
            waitpid(s->pid, nullptr, 0);
            s->pid = -1;
        }
    }
    // A sanitizer's report from lcdsim or its mainapp fails the test that ran them.
    std::string logs = sim_output(*s) + read_file(s->state + "/mainapp.log.old") + sim_log(*s) +
                       read_file(s->state + "/mainapp.prev.log");
    for (const char *report : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
        if (logs.find(report) != std::string::npos) {
            ADD_FAILURE() << "a " << report << " report:\n" << logs;
            keep = true;
        }
    }
    if (!keep && !s->dir.empty()) {
        std::string cmd = "rm -rf '" + s->dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
}

// Stops lcdsim and starts it again on the same root: its port vanishes and comes back (under
// another pseudo-terminal), as a device's port does when it is unplugged and plugged in.
inline bool sim_replug(Sim *s, std::string *err)
{
    kill(s->pid, SIGTERM);
    if (!sim_wait_exit(s, 5000)) {
        *err = "lcdsim did not stop";
        return false;
    }
    return sim_start(s, err);
}

// Restarts the device from the board's side, as its own reboot program does (the simulator's
// stand-in records the call and lcdsim restarts mainapp); the host link is not told.
inline bool sim_reboot_from_board(const Sim &s)
{
    return run_program({device_root_standins_path(s.root) + "/reboot"}, s.dir).status == 0;
}

// The mainapp that lcdsim runs: its child, or -1.
inline pid_t sim_mainapp_pid(const Sim &s)
{
    std::string kids = read_file("/proc/" + std::to_string(s.pid) + "/task/" + std::to_string(s.pid) + "/children");
    long pid = atol(kids.c_str());
    return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

inline RunResult lcdctl(const Sim &s, const std::vector<std::string> &args, int timeout_ms = 30000)
{
    std::vector<std::string> argv = {LCDCTL_PATH, "--port", s.port};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, s.dir, timeout_ms);
}

inline RunResult lcdsim_cmd(const Sim &s, const std::vector<std::string> &args, int timeout_ms = 10000)
{
    std::vector<std::string> argv = {LCDSIM_PATH, "--root", s.state};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, s.dir, timeout_ms);
}

inline int line_count(const std::string &text)
{
    return count_of(text, "\n");
}

// Pictures.

constexpr int kSide = 400;
constexpr size_t kFrameBytes = size_t(kSide) * kSide * 4;

// Four quarters of flat colour, different in every corner, seed changing them all.
inline std::vector<unsigned char> quarters_rgb(int seed)
{
    static const unsigned char colours[4][3] = {{230, 20, 20}, {20, 210, 30}, {30, 40, 220}, {240, 230, 40}};
    std::vector<unsigned char> rgb(size_t(kSide) * kSide * 3);
    for (int y = 0; y < kSide; y++)
        for (int x = 0; x < kSide; x++) {
            const unsigned char *c = colours[(y >= kSide / 2) * 2 + (x >= kSide / 2)];
            unsigned char *p = &rgb[(size_t(y) * kSide + x) * 3];
            for (int k = 0; k < 3; k++)
                p[k] = static_cast<unsigned char>(c[k] ^ (seed * 16));
        }
    return rgb;
}

inline std::vector<unsigned char> sim_framebuffer(const Sim &s)
{
    std::string fb = read_file(s.root + "/dev/fb0");
    return std::vector<unsigned char>(fb.begin(), fb.end());
}

inline void write_bytes(const std::string &path, const std::vector<unsigned char> &data)
{
    write_file(path, std::string(data.begin(), data.end()));
}
