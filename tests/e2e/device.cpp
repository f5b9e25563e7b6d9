/*
 * Runs mainapp as a child process in a folder of its own and talks to it over the host end of a
 * pseudo-terminal. device_start lays out the root, forks and polls the logs until the link is up;
 * the send and reply calls then pass frames through dr.host_master, and device_stop kills the
 * child and searches its log for sanitizer reports. The Device struct carries the state between
 * them: pid is above 0 only while a child is still to be reaped.
 */
#include "device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "pty_pair.h"

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    // Matches do not overlap, for the search goes on after the whole needle: "aa" is found twice
    // in "aaaa". The needle must not be empty, as its length is the step.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
        n++;
    return n;
}

std::string device_stdout(const Device &d)
{
    return read_file(d.dir + "/stdout.log");
}

std::string device_stderr(const Device &d)
{
    return read_file(d.dir + "/stderr.log");
}

bool device_wait_log(const Device &d, const std::string &needle, int timeout_ms, int count)
{
    // Both logs are read afresh at each check; one that does not exist yet reads as empty and
    // simply counts no match.
    return wait_until([&] { return count_of(device_stdout(d) + device_stderr(d), needle) >= count; }, timeout_ms);
}

// The command line that starts mainapp: MAINAPP_PATH, or the blank-separated words of
// LCD_MAINAPP when that is set (an emulator and a cross-built mainapp, say).
static std::vector<std::string> mainapp_command()
{
    std::vector<std::string> words;
    const char *line = getenv("LCD_MAINAPP");
    std::istringstream in(line ? line : "");
    // Words are split at whitespace with no quoting. A variable that is set but blank yields no
    // words, so MAINAPP_PATH is taken then too.
    for (std::string w; in >> w;)
        words.push_back(w);
    if (words.empty())
        words.emplace_back(MAINAPP_PATH);
    return words;
}

bool device_start(Device *d, const std::function<void(const std::string &)> &prepare, std::string *err)
{
    std::string why;
    char tmpl[] = "e2e-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        if (err)
            *err = "mkdtemp failed";
        return false;
    }
    char *cwd = getcwd(nullptr, 0);
    // Made absolute because the child changes its working folder before mainapp runs.
    d->dir = std::string(cwd) + "/" + tmpl;
    free(cwd);
    if (device_root_layout(d->dir + "/root", &d->dr, &why) != 0) {
        if (err)
            *err = why;
        return false;
    }
    d->root = d->dr.dir;
    if (prepare)
        prepare(d->root);

    std::string out = d->dir + "/stdout.log", errlog = d->dir + "/stderr.log";
    std::vector<std::string> command = mainapp_command();
    // The pointers lead into the strings of command, which must stay unchanged until execvp.
    std::vector<char *> argv;
    for (std::string &w : command)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        int e = open(errlog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || in < 0 || chdir(d->root.c_str()) != 0)
            _exit(127);
        dup2(in, 0);
        if (d->stdin_closed)
            close(0);
        dup2(o, 1);
        dup2(e, 2);
        // This runs after chdir, so a relative path with a slash in it is looked up from the
        // device root.
        execvp(argv[0], argv.data());
        // _exit skips the exit handlers and unflushed streams copied from the test process.
        _exit(127);
    }
    if (pid < 0) {
        if (err)
            *err = "fork failed";
        return false;
    }
    d->pid = pid;
    bool up = false;
    // Up to 1000 waits of at least 20 ms, so 20 s or more in all; a child that has ended breaks
    // the loop early.
    for (int i = 0; i < 1000 && !up; i++) {
        up = device_wait_log(*d, "init_tty done!", 20);
        if (!up && !device_running(d))
            break;
    }
    if (!up) {
        if (err)
            *err = "mainapp did not bring the host link up; log:\n" + device_stdout(*d) + device_stderr(*d);
        return false;
    }
    return true;
}

bool device_running(Device *d, int *status)
{
    if (d->pid > 0) {
        int st = 0;
        if (waitpid(d->pid, &st, WNOHANG) == d->pid) {
            // A child can be reaped only once, so its pid is cleared and its status kept for later
            // calls.
            d->pid = -1;
            d->wait_status = st;
        }
    }
    if (d->pid > 0)
        return true;
    if (status)
        *status = d->wait_status;
    return false;
}

void device_stop(Device *d, bool keep)
{
    if (d->pid > 0) {
        kill(d->pid, SIGKILL);
        waitpid(d->pid, nullptr, 0);
        d->pid = -1;
    }
    // A sanitizer's report in the device's log fails the test that ran it.
    std::string errs = device_stderr(*d);
    for (const char *report : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
        if (errs.find(report) != std::string::npos) {
            ADD_FAILURE() << "mainapp's log holds a " << report << " report:\n" << errs;
            // The folder stays, so that the log with the report can be read after the test.
            keep = true;
        }
    }
    device_root_close(&d->dr);
    if (!keep && !d->dir.empty()) {
        std::string cmd = "rm -rf '" + d->dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
}

bool device_write(Device *d, const std::vector<unsigned char> &bytes)
{
    return fd_write_all(d->dr.host_master, bytes.data(), bytes.size(), 20000) == bytes.size();
}

uint32_t device_send(Device *d, int code, const std::vector<unsigned char> &args,
                     const std::vector<unsigned char> &payload)
{
    // The factor is odd, so tags repeat only after 2^32 commands, and arithmetic wraps at 32 bits.
    // The first tag is 0x01010101 + 0x10203000 = 0x11213101, the second 0x12223202.
    uint32_t tag = d->next_tag++ * 0x01010101u + 0x10203000u;
    std::vector<unsigned char> block = make_frame(d->link, code, tag, args);
    if (command_has_payload(code)) {
        std::vector<unsigned char> p = payload;
        // A shorter payload is filled up with zeros and a longer one is cut, so the block has the
        // same size each time.
        p.resize(kPayloadLen, 0);
        block.insert(block.end(), p.begin(), p.end());
    }
    device_write(d, block);
    return tag;
}

bool device_reply(Device *d, Reply *r, int timeout_ms)
{
    unsigned char buf[kReplyLen];
    if (fd_read_exact(d->dr.host_master, buf, sizeof buf, timeout_ms) != sizeof buf)
        return false;
    return parse_reply(buf, sizeof buf, r);
}

bool device_command(Device *d, int code, Reply *r, const std::vector<unsigned char> &args,
                    const std::vector<unsigned char> &payload, int timeout_ms)
{
    device_send(d, code, args, payload);
    return device_reply(d, r, timeout_ms);
}

bool device_quiet(Device *d, int timeout_ms)
{
    unsigned char b;
    // True when no byte came in the whole time. A byte that does come is consumed, so a reply
    // cannot be read whole afterwards.
    return fd_read_exact(d->dr.host_master, &b, 1, timeout_ms) == 0;
}
