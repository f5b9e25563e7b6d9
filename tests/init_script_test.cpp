// The firmware's init script (packaging/S90mainapp), run with stand-in mainapps in a scratch
// folder, each device of a test in a folder of its own. The stand-ins are copies of a small
// program (init_script_standin.cpp) with their behaviour written at their end; the script runs
// nothing that is not a program for this machine.
//
// Every test runs the script under the machine's /bin/sh and, where it is installed, under
// busybox's sh with nothing on its PATH but busybox's applets: the board's shell and the
// applets the script may use, no more.
//
// The test process adopts the script's background watchers, as init does on the board, so that
// a watcher that has ended is reaped at once and not taken for a running one. (Where it cannot,
// as under qemu's user mode, the machine's own init reaps it, in its own time.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "scratch_dir.h"

namespace {

const std::string script = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) +
                           "/../packaging/S90mainapp";
const std::string standin = INIT_SCRIPT_STANDIN;

// The applets the script may use on the board: the busybox runs get these and nothing else.
const char *const applets[] = {"sh",    "cat",  "head", "tail", "grep", "wc",        "cp",
                               "mv",    "rm",   "mkdir", "chmod", "cmp", "sha256sum", "sync",
                               "sleep", "ln",   "ls",   "sed",  "sort", "setsid"};

std::string busybox()
{
    for (const char *p : {"/bin/busybox", "/usr/bin/busybox"}) {
        if (access(p, X_OK) == 0)
            return p;
    }
    return "";
}

// The shells a test runs the script under: "sh", and "busybox" where it is installed.
std::vector<std::string> shells()
{
    std::vector<std::string> s{"sh"};
    if (!busybox().empty())
        s.push_back("busybox");
    return s;
}

using Clock = std::chrono::steady_clock;

void reap()
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Waits up to the deadline for pred, reaping adopted processes meanwhile, as init would.
bool wait_until(const std::function<bool()> &pred, int seconds = 60)
{
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (Clock::now() >= end)
            return false;
        reap();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

int count(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
        n++;
    return n;
}

// Whether the process is running; one that has ended and waits to be reaped is not.
bool alive(const std::string &pid_text)
{
    reap();
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789\n") != std::string::npos)
        return false;
    pid_t pid = std::stoi(pid_text);
    if (kill(pid, 0) != 0)
        return false;
    std::string stat = ScratchDir::get("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// A stand-in mainapp: the stand-in program with its behaviour at its end.
std::string program(const std::string &tag, const std::string &action)
{
    return ScratchDir::get(standin) + "\nstandin " + tag + " " + action + "\n";
}

std::string sha256(const std::string &path)
{
    std::string out;
    FILE *p = popen(("sha256sum '" + path + "'").c_str(), "r");
    char buf[128];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    if (p)
        pclose(p);
    return out.substr(0, 64);
}

// One device: a folder with the script's places in it, run under one shell.
class Device {
public:
    Device(const std::string &root, const std::string &shell, const std::string &settings = "")
        : root_(root), shell_(shell), settings_(settings)
    {
        mkdir(root_.c_str(), 0755);
        mkdir(at("run").c_str(), 0755);
        mkdir(at("udc").c_str(), 0755);
        put("boot_id", "boot-1\n");
        if (shell_ == "busybox") {
            mkdir(at("bin").c_str(), 0755);
            for (const char *a : applets) {
                if (symlink(busybox().c_str(), at(std::string("bin/") + a).c_str()) != 0) {
                }
            }
        }
    }

    std::string at(const std::string &rel) const { return root_ + "/" + rel; }
    std::string get(const std::string &rel) const { return ScratchDir::get(at(rel)); }
    bool exists(const std::string &rel) const { return ScratchDir::exists(at(rel)); }
    void put(const std::string &rel, const std::string &data, mode_t mode = 0644) const
    {
        ScratchDir::put(at(rel), data);
        chmod(at(rel).c_str(), mode);
    }
    void put_app(const std::string &rel, const std::string &tag, const std::string &action) const
    {
        put(rel, program(tag, action), 0755);
    }
    // The watcher's good copy: a stand-in and its recorded digest.
    void put_good(const std::string &tag, const std::string &action) const
    {
        mkdir(at("watcher").c_str(), 0755);
        put_app("watcher/mainapp", tag, action);
        put("watcher/mainapp.sha256", sha256(at("watcher/mainapp")) + "\n");
    }
    // The factory copy in the root file system, with its digest.
    void put_factory(const std::string &tag, const std::string &action) const
    {
        mkdir(at("factory").c_str(), 0755);
        put_app("factory/mainapp", tag, action);
        put("factory/mainapp.sha256", sha256(at("factory/mainapp")) + "\n");
    }
    // Whether a host has the device configured, as the controller's state attribute says.
    void host(bool connected) const
    {
        mkdir(at("udc/ctl").c_str(), 0755);
        put("udc/ctl/state", connected ? "configured\n" : "not attached\n");
    }
    std::string log() const { return get("mainapp.log"); }
    // What the stand-in at rel is ("v1 link"), when it is one and whole; else "missing" or
    // "something else".
    std::string what(const std::string &rel) const
    {
        if (!exists(rel))
            return "missing";
        std::string data = get(rel);
        size_t at = data.rfind("\nstandin ");
        if (at == std::string::npos || data.back() != '\n')
            return "something else";
        std::string w = data.substr(at + 9, data.size() - at - 10);
        size_t sp = w.find(' ');
        return sp != std::string::npos && data == program(w.substr(0, sp), w.substr(sp + 1)) ? w : "something else";
    }
    const std::string &shell() const { return shell_; }

    // The shell command that runs the script with argument arg.
    std::string command(const std::string &arg) const
    {
        std::string env = "MAINAPP='" + at("app") + "' MAINAPP_LOG='" + at("mainapp.log") +
                          "' MAINAPP_PIDFILE='" + at("mainapp.pid") + "' MAINAPP_CONFIG='" +
                          at("mainapp.conf") + "' MAINAPP_GADGET='" + at("usb_gadget") +
                          "' MAINAPP_STAGING='" + at("update") + "' MAINAPP_KEEP='" + at("watcher") +
                          "' MAINAPP_FACTORY='" + at("factory/mainapp") + "' MAINAPP_RUN='" + at("run") +
                          "' MAINAPP_LINK='" + at("link") + "' MAINAPP_BOOT_ID='" + at("boot_id") +
                          "' USB_GADGET_CONFIGFS='" +
                          at("config") + "' USB_GADGET_UDC_CLASS='" + at("udc") +
                          "' STANDIN_RUNS='" + at("runs") + "' " + settings_ + " ";
        std::string sh = "sh";
        if (shell_ == "busybox") {
            env += "PATH='" + at("bin") + "' ";
            sh = at("bin/sh");
        }
        return env + sh + " '" + script + "' " + arg + " >'" + at("out") + "' 2>&1";
    }

    // Runs the script with argument arg; returns its exit status. Adopted processes that end
    // meanwhile are reaped, as init would.
    int run(const std::string &arg, std::string *out = nullptr) const
    {
        int st = wait_for(spawn(command(arg)));
        if (out)
            *out = get("out");
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    static pid_t spawn(const std::string &cmd)
    {
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        return pid;
    }

    static int wait_for(pid_t pid)
    {
        int st = -1;
        for (pid_t r; pid > 0 && (r = waitpid(-1, &st, 0)) != pid;) {
            if (r < 0 && errno != EINTR)
                return -1;
        }
        return st;
    }

    // The runs of the stand-ins so far, "TAG PID" each.
    std::vector<std::string> runs() const
    {
        std::vector<std::string> r;
        std::string text = get("runs");
        for (size_t p = 0, e; (e = text.find('\n', p)) != std::string::npos; p = e + 1)
            r.push_back(text.substr(p, e - p));
        return r;
    }
    std::string last_tag() const
    {
        auto r = runs();
        return r.empty() ? "" : r.back().substr(0, r.back().find(' '));
    }
    std::string last_pid() const
    {
        auto r = runs();
        return r.empty() ? "" : r.back().substr(r.back().find(' ') + 1);
    }

private:
    std::string root_;
    std::string shell_;
    std::string settings_;
};

class InitScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        ASSERT_TRUE(ScratchDir::exists(standin)) << "the stand-in program " << standin << " is not built";
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    void TearDown() override
    {
        stop_all();
        reap();
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    // A device in the folder name under the shell, with settings ("NAME=value ...").
    Device &device(const std::string &name, const std::string &shell, const std::string &settings = "")
    {
        devices_.push_back(std::make_unique<Device>(dir_.path() + "/" + name + "-" + shell, shell, settings));
        return *devices_.back();
    }

    // Stops every device at once.
    void stop_all()
    {
        std::vector<pid_t> pids;
        for (auto &d : devices_)
            pids.push_back(Device::spawn(d->command("stop")));
        while (!pids.empty()) {
            pid_t r = waitpid(-1, nullptr, 0);
            if (r < 0 && errno != EINTR)
                break;
            pids.erase(std::remove(pids.begin(), pids.end(), r), pids.end());
        }
    }

    ScratchDir dir_;
    std::vector<std::unique_ptr<Device>> devices_;
};

TEST_F(InitScript, StartRunsMainappAgainEachTimeItEndsAndStopEndsTheLoop)
{
    std::vector<Device *> all;
    for (const std::string &sh : shells()) {
        Device &d = device("loop", sh);
        d.put_app("app", "app", "exit 3");
        std::string out;
        ASSERT_EQ(d.run("start", &out), 0);
        EXPECT_EQ(out, "Starting mainapp\n");
        all.push_back(&d);
    }
    for (Device *d : all) {
        SCOPED_TRACE(d->shell());
        std::string watcher = d->get("mainapp.pid");
        ASSERT_TRUE(alive(watcher));
        ASSERT_TRUE(wait_until([&] { return d->runs().size() >= 2; }));
        ASSERT_TRUE(wait_until([&] { return count(d->log(), "mainapp ended with status 3, starting it again\n") >= 2; }));
        EXPECT_TRUE(contains(d->log(), "starting mainapp, sha256 " + sha256(d->at("app")).substr(0, 16)));

        std::string out;
        ASSERT_EQ(d->run("start", &out), 0);
        EXPECT_EQ(out, "mainapp: already running\n");
        EXPECT_EQ(d->get("mainapp.pid"), watcher);

        ASSERT_EQ(d->run("stop", &out), 0);
        EXPECT_EQ(out, "Stopping mainapp\n");
        EXPECT_FALSE(d->exists("mainapp.pid"));
        EXPECT_FALSE(alive(watcher));
    }
    std::vector<size_t> runs;
    for (Device *d : all)
        runs.push_back(d->runs().size());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (size_t i = 0; i < all.size(); i++)
        EXPECT_EQ(all[i]->runs().size(), runs[i]) << all[i]->shell();
}

TEST_F(InitScript, StopAndRestartEndTheRunningMainapp)
{
    for (const std::string &sh : shells()) {
        SCOPED_TRACE(sh);
        Device &d = device("restart", sh);
        d.put_app("app", "app", "link");
        ASSERT_EQ(d.run("start"), 0);
        ASSERT_TRUE(wait_until([&] { return d.runs().size() == 1; }));
        std::string first = d.last_pid();
        ASSERT_TRUE(alive(first));

        ASSERT_EQ(d.run("restart"), 0);
        EXPECT_FALSE(alive(first));
        ASSERT_TRUE(wait_until([&] { return d.runs().size() == 2; }));
        std::string second = d.last_pid();
        EXPECT_NE(second, first);
        EXPECT_TRUE(alive(second));

        ASSERT_EQ(d.run("stop"), 0);
        EXPECT_FALSE(alive(second));
        EXPECT_EQ(d.runs().size(), 2u);
    }
}

// The USB gadget is set up once per start, with the settings file's values, before mainapp
// runs; one that cannot be set up leaves its reason in the log and mainapp is started anyway.
TEST_F(InitScript, StartSetsUpTheGadgetFirstWithTheSettingsFile)
{
    for (const std::string &sh : shells()) {
        SCOPED_TRACE(sh);
        Device &d = device("gadget", sh);
        d.put_app("app", "app", "link");
        d.put("usb_gadget", "echo \"gadget $USB_GADGET_SERIAL $USB_GADGET_PRODUCT\" >>\"" + d.at("runs") +
                                "\"\necho 'usb_gadget: no luck' >&2\nexit 1\n");
        d.put("mainapp.conf", "# a comment\nUSB_GADGET_SERIAL=SN7\nUSB_GADGET_PRODUCT=\"Panel 400\"\n");
        std::string out;
        ASSERT_EQ(d.run("start", &out), 0);
        EXPECT_EQ(out, "Starting mainapp\n");
        ASSERT_TRUE(wait_until([&] { return d.runs().size() == 2; }));
        EXPECT_EQ(d.runs()[0], "gadget SN7 Panel 400");
        EXPECT_EQ(d.last_tag(), "app");
        EXPECT_TRUE(contains(d.log(), "usb_gadget: no luck\n"));

        ASSERT_EQ(d.run("start", &out), 0);
        EXPECT_EQ(out, "mainapp: already running\n");
        EXPECT_EQ(d.runs().size(), 2u);
    }
}

TEST_F(InitScript, UnknownActionIsRefused)
{
    Device &d = device("usage", "sh");
    std::string out;
    EXPECT_EQ(d.run("", &out), 1);
    EXPECT_TRUE(contains(out, "Usage: "));
    EXPECT_EQ(d.run("status", &out), 1);
}

// ---- The trial ----

const std::string fast = "MAINAPP_TRIES=2 MAINAPP_UP_SECONDS=2 MAINAPP_STABLE_SECONDS=3 MAINAPP_QUIET_SECONDS=3 "
                         "MAINAPP_BOOTS=2";
const std::string put_back = "put back the last good application, sha256 ";
const std::string kept = "; kept as the last good application, sha256 ";

// The pids of processes that hold file open.
std::vector<std::string> holders(const std::string &file)
{
    std::vector<std::string> pids;
    DIR *proc = opendir("/proc");
    while (proc) {
        dirent *e = readdir(proc);
        if (!e)
            break;
        std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string fds = "/proc/" + pid + "/fd";
        DIR *d = opendir(fds.c_str());
        while (d) {
            dirent *f = readdir(d);
            if (!f)
                break;
            char target[4096];
            ssize_t n = readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, size_t(n)) == file && alive(pid)) {
                pids.push_back(pid);
                break;
            }
        }
        if (d)
            closedir(d);
    }
    if (proc)
        closedir(proc);
    return pids;
}

// Each way a new application can fail its trial ends with the good copy put back and running,
// the failed one never kept, the watcher alive and nothing of the failed one left holding the
// link. The devices run side by side; the time each took is printed.
TEST_F(InitScript, EachApplicationThatFailsItsTrialIsReplacedByTheLastGoodOne)
{
    std::string elf = ScratchDir::get(standin);
    std::string other_machine = program("bad", "link");
    other_machine[18] = other_machine[18] == 40 ? 8 : 40; // e_machine: ARM, or MIPS on an ARM
    std::string garbage;
    for (int i = 0; i < 3000; i++)
        garbage += static_cast<char>((i * 7919 + 13) % 251);
    garbage.replace(0, 9, "echo hi\n;");
    struct Kind {
        const char *name;
        std::string content;
        bool host;        // a host has the device configured
        bool started;     // whether the watcher runs it at all
        int recorded;     // the runs that the stand-in itself records, or -1: not checked
        const char *why;  // the reason in the log
    } kinds[] = {
        {"garbage", garbage, false, false, 0, "is not an ELF program"},
        {"truncated", elf.substr(0, 4096), false, true, 0, "ended or stalled 2 times"},
        {"other-machine", other_machine, false, false, 0, "is a program for another machine"},
        {"exits-at-once", program("bad", "exit 1"), false, true, 2, "ended or stalled 2 times"},
        {"crashes-after-a-second", program("bad", "crash 1"), false, true, 2, "ended or stalled 2 times"},
        {"hangs-without-the-link", program("bad", "hang"), false, true, 2, "ended or stalled 2 times"},
        {"never-answers", program("bad", "link"), true, true, 1, "no answer in 3 s of a connected host"},
        {"answers-then-hangs", program("bad", "answer 2"), true, true, 1, "no answer in 3 s of a connected host"},
        {"kills-its-group", program("bad", "killgroup"), false, true, 2, "ended or stalled 2 times"},
        {"kills-its-parent", program("bad", "killparent"), false, true, 2, "ended or stalled 2 times"},
        {"forks-away", program("bad", "away"), false, true, 2, "ended or stalled 2 times"},
        {"spoils-the-good-copy", program("bad", "spoil"), true, true, 1, "no answer in 3 s of a connected host"},
    };
    struct Run {
        Device *d;
        const Kind *kind;
        Clock::time_point started;
        double seconds = -1;
    };
    std::vector<Run> all;
    for (const std::string &sh : shells()) {
        for (const Kind &k : kinds) {
            Device &d = device(k.name, sh, fast);
            d.put_good("good", "answer 0");
            d.put_factory("good", "answer 0");
            d.host(k.host);
            d.put("app", k.content, 0755);
            all.push_back({&d, &k, Clock::now()});
            ASSERT_EQ(d.run("start"), 0);
        }
    }
    ASSERT_TRUE(wait_until([&] {
        bool done = true;
        for (Run &r : all) {
            if (r.seconds < 0 && r.d->last_tag() == "good")
                r.seconds = std::chrono::duration<double>(Clock::now() - r.started).count();
            done = done && r.seconds >= 0;
        }
        return done;
    }, 120)) << [&] {
        std::string pending;
        for (Run &r : all)
            if (r.seconds < 0)
                pending += std::string(r.kind->name) + " under " + r.d->shell() + ":\n" + r.d->log() + "\n";
        return pending;
    }();
    for (Run &r : all) {
        SCOPED_TRACE(std::string(r.kind->name) + " under " + r.d->shell());
        std::cout << "[ fallback ] " << r.kind->name << " under " << r.d->shell() << ": the good copy runs after "
                  << r.seconds << " s\n";
        std::string log = r.d->log();
        ASSERT_EQ(count(log, put_back), 1) << log;
        EXPECT_TRUE(contains(log, r.kind->why)) << log;
        EXPECT_EQ(r.d->what("app"), "good answer 0");
        EXPECT_EQ(r.d->what("watcher/mainapp"), "good answer 0");
        EXPECT_EQ(r.d->get("watcher/mainapp.sha256"), sha256(r.d->at("app")) + "\n");
        EXPECT_FALSE(r.d->exists("app.tmp"));
        EXPECT_TRUE(alive(r.d->last_pid()));
        EXPECT_TRUE(alive(r.d->get("mainapp.pid"))) << "the watcher died";
        if (r.kind->recorded >= 0) {
            EXPECT_EQ(int(r.d->runs().size()) - 1, r.kind->recorded);
        }
        EXPECT_EQ(count(log, "mainapp not started: " + r.d->at("app") + " is "), r.kind->started ? 0 : 1) << log;
        EXPECT_TRUE(contains(r.d->get("watcher/last"), "rolled-back ")) << r.d->get("watcher/last");
        // Put back, it comes up and stays (its run is recorded before it says so).
        EXPECT_TRUE(wait_until([&] {
            std::string now = r.d->log();
            return contains(now.substr(now.find(put_back)), "init_tty done!\n");
        })) << r.d->log();
        // Only the good copy holds the link now, if anything does.
        for (const std::string &pid : holders(r.d->at("link"))) {
            EXPECT_EQ(pid, r.d->last_pid()) << "a process of the failed application holds the link";
        }
    }
    for (Run &r : all) {
        std::string name = r.kind->name;
        if (name == "hangs-without-the-link") {
            EXPECT_EQ(count(r.d->log(), "mainapp has not opened the host link after 2 s; stopping it\n"), 2);
        }
        if (name == "forks-away") {
            EXPECT_TRUE(contains(r.d->log(), "processes left behind by mainapp still held " + r.d->at("link")))
                << r.d->log();
        }
        if (name == "spoils-the-good-copy") {
            EXPECT_TRUE(contains(r.d->log(), "the factory application is the last good application now")) << r.d->log();
        }
    }
}

// A new application passes its trial only by answering its host over the stable time or by a
// confirmation for its own digest (from the host through mainapp, or on the board); one with no
// host waits on trial, neither kept nor rolled back.
TEST_F(InitScript, ATrialIsPassedByAnswersOrAConfirmationAndWaitsWithoutAHost)
{
    struct Case {
        const char *name;
        const char *action;
        bool host;
        const char *confirm;  // "host", "board", "wrong" or ""
        const char *passed;   // the line's words, or nullptr: still on trial
    } cases[] = {
        {"answers", "answer 0", true, "", "answered the host over "},
        {"host-confirms", "link", false, "host", "confirmed by the host"},
        {"board-confirms", "link", false, "board", "confirmed on the board"},
        {"wrong-digest", "link", false, "wrong", nullptr},
        {"no-host", "link", false, "", nullptr},
    };
    struct Run {
        Device *d;
        const Case *c;
    };
    std::vector<Run> all;
    for (const std::string &sh : shells()) {
        for (const Case &c : cases) {
            Device &d = device(c.name, sh, fast);
            d.put_good("v1", "answer 0");
            d.put_app("app", "v2", c.action);
            d.host(c.host);
            ASSERT_EQ(d.run("start"), 0);
            all.push_back({&d, &c});
        }
    }
    for (Run &r : all) {
        SCOPED_TRACE(std::string(r.c->name) + " under " + r.d->shell());
        ASSERT_TRUE(wait_until([&] { return contains(r.d->log(), "init_tty done!"); })) << r.d->log();
        ASSERT_TRUE(wait_until([&] { return contains(r.d->get("run/mainapp.state"), "trial trial\n"); }));
        std::string sha = sha256(r.d->at("app"));
        std::string c = r.c->confirm;
        if (c == "host" || c == "wrong")
            r.d->put("run/mainapp.confirm", (c == "wrong" ? std::string(64, 'a') : sha) + " host\n");
        if (c == "board") {
            std::string out;
            EXPECT_EQ(r.d->run("confirm", &out), 0) << out;
            EXPECT_TRUE(contains(out, "confirmed; it is the last good application")) << out;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(8));
    for (Run &r : all) {
        SCOPED_TRACE(std::string(r.c->name) + " under " + r.d->shell());
        std::string log = r.d->log(), sha = sha256(r.d->at("app"));
        EXPECT_EQ(r.d->runs().size(), 1u) << log;
        EXPECT_EQ(r.d->what("app"), "v2 " + std::string(r.c->action));
        EXPECT_FALSE(contains(log, put_back)) << log;
        if (r.c->passed) {
            EXPECT_TRUE(contains(log, "mainapp " + std::string(r.c->passed))) << log;
            EXPECT_TRUE(contains(log, kept + sha.substr(0, 16))) << log;
            EXPECT_EQ(r.d->get("watcher/mainapp"), r.d->get("app"));
            EXPECT_EQ(r.d->get("watcher/mainapp.sha256"), sha + "\n");
            EXPECT_TRUE(contains(r.d->get("run/mainapp.state"), "trial confirmed\n"));
        } else {
            EXPECT_FALSE(contains(log, kept)) << log;
            EXPECT_EQ(r.d->what("watcher/mainapp"), "v1 answer 0");
            EXPECT_TRUE(contains(r.d->get("run/mainapp.state"), "trial trial\n"));
        }
        if (std::string(r.c->confirm) == "wrong") {
            EXPECT_TRUE(contains(log, "a confirmation for sha256 aaaaaaaaaaaaaaaa ignored")) << log;
        }
    }
}

// The trial's counts outlive a restart of the watcher (a reboot): an application that never lasts
// a boot is rolled back after the boots on trial, and one that lasted a boot starts its count
// again.
TEST_F(InitScript, BootsOnTrialAreCountedAcrossRestarts)
{
    for (const std::string &sh : shells()) {
        SCOPED_TRACE(sh);
        Device &loop = device("reboots", sh, fast + " MAINAPP_STABLE_SECONDS=30");
        Device &lasts = device("lasts", sh, fast);
        for (Device *d : {&loop, &lasts}) {
            d->put_good("v1", "answer 0");
            d->put_app("app", "v2", "link");
        }
        // Three boots: the first two count, the third finds the trial failed.
        for (int boot = 1; boot <= 3; boot++) {
            for (Device *d : {&loop, &lasts}) {
                d->put("boot_id", "boot-" + std::to_string(boot) + "\n");
                ASSERT_EQ(d->run("start"), 0);
            }
            ASSERT_TRUE(wait_until([&] { return loop.runs().size() >= size_t(boot); })) << loop.log();
            // "lasts" runs its stable time in each boot before the next.
            ASSERT_TRUE(wait_until([&] {
                std::string t = lasts.get("watcher/trial");
                return contains(t, "boots 0\n") && contains(t, "boot boot-" + std::to_string(boot) + "\n");
            }, 30))
                << lasts.get("watcher/trial");
            if (boot < 3) {
                for (Device *d : {&loop, &lasts}) {
                    ASSERT_EQ(d->run("stop"), 0);
                }
            }
        }
        ASSERT_TRUE(wait_until([&] { return loop.last_tag() == "v1"; })) << loop.log();
        EXPECT_TRUE(contains(loop.log(), "mainapp on trial did not run 30 s in 2 boots; " + put_back)) << loop.log();
        EXPECT_EQ(loop.runs().size(), 3u);
        EXPECT_EQ(lasts.last_tag(), "v2");
        EXPECT_FALSE(contains(lasts.log(), put_back)) << lasts.log();
        stop_all();
    }
}

// ---- The update install ----

struct Staged {
    std::string manifest;
    std::vector<std::pair<std::string, std::string>> parts;
};

// The staged set of a program split into parts of at most part_size bytes.
Staged stage(const std::string &prog, const std::string &digest, size_t part_size)
{
    Staged s;
    s.manifest = "lcd-update 1\nsize " + std::to_string(prog.size()) + "\nsha256 " + digest + "\n";
    for (size_t at = 0, i = 0; at < prog.size(); at += part_size, i++) {
        char name[16];
        snprintf(name, sizeof name, "part.%03zu", i);
        s.parts.emplace_back(name, prog.substr(at, part_size));
        s.manifest += "part " + std::string(name) + " " + std::to_string(s.parts.back().second.size()) + "\n";
    }
    return s;
}

void put_staged(const Device &d, const Staged &s, bool with_manifest = true)
{
    mkdir(d.at("update").c_str(), 0755);
    for (auto &p : s.parts)
        d.put("update/" + p.first, p.second);
    if (with_manifest)
        d.put("update/manifest", s.manifest);
}

std::string digest_of(const Device &d, const std::string &data)
{
    d.put("digest.tmp", data);
    std::string h = sha256(d.at("digest.tmp"));
    unlink(d.at("digest.tmp").c_str());
    return h;
}

// Whether the staging folder is there and empty.
bool staging_empty(const Device &d)
{
    DIR *dir = opendir(d.at("update").c_str());
    if (!dir)
        return false;
    int entries = 0;
    while (dirent *e = readdir(dir))
        entries += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    closedir(dir);
    return entries == 0;
}

// A good staged set is installed at start: the installed application is kept as the fallback
// when it is the good copy or there is none, and dropped when it never proved itself.
TEST_F(InitScript, StartInstallsAGoodStagedUpdate)
{
    struct Case {
        const char *name;
        bool app_is_good;
        bool has_good;
        const char *good_after; // tag of the good copy afterwards
    } cases[] = {
        {"app-is-the-good-copy", true, true, "v1"},
        {"no-good-copy", false, false, "v1"},
        {"app-never-proved-itself", false, true, "v0"},
    };
    for (const std::string &sh : shells()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " under " + sh);
            Device &d = device(c.name, sh, "MAINAPP_STABLE_SECONDS=60");
            d.put_app("app", "v1", "link");
            if (c.has_good)
                d.put_good(c.app_is_good ? "v1" : "v0", "link");
            std::string v2 = program("v2", "link");
            std::string digest = digest_of(d, v2);
            put_staged(d, stage(v2, digest, 4000));
            ASSERT_EQ(d.run("start"), 0);
            EXPECT_EQ(d.what("app"), "v2 link");
            EXPECT_EQ(d.what("watcher/mainapp"), c.good_after + std::string(" link"));
            EXPECT_FALSE(d.exists("app.new"));
            EXPECT_TRUE(staging_empty(d));
            EXPECT_EQ(count(d.log(), "mainapp update"), 1) << d.log();
            EXPECT_TRUE(contains(d.log(), "mainapp update installed: " + std::to_string(v2.size()) +
                                              " bytes, sha256 " + digest + "\n"))
                << d.log();
            ASSERT_TRUE(wait_until([&] { return d.last_tag() == "v2"; }));
        }
    }
}

// A set that is not whole or not what its manifest says installs nothing: the staging folder
// is emptied and one line says why.
TEST_F(InitScript, StartRefusesAStagedUpdateThatIsNotWhole)
{
    struct Case {
        const char *name;
        std::function<void(Staged &, std::string &digest)> spoil;
        const char *line;
    } cases[] = {
        {"no-manifest", [](Staged &s, std::string &) { s.manifest.clear(); }, "mainapp update: incomplete, removed"},
        {"empty-manifest", [](Staged &s, std::string &) { s.manifest.clear(); },
         "mainapp update: incomplete, removed"},
        {"missing-part", [](Staged &s, std::string &) { s.parts.erase(s.parts.begin() + 1); },
         "mainapp update refused: part.001 is missing"},
        {"part-too-short", [](Staged &s, std::string &) { s.parts[2].second.pop_back(); },
         "mainapp update refused: part.002 has "},
        {"wrong-digest", [](Staged &, std::string &digest) { digest[10] = digest[10] == '0' ? '1' : '0'; },
         "mainapp update refused: sha256 of the parts is "},
        {"damaged-part", [](Staged &s, std::string &) { s.parts[0].second[100] ^= 1; },
         "mainapp update refused: sha256 of the parts is "},
        {"part-out-of-order",
         [](Staged &s, std::string &) {
             size_t a = s.manifest.find("part part.000"), b = s.manifest.find("part part.001");
             std::swap(s.manifest[a + 12], s.manifest[b + 12]);
         },
         "mainapp update refused: manifest line 4 is not \"part part.000 BYTES\""},
        {"name-out-of-the-folder",
         [](Staged &s, std::string &) {
             s.manifest.replace(s.manifest.find("part part.001"), 13, "part ../app.x");
         },
         "mainapp update refused: manifest line 5 is not \"part part.001 BYTES\""},
        {"sizes-do-not-add-up",
         [](Staged &s, std::string &) { s.manifest.replace(s.manifest.find("size "), 5, "size 1"); },
         "mainapp update refused: the parts hold "},
        {"octal-looking-size",
         [](Staged &s, std::string &) { s.manifest.replace(s.manifest.find("size "), 5, "size 0"); },
         "mainapp update refused: manifest line 2 is not \"size BYTES\""},
        {"other-format", [](Staged &s, std::string &) { s.manifest.replace(11, 1, "2"); },
         "mainapp update refused: manifest line 1 is not \"lcd-update 1\""},
        {"manifest-cut-short", [](Staged &s, std::string &) { s.manifest.resize(s.manifest.size() - 3); },
         "mainapp update refused: the manifest does not end with a line end"},
        {"extra-line", [](Staged &s, std::string &) { s.manifest += "reboot now\n"; },
         " is not \"part part."},
        {"command-in-the-digest",
         [](Staged &, std::string &digest) { digest = "$(touch pwned)" + digest.substr(14); },
         "mainapp update refused: manifest line 3 is not \"sha256 DIGEST\""},
    };
    for (const std::string &sh : shells()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " under " + sh);
            Device &d = device(c.name, sh, "MAINAPP_STABLE_SECONDS=60");
            d.put_app("app", "v1", "link");
            d.put_good("v1", "link");
            std::string v2 = program("v2", "link");
            std::string digest = digest_of(d, v2);
            Staged s = stage(v2, digest, 4000);
            ASSERT_GE(s.parts.size(), 3u);
            std::string good_manifest = s.manifest;
            c.spoil(s, digest);
            if (s.manifest == good_manifest)
                s.manifest = stage(v2, digest, 4000).manifest;
            put_staged(d, s, std::string(c.name) != "no-manifest");
            ASSERT_EQ(d.run("start"), 0);
            EXPECT_EQ(d.what("app"), "v1 link");
            EXPECT_EQ(d.what("watcher/mainapp"), "v1 link");
            EXPECT_FALSE(d.exists("app.new"));
            EXPECT_TRUE(staging_empty(d));
            EXPECT_FALSE(ScratchDir::exists("pwned") || d.exists("pwned") || ScratchDir::exists("/pwned"));
            std::string log = d.log();
            EXPECT_EQ(count(log, "mainapp update"), 1) << log;
            EXPECT_TRUE(contains(log, c.line)) << log;
            // Kept for the host to ask after, with the line that says why.
            EXPECT_TRUE(contains(d.get("watcher/last"), "refused mainapp update")) << d.get("watcher/last");
            ASSERT_TRUE(wait_until([&] { return d.last_tag() == "v1"; }));
            EXPECT_TRUE(wait_until([&] { return contains(d.get("run/mainapp.state"), "update refused\n"); }));
        }
        stop_all();
    }
}

// A set that cannot be joined where the application lives (no room, or no way to write there) is
// refused with the reason, kept for the host, and the application stays.
TEST_F(InitScript, AnUpdateThatCannotBeWrittenIsRefusedAndSaysSo)
{
    for (const std::string &sh : shells()) {
        SCOPED_TRACE(sh);
        Device &d = device("no-room", sh, "MAINAPP_STABLE_SECONDS=60");
        d.put_app("app", "v1", "link");
        d.put_good("v1", "link");
        std::string v2 = program("v2", "link");
        put_staged(d, stage(v2, digest_of(d, v2), 4000));
        mkdir(d.at("app.new").c_str(), 0755);   // what the join would write cannot be written
        ASSERT_EQ(d.run("start"), 0);
        EXPECT_TRUE(contains(d.log(), "mainapp update refused: cannot write " + d.at("app.new") + "\n")) << d.log();
        EXPECT_EQ(d.get("watcher/last"), "refused mainapp update refused: cannot write " + d.at("app.new") + "\n");
        ASSERT_TRUE(wait_until([&] { return d.last_tag() == "v1"; }));
        EXPECT_EQ(d.what("app"), "v1 link");
        rmdir(d.at("app.new").c_str());
    }
}

// A power cut at any point of an update leaves the old application or the new one whole: each
// case is the files as a cut at that point leaves them, then the next start.
TEST_F(InitScript, APowerCutDuringAnUpdateLeavesTheOldOrTheNewApplication)
{
    struct Case {
        const char *name;
        std::function<void(const Device &, const Staged &, const std::string &v1, const std::string &v2)> cut;
        const char *runs; // the tag that runs after the next start
    } cases[] = {
        {"during-the-part-uploads",
         [](const Device &d, const Staged &s, const std::string &, const std::string &) {
             Staged some = s;
             some.parts.resize(2);
             some.parts[1].second.resize(100);
             some.manifest.clear();
             put_staged(d, some);
         },
         "v1"},
        {"while-joining-the-parts",
         [](const Device &d, const Staged &s, const std::string &, const std::string &v2) {
             put_staged(d, s);
             d.put("app.new", v2.substr(0, 5000));
         },
         "v2"},
        {"after-the-old-one-became-the-fallback",
         [](const Device &d, const Staged &s, const std::string &, const std::string &v2) {
             put_staged(d, s);
             d.put("app.new", v2, 0755);
             unlink(d.at("app").c_str());
         },
         "v2"},
        {"after-the-new-one-was-renamed",
         [](const Device &d, const Staged &s, const std::string &, const std::string &v2) {
             put_staged(d, s);
             d.put("app", v2, 0755);
         },
         "v2"},
        {"while-putting-the-good-copy-back",
         [](const Device &d, const Staged &, const std::string &v1, const std::string &) {
             d.put("app", program("bad", "exit 1"), 0755);
             d.put("app.tmp", v1.substr(0, 3000), 0755);
         },
         "v1"},
        {"while-marking-the-good-copy",
         [](const Device &d, const Staged &, const std::string &, const std::string &) {
             // v1 was being kept: its digest recorded as the next one, the copy in place, the
             // record not yet renamed over the last one's.
             d.put("watcher/mainapp.sha256.next", sha256(d.at("watcher/mainapp")) + "\n");
             d.put("watcher/mainapp.sha256", std::string(64, 'b') + "\n");
         },
         "v1"},
        {"with-the-good-copy-damaged",
         [](const Device &d, const Staged &, const std::string &, const std::string &) {
             d.put("app", program("bad", "exit 1"), 0755);
             d.put("watcher/mainapp", "damaged", 0755);
         },
         "v1"},
        {"with-the-application-gone",
         [](const Device &d, const Staged &, const std::string &, const std::string &) {
             unlink(d.at("app").c_str());
         },
         "v1"},
    };
    std::string v1 = program("v1", "link"), v2 = program("v2", "link");
    std::vector<std::pair<Device *, const Case *>> all;
    for (const std::string &sh : shells()) {
        for (const Case &c : cases) {
            Device &d = device(c.name, sh, "MAINAPP_TRIES=2 MAINAPP_UP_SECONDS=2 MAINAPP_STABLE_SECONDS=60");
            d.put("app", v1, 0755);
            d.put_good("v1", "link");
            d.put_factory("v1", "link");
            c.cut(d, stage(v2, digest_of(d, v2), 4000), v1, v2);
            ASSERT_EQ(d.run("start"), 0);
            all.emplace_back(&d, &c);
        }
    }
    for (auto &[d, c] : all) {
        {
            SCOPED_TRACE(std::string(c->name) + " under " + d->shell());
            ASSERT_TRUE(wait_until([&] { return d->last_tag() == c->runs; })) << d->log();
            ASSERT_TRUE(wait_until([&] { return d->what("app") == c->runs + std::string(" link"); })) << d->log();
            EXPECT_EQ(d->what("watcher/mainapp"), "v1 link");
            EXPECT_FALSE(d->exists("app.new"));
            EXPECT_FALSE(d->exists("app.tmp"));
            EXPECT_TRUE(staging_empty(*d));
        }
    }
}

// ---- The log bound ----

// A host that floods the link makes mainapp write fast for as long as it likes: the log and its
// old copy each stay within the bound plus what arrives in a few seconds, and the application
// that writes is neither stopped nor restarted. The peaks are printed.
TEST_F(InitScript, TheLogStaysBoundedWhileMainappWritesFast)
{
    const long log_max = 65536, rate = 262144, seconds = 6;
    struct Watch {
        Device *d;
        long peak_log = 0, peak_old = 0, peak_both = 0;
    };
    std::vector<Watch> all;
    for (const std::string &sh : shells()) {
        // A start whose link line the watcher missed would be stopped after 4 s.
        Device &d = device("flood", sh, "MAINAPP_LOG_MAX=" + std::to_string(log_max) + " MAINAPP_UP_SECONDS=4");
        d.put_app("app", "flood", "flood " + std::to_string(rate) + " " + std::to_string(seconds));
        ASSERT_EQ(d.run("start"), 0);
        all.push_back({&d});
    }
    auto size = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0L;
    };
    ASSERT_TRUE(wait_until([&] {
        bool done = true;
        for (Watch &w : all) {
            long l = size(w.d->at("mainapp.log")), o = size(w.d->at("mainapp.log.old"));
            w.peak_log = std::max(w.peak_log, l);
            w.peak_old = std::max(w.peak_old, o);
            w.peak_both = std::max(w.peak_both, l + o);
            done = done && (contains(w.d->log(), "flood done\n") || contains(w.d->get("mainapp.log.old"), "flood done\n"));
        }
        return done;
    }, 90));
    // Each file: the bound, plus what arrives between two looks of a loaded watcher (3 s here;
    // about 1 s is the usual), plus one write. Unbounded, the log would hold rate * seconds.
    const long each = log_max + 3 * rate + 4096;
    for (Watch &w : all) {
        SCOPED_TRACE(w.d->shell());
        std::cout << "[ log bound ] under " << w.d->shell() << ": " << rate * seconds << " bytes written at " << rate
                  << " bytes/s, bound " << log_max << ": log at most " << w.peak_log << ", old log " << w.peak_old
                  << ", both " << w.peak_both << "\n";
        EXPECT_LE(w.peak_log, each);
        EXPECT_LE(w.peak_old, each);
        EXPECT_LE(w.peak_both, 2 * each);
        EXPECT_GT(w.peak_old, log_max);
        EXPECT_EQ(w.d->runs().size(), 1u);
        EXPECT_TRUE(alive(w.d->last_pid()));
    }
}

// ---- The USB gadget ----

// A gadget that something unbound is bound again: first to the controller usb_gadget would
// choose (it was never bound), then to the one it was bound to since.
TEST_F(InitScript, TheWatcherBindsTheGadgetAgainWhenItIsUnbound)
{
    std::vector<Device *> all;
    for (const std::string &sh : shells()) {
        Device &d = device("udc", sh);
        d.put_app("app", "app", "link");
        d.put("udc/a.udc/state", "configured\n");
        d.put("udc/b.udc/state", "configured\n");
        d.put("config/usb_gadget/mainapp/UDC", "");
        ASSERT_EQ(d.run("start"), 0);
        all.push_back(&d);
    }
    auto udc = [](Device *d) { return d->get("config/usb_gadget/mainapp/UDC"); };
    for (Device *d : all) {
        SCOPED_TRACE(d->shell());
        ASSERT_TRUE(wait_until([&] { return udc(d) == "a.udc\n"; }, 30)) << d->log();
        // The line follows the write that binds it.
        ASSERT_TRUE(wait_until([&] { return contains(d->log(), "USB gadget was unbound; bound it to a.udc again\n"); }))
            << d->log();
        EXPECT_EQ(count(d->log(), "USB gadget was unbound; bound it to a.udc again\n"), 1);
        ASSERT_TRUE(wait_until([&] { return d->runs().size() == 1; }));
        d->put("config/usb_gadget/mainapp/UDC", "b.udc\n");
    }
    // The watchers look once a second and say nothing of a binding they find; several looks
    // time, even on a loaded machine, for them to see where it is bound now.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    for (Device *d : all)
        d->put("config/usb_gadget/mainapp/UDC", "\n");
    for (Device *d : all) {
        SCOPED_TRACE(d->shell());
        ASSERT_TRUE(wait_until([&] { return udc(d) == "b.udc\n"; }, 30)) << d->log();
        ASSERT_TRUE(wait_until([&] { return contains(d->log(), "USB gadget was unbound; bound it to b.udc again\n"); }));
        // mainapp went on running throughout.
        EXPECT_EQ(d->runs().size(), 1u);
        EXPECT_TRUE(alive(d->last_pid()));
    }
}

} // namespace
