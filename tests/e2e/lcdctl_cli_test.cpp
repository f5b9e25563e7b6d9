// lcdctl's command line against a simulated device: strict arguments and exit statuses, JSON
// output parsed back, --quiet and --version, and how it finds a device (list, LCDCTL_PORT, the
// messages when there is none or several). Device listings read a made-up sysfs tree, never
// this PC's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/stat.h>

#include "pty_pair.h"
#include "sim_process.h"

namespace {

using nlohmann::json;

// What poses as a simulator: a folder DIR/lcdsim-root laid out as lcdsim lays out its own, and
// a process in DIR that is no simulator (a copy of cat named lcdsim, waiting on its input) as
// `lcdsim` run there would be. Each part is made right and then spoilt as a case asks.
struct Poser {
    std::string dir;   // the process's working folder
    std::string sim;   // dir/lcdsim-root
    PtyPair line;      // the terminal its host-port leads to, unless a case leads it elsewhere
    pid_t pid = -1;
    int feed = -1;     // the process's input, never written
    std::string proc;  // a /proc of its own: its process, and the test's
    std::unique_ptr<Poser> twin;  // a second such process, when a case needs one
    ~Poser()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (feed >= 0)
            close(feed);
        pty_close(&line);
    }
    // What lcdctl sent to the terminal since the last call.
    size_t received()
    {
        size_t n = 0;
        unsigned char buf[4096];
        ssize_t got;
        while ((got = read(line.master, buf, sizeof buf)) > 0)
            n += static_cast<size_t>(got);
        return n;
    }
};

// Starts program (with argv[0] "lcdsim") in p->dir, as uid when that is not -1 (root only).
inline bool poser_start(Poser *p, const std::string &program, uid_t uid = static_cast<uid_t>(-1))
{
    int in[2];
    if (pipe(in) != 0)
        return false;
    p->pid = fork();
    if (p->pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(in[0], 0);
        dup2(null, 1);
        dup2(null, 2);
        close(in[1]);
        if (chdir(p->dir.c_str()) != 0 ||
            (uid != static_cast<uid_t>(-1) && (setgid(uid) != 0 || setuid(uid) != 0)))
            _exit(127);
        char name[] = "lcdsim";
        char *av[] = {name, nullptr};
        execv(program.c_str(), av);
        _exit(127);
    }
    close(in[0]);
    p->feed = in[1];
    return p->pid > 0;
}

inline std::string real_dir_of(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? buf : path;
}

inline std::string user_name(uid_t uid)
{
    passwd *pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : "uid " + std::to_string(uid);
}

class LcdctlCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(sim_start(&s, &err)) << err;
    }
    void TearDown() override { sim_stop(&s, HasFailure()); }

    // lcdctl with a working directory and environment of the test's own: env is "NAME=VALUE" words.
    RunResult run_in(const std::string &cwd, const std::vector<std::string> &env, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"/usr/bin/env", "-C", cwd, "-u", "LCDCTL_PORT"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(LCDCTL_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, s.dir);
    }

    // A sysfs tree with USB serial ports under dir/sys: each entry is ttyACM name, vendor id,
    // maker, product id, product, serial ("" for none).
    std::string fake_sysfs(const std::vector<std::vector<std::string>> &ports)
    {
        std::string sys = s.dir + "/sys";
        for (const char *d : {"", "/class", "/class/tty", "/devices", "/devices/usb1"})
            mkdir((sys + d).c_str(), 0755);
        int n = 0;
        for (const auto &p : ports) {
            std::string usb = sys + "/devices/usb1/1-" + std::to_string(++n);
            std::string intf = usb + "/1-" + std::to_string(n) + ":1.0";
            mkdir(usb.c_str(), 0755);
            mkdir(intf.c_str(), 0755);
            write_file(usb + "/idVendor", p[1] + "\n");
            write_file(usb + "/manufacturer", p[2] + "\n");
            write_file(usb + "/idProduct", p[3] + "\n");
            write_file(usb + "/product", p[4] + "\n");
            if (!p[5].empty())
                write_file(usb + "/serial", p[5] + "\n");
            std::string cls = sys + "/class/tty/" + p[0];
            mkdir(cls.c_str(), 0755);
            EXPECT_EQ(symlink(intf.c_str(), (cls + "/device").c_str()), 0);
        }
        mkdir((sys + "/class/tty/ttyS0").c_str(), 0755);  // not a USB port: never listed
        return sys;
    }

    // A /proc of the test's own at dir/NAME: entries that lead to the real processes pids.
    std::string fake_proc(const std::string &name, const std::vector<pid_t> &pids)
    {
        std::string proc = s.dir + "/" + name;
        mkdir(proc.c_str(), 0755);
        for (pid_t p : pids)
            EXPECT_EQ(symlink(("/proc/" + std::to_string(p)).c_str(), (proc + "/" + std::to_string(p)).c_str()), 0);
        return proc;
    }

    Sim s;
};

TEST_F(LcdctlCli, ArgumentsOutOfRangeAreRefusedWithTheRangeAndNothingIsSent)
{
    // The device sets its start-up level on its own, a moment after the link is up.
    ASSERT_TRUE(sim_wait_backlight(s, "60")) << sim_backlight(s);
    const int rates = count_of(sim_log(s), "set  frameTime");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"rotate", "45"}, "lcdctl: rotate: 45 is not one of 0, 90, 180, 270 (raw codes need --raw)"},
        {{"rotate", "-90"}, "lcdctl: rotate: -90 is not one of 0, 90, 180, 270"},
        {{"rotate", "ninety"}, "lcdctl: rotate: ninety is not a whole number"},
        {{"rotate", "--raw", "300"}, "lcdctl: rotate: 300 is not a raw code in 0..255"},
        {{"brightness", "101"}, "lcdctl: brightness: 101 is not a whole number in 0..100"},
        {{"brightness", "300"}, "lcdctl: brightness: 300 is not a whole number in 0..100"},
        {{"brightness", "5x"}, "lcdctl: brightness: 5x is not a whole number in 0..100"},
        {{"brightness"}, "lcdctl: brightness: level is required"},
        {{"fps", "256"}, "lcdctl: fps: 256 is not a whole number in 0..255"},
        {{"ack", "256"}, "lcdctl: ack: 256 is not a whole number in 0..255"},
        {{"version", "extra"}, "lcdctl: version: unexpected argument extra"},
        {{"fan", "1", "2"}, "lcdctl: fan: unexpected arguments 1 2"},
        {{"upload", "a"}, "lcdctl: upload: remote is required"},
        {{"stream", "--pattern", "--frames", "0"}, "lcdctl: stream: 0 is not a whole number in 1..100000000"},
        {{"stream", "--pattern", "--fps", "300"},
         "lcdctl: stream: 300 is not a rate of pictures per second above 0 and at most 255"},
        {{"stream", "--pattern", "--fps", "0"}, "lcdctl: stream: 0 is not a rate of pictures per second above 0"},
        {{"pages", "--fps", "0"}, "lcdctl: pages: 0 is not a rate of pages per second above 0 and at most 30"},
        {{"pages", "--seconds", "1.5"}, "lcdctl: pages: 1.5 is not a whole number in 1..31536000"},
        {{"show", "x.png", "--fit", "--fill"}, "lcdctl: show: --fit excludes --fill"},
        {{"show", "x.png", "--background", "purple"}, "lcdctl: show: purple is not a colour"},
        {{"--timeout", "0", "version"}, "lcdctl: --timeout: 0 is not a whole number of seconds in 1..3600"},
        {{"--quiet", "--bogus", "version"}, "lcdctl: version: unexpected argument --bogus"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        RunResult r = lcdctl(s, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(line_count(r.err), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The device saw none of them: the next command is the first it answers after start-up.
    EXPECT_EQ(count_of(sim_log(s), "set  frameTime"), rates) << sim_log(s);
    EXPECT_EQ(sim_backlight(s), "60");

    // Raw codes are there for whoever needs them; options may follow the command.
    RunResult r = lcdctl(s, {"rotate", "7", "--raw", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["code"], 7);
    EXPECT_EQ(j["degrees"], 0);
}

TEST_F(LcdctlCli, JsonGivesOneObjectPerCommandAndQuietNothing)
{
    write_file(s.dir + "/up.bin", "twelve bytes");
    struct Case {
        std::vector<std::string> args;
        json want;  // fields that must be there with these values
    };
    const Case cases[] = {
        {{"version"}, {{"command", "version"}, {"ok", true}, {"version", "tavo_2024091003_01"}}},
        {{"brightness", "30"}, {{"command", "brightness"}, {"ok", true}, {"level", 30}}},
        {{"rotate", "270"}, {{"command", "rotate"}, {"ok", true}, {"degrees", 270}, {"code", 3}}},
        {{"fan"}, {{"command", "fan"}, {"ok", true}, {"group", 0}, {"position", 0}}},
        {{"upload", s.dir + "/up.bin", "/media/up.bin"},
         {{"command", "upload"}, {"ok", true}, {"bytes", 12}, {"remote", "/media/up.bin"}, {"stored", nullptr}}},
        {{"ack"}, {{"command", "ack"}, {"ok", true}, {"code", 254}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--json");
        RunResult r = lcdctl(s, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(line_count(r.out), 1) << r.out;
        json j = json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        for (auto &[k, v] : c.want.items())
            EXPECT_EQ(j[k], v) << k;
    }

    // A failure is an object too, and the one-line reason still goes to stderr.
    RunResult r = lcdctl(s, {"--json", "upload", s.dir, "/media/x"});
    EXPECT_EQ(r.status, 1);
    json j = json::parse(r.out);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"], "upload: " + s.dir + ": a folder, not a file to upload");
    EXPECT_EQ(r.err, "lcdctl: upload: " + s.dir + ": a folder, not a file to upload\n");
    // A file is named by any bytes; its stray bytes are shown escaped, in JSON too.
    std::string odd = s.dir + "/\xff.png";
    r = lcdctl(s, {"--json", "show", odd});
    EXPECT_EQ(r.status, 1);
    j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out << r.err;
    EXPECT_EQ(j["error"], "show: " + s.dir + "/\\xff.png: No such file or directory");
    EXPECT_EQ(r.err, "lcdctl: show: " + s.dir + "/\\xff.png: No such file or directory\n");
    r = lcdctl(s, {"--json", "brightness", "101"});
    EXPECT_EQ(r.status, 2);
    j = json::parse(r.out);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["failure"], "usage");
    r = lcdctl(s, {"--json", "--timeout", "1", "--key", "wrongkey", "fan"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(json::parse(r.out)["failure"], "no reply");

    r = lcdctl(s, {"--quiet", "brightness", "40"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sim_backlight(s), "40");

    r = lcdctl(s, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "lcdctl 0.1.0\n");
    r = lcdctl(s, {"--version", "--json"});
    EXPECT_EQ(json::parse(r.out)["lcdctl"], "0.1.0");
}

TEST_F(LcdctlCli, StreamWithJsonLinesPrintsAnObjectPerPictureThenTheSummary)
{
    RunResult r = lcdctl(s, {"stream", "--pattern", "--frames", "5", "--json-lines"}, 60000);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(line_count(r.out), 6) << r.out;
    std::istringstream lines(r.out);
    std::string line;
    for (int n = 1; n <= 5 && std::getline(lines, line); n++) {
        json j = json::parse(line);
        EXPECT_EQ(j["picture"], n);
        EXPECT_EQ(j["file"], "pattern " + std::to_string(n - 1));
        EXPECT_GT(j["bytes"].get<int>(), 0);
    }
    ASSERT_TRUE(std::getline(lines, line));
    json sum = json::parse(line);
    EXPECT_EQ(sum["command"], "stream");
    EXPECT_EQ(sum["ok"], true);
    EXPECT_EQ(sum["pictures"], 5);
}

TEST_F(LcdctlCli, ListShowsSimulatorsAndUsbPortsWithTheirIds)
{
    std::string sys = fake_sysfs({{"ttyACM0", "1d6b", "Maker One", "0104", "Panel", "SN0001"},
                                  {"ttyACM3", "0483", "", "5740", "", ""}});
    RunResult r = run_in(s.dir, {"LCDCTL_SYSFS_ROOT=" + sys}, {"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("simulator  " + s.port + "  (device root " + s.root + ")\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("usb        /dev/ttyACM0  vendor 1d6b Maker One, product 0104 Panel, serial SN0001\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("usb        /dev/ttyACM3  vendor 0483, product 5740\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ttyS0"), std::string::npos) << r.out;

    r = run_in(s.dir, {"LCDCTL_SYSFS_ROOT=" + sys}, {"list", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out);
    int usb = 0;
    bool ours = false;
    for (const json &d : j["devices"]) {
        if (d["kind"] == "usb") {
            usb++;
            if (d["port"] == "/dev/ttyACM0") {
                EXPECT_EQ(d["serial"], "SN0001");
            }
        }
        ours = ours || (d["kind"] == "simulator" && d["port"] == s.port);
    }
    EXPECT_EQ(usb, 2);
    EXPECT_TRUE(ours) << r.out;
}

// A simulator started with options that take a value (--http 0, --log-limit N) is found by its
// process like a plain one; with both running, a command without --port names the two rather
// than talking to the plain one alone.
TEST_F(LcdctlCli, SimulatorsStartedWithOptionsAreFoundByTheirProcess)
{
    Sim viewed;
    viewed.options = {"--http", "127.0.0.1:0", "--log-limit", "65536"};
    std::string err;
    ASSERT_TRUE(sim_start(&viewed, &err)) << err;
    const std::string empty = s.dir + "/empty";
    mkdir(empty.c_str(), 0755);
    const std::string proc = fake_proc("proc", {getpid(), s.pid, viewed.pid});
    const std::vector<std::string> env = {"LCDCTL_SYSFS_ROOT=" + empty, "LCDCTL_PROC_ROOT=" + proc};
    RunResult r = run_in(empty, env, {"list", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json listed = json::parse(r.out);
    std::vector<std::string> roots;
    for (const json &d : listed["devices"])
        roots.push_back(d.value("where", ""));
    EXPECT_NE(std::find(roots.begin(), roots.end(), real_dir_of(s.root)), roots.end()) << r.out;
    EXPECT_NE(std::find(roots.begin(), roots.end(), real_dir_of(viewed.root)), roots.end()) << r.out;
    EXPECT_EQ(listed.value("skipped", json::array()).size(), 0u) << r.out;

    r = run_in(empty, env, {"--timeout", "2", "version"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err.find("lcdctl: no device chosen: several devices ("), 0u) << r.err;
    EXPECT_NE(r.err.find(viewed.state + "/host-port"), std::string::npos) << r.err;
    sim_stop(&viewed, HasFailure());
}

// The simulator's folder named where its device root is wanted: the message says which it is.
TEST_F(LcdctlCli, AScreenshotOfTheSimulatorsFolderPointsAtItsDeviceRoot)
{
    RunResult r = lcdctl(s, {"screenshot", s.state, s.dir + "/out.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("lcdctl: screenshot: "), 0u) << r.err;
    EXPECT_NE(r.err.find("(" + s.state + " is a simulator's folder: its device root is " + s.root + ")"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    r = lcdctl(s, {"screenshot", s.root, s.dir + "/out.png"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A poser right in every part but one, the part a case spoils.
struct PoserCase {
    const char *name;
    std::string why_here;   // why it is skipped, seen from its folder; "" for one that is taken
    std::string why_found;  // the reason when found by its process; "" when the same
    std::function<void(Poser &p, const std::string &proc)> spoil;
    const char *program = "./lcdsim";
    uid_t run_as = static_cast<uid_t>(-1);
};

// Another user: nobody, where that is not the one running the tests.
const uid_t other_user = geteuid() != 65534 ? 65534 : 65533;

class LcdctlPosers : public LcdctlCli {
protected:
    const std::string me = "this user (" + user_name(geteuid()) + ")", them = user_name(other_user);

    // Lays out a poser for each case and checks that `list` says why it is skipped (from the
    // poser's own folder, where lcdctl looks at ./lcdsim-root first, and from elsewhere, where it
    // finds the process) and that a command run in its folder sends nothing to its terminal.
    void expect_posers(const std::vector<PoserCase> &cases)
    {
        // All posers in one /proc, as lcdctl sees them from elsewhere; each also in one of its own.
        const std::string proc = fake_proc("proc", {getpid()});
        const std::string cat = read_file("/bin/cat");
        std::vector<std::unique_ptr<Poser>> posers;
        for (size_t i = 0; i < cases.size(); i++) {
            const PoserCase &c = cases[i];
            SCOPED_TRACE(c.name);
            posers.emplace_back(new Poser);
            Poser &p = *posers.back();
            p.dir = s.dir + "/poser" + std::to_string(i);
            p.sim = p.dir + "/lcdsim-root";
            ASSERT_EQ(mkdir(p.dir.c_str(), 0755), 0);
            ASSERT_EQ(mkdir(p.sim.c_str(), 0755), 0);
            ASSERT_EQ(chmod(p.sim.c_str(), 0755), 0);
            ASSERT_EQ(mkdir((p.sim + "/root").c_str(), 0755), 0);
            write_file(p.dir + "/lcdsim", cat);
            ASSERT_EQ(chmod((p.dir + "/lcdsim").c_str(), 0755), 0);
            if (c.run_as != static_cast<uid_t>(-1)) {
                ASSERT_EQ(chown(p.dir.c_str(), c.run_as, c.run_as), 0);
            }
            ASSERT_TRUE(pty_open(&p.line));
            fcntl(p.line.master, F_SETFL, O_NONBLOCK);
            ASSERT_EQ(symlink(p.line.path.c_str(), (p.sim + "/host-port").c_str()), 0);
            ASSERT_TRUE(poser_start(&p, c.program, c.run_as));
            write_file(p.sim + "/lcdsim.pid", std::to_string(p.pid) + "\n");
            ASSERT_EQ(chmod((p.sim + "/lcdsim.pid").c_str(), 0644), 0);
            p.proc = fake_proc("proc" + std::to_string(i), {getpid(), p.pid});
            // The process has become what it runs, so that /proc shows its program.
            ASSERT_TRUE(wait_until(
                [&] { return read_file("/proc/" + std::to_string(p.pid) + "/comm") != read_file("/proc/self/comm"); },
                5000));
            c.spoil(p, p.proc);
            for (pid_t pid : {p.pid, p.twin ? p.twin->pid : -1}) {
                std::string name = "/" + std::to_string(pid);
                if (pid > 0) {
                    EXPECT_EQ(symlink((p.proc + name).c_str(), (proc + name).c_str()), 0);
                }
            }
        }

        const std::string empty = s.dir + "/empty";
        mkdir(empty.c_str(), 0755);
        RunResult far = run_in(empty, {"LCDCTL_SYSFS_ROOT=" + empty, "LCDCTL_PROC_ROOT=" + proc}, {"list", "--json"});
        ASSERT_EQ(far.status, 0) << far.err;
        json found = json::parse(far.out);
        auto entry = [](const json &list, const std::string &key, const std::string &value) {
            if (list.is_array())
                for (const json &d : list)
                    if (d.value(key, "") == value)
                        return d;
            return json();
        };
        auto why_of = [](const json &skipped) { return skipped.is_object() ? skipped.value("why", "") : "(not skipped)"; };
        for (size_t i = 0; i < cases.size(); i++) {
            const PoserCase &c = cases[i];
            Poser &p = *posers[i];
            SCOPED_TRACE(c.name);
            const std::string folder = real_dir_of(p.sim);
            const std::vector<std::string> own = {"LCDCTL_SYSFS_ROOT=" + empty, "LCDCTL_PROC_ROOT=" + p.proc};
            RunResult here = run_in(p.dir, own, {"list", "--json"});
            ASSERT_EQ(here.status, 0) << here.err;
            json listed = json::parse(here.out);
            RunResult text = run_in(p.dir, own, {"list"});
            RunResult used = run_in(p.dir, own, {"--timeout", "1", "version"});
            EXPECT_EQ(used.status, 1);
            if (c.why_here.empty()) {
                EXPECT_FALSE(entry(listed["devices"], "where", folder + "/root").is_null()) << here.out;
                EXPECT_FALSE(entry(found["devices"], "where", folder + "/root").is_null()) << far.out;
                EXPECT_NE(text.out.find("simulator  lcdsim-root/host-port  (device root " + folder + "/root)\n"),
                          std::string::npos)
                    << text.out;
                EXPECT_GT(p.received(), 0u) << "the command went elsewhere: " << used.err;
                continue;
            }
            EXPECT_TRUE(entry(listed["devices"], "where", folder + "/root").is_null()) << here.out;
            EXPECT_TRUE(entry(found["devices"], "where", folder + "/root").is_null()) << far.out;
            const json skipped = entry(listed["skipped"], "folder", folder);
            EXPECT_NE(why_of(skipped).find(c.why_here), std::string::npos) << here.out;
            EXPECT_NE(text.out.find("\nskipped    "), std::string::npos) << text.out;
            EXPECT_NE(text.out.find(c.why_here), std::string::npos) << text.out;
            const json far_skipped = entry(found["skipped"], "folder", folder);
            EXPECT_NE(why_of(far_skipped).find(c.why_found.empty() ? c.why_here : c.why_found), std::string::npos)
                << far.out;
            EXPECT_EQ(far_skipped.is_object() ? far_skipped.value("pid", 0) : 0, p.pid) << far.out;
            EXPECT_EQ(used.err.find("lcdctl: no device: "), 0u) << used.err;
            EXPECT_NE(used.err.find(c.why_here), std::string::npos) << used.err;
            EXPECT_EQ(line_count(used.err), 1) << used.err;
            EXPECT_EQ(p.received(), 0u) << "a frame went to the poser";
        }
    }
};

// Without --port only a simulator that this user alone could have laid out is taken.
TEST_F(LcdctlPosers, OnlyThisUsersOwnSimulatorIsTakenAndListSaysWhyOthersAreNot)
{
    const std::string test_pid = std::to_string(getpid());
    auto pid_of = [](const Poser &p) { return std::to_string(p.pid); };
    expect_posers({
        {"its own in every part", "", "", [](Poser &, const std::string &) {}},
        {"another user's process", "runs as " + them + ", not as " + me, "lcdsim of " + them + ", not of " + me,
         [&](Poser &p, const std::string &proc) {
             // As /proc shows a process of another user's: its status, name, command line, folder.
             std::string at = proc + "/" + pid_of(p), id = std::to_string(other_user);
             unlink(at.c_str());
             mkdir(at.c_str(), 0755);
             write_file(at + "/status", "Name:\tlcdsim\nUid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n");
             write_file(at + "/comm", "lcdsim\n");
             write_file(at + "/cmdline", std::string("lcdsim\0", 7));
             EXPECT_EQ(symlink(p.dir.c_str(), (at + "/cwd").c_str()), 0);
         }},
        {"a pid file naming an unrelated live process", "pid " + test_pid + " is not a running lcdsim but ",
         "its lcdsim.pid names pid " + test_pid + ", not this process",
         [&](Poser &p, const std::string &) { write_file(p.sim + "/lcdsim.pid", test_pid + "\n"); }},
        {"a pid file naming an lcdsim of this user's that runs elsewhere", "runs the simulator in ",
         "its lcdsim.pid names pid ",
         [&](Poser &p, const std::string &proc) {
             p.twin.reset(new Poser);
             p.twin->dir = p.dir + "/elsewhere";
             ASSERT_EQ(mkdir(p.twin->dir.c_str(), 0755), 0);
             ASSERT_TRUE(poser_start(p.twin.get(), "../lcdsim"));
             ASSERT_EQ(symlink(("/proc/" + pid_of(*p.twin)).c_str(), (proc + "/" + pid_of(*p.twin)).c_str()), 0);
             ASSERT_TRUE(wait_until([&] { return read_file(proc + "/" + pid_of(*p.twin) + "/comm") == "lcdsim\n"; }, 5000));
             write_file(p.sim + "/lcdsim.pid", pid_of(*p.twin) + "\n");
         }},
        {"no pid file", "no lcdsim.pid in its folder", "",
         [](Poser &p, const std::string &) { unlink((p.sim + "/lcdsim.pid").c_str()); }},
        {"a pid file that is a link", "its lcdsim.pid is a symbolic link", "",
         [&](Poser &p, const std::string &) {
             write_file(p.dir + "/pid", pid_of(p) + "\n");
             unlink((p.sim + "/lcdsim.pid").c_str());
             EXPECT_EQ(symlink((p.dir + "/pid").c_str(), (p.sim + "/lcdsim.pid").c_str()), 0);
         }},
        {"a pid file its group may write", "its lcdsim.pid is writable by its group (mode 0664)", "",
         [](Poser &p, const std::string &) { chmod((p.sim + "/lcdsim.pid").c_str(), 0664); }},
        {"a folder its group may write", "its folder is writable by its group (mode 0775)", "",
         [](Poser &p, const std::string &) { chmod(p.sim.c_str(), 0775); }},
        {"a folder anyone may write", "its folder is writable by others (mode 0777)", "",
         [](Poser &p, const std::string &) { chmod(p.sim.c_str(), 0777); }},
        {"a host-port leading to a device of another kind", "its host-port leads to /dev/null, not a pseudo-terminal",
         "",
         [](Poser &p, const std::string &) {
             unlink((p.sim + "/host-port").c_str());
             EXPECT_EQ(symlink("/dev/null", (p.sim + "/host-port").c_str()), 0);
         }},
        {"a host-port that is no link", "its host-port is not a link to a terminal", "",
         [](Poser &p, const std::string &) {
             unlink((p.sim + "/host-port").c_str());
             write_file(p.sim + "/host-port", "");
         }},
        {"a process named lcdsim that runs another program", " is not a running lcdsim but cat (lcdsim)", "",
         [](Poser &, const std::string &) {}, "/bin/cat"},
    });
}

// The same with files and processes of another user's, which only root can make.
TEST_F(LcdctlPosers, AnotherUsersSimulatorIsNotTaken)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make files and processes of another user's";
    const uid_t other = other_user;
    expect_posers({
        {"its folder", "its folder is owned by " + them + ", not by " + me, "",
         [&](Poser &p, const std::string &) { EXPECT_EQ(chown(p.sim.c_str(), other, other), 0); }},
        {"its pid file", "its lcdsim.pid is owned by " + them + ", not by " + me, "",
         [&](Poser &p, const std::string &) { EXPECT_EQ(chown((p.sim + "/lcdsim.pid").c_str(), other, other), 0); }},
        {"its terminal", ", a pseudo-terminal of " + them + ", not of " + me, "",
         [&](Poser &p, const std::string &) { EXPECT_EQ(chown(p.line.path.c_str(), other, other), 0); }},
        {"this user's terminal open to all", ", a pseudo-terminal that others can use (mode 0666)", "",
         [](Poser &p, const std::string &) { EXPECT_EQ(chmod(p.line.path.c_str(), 0666), 0); }},
        // The whole of it, as another local user would pose: a sleeper named lcdsim of theirs,
        // their folder and pid file open to all, their terminal open to all.
        {"all of it", "its folder is owned by " + them, "lcdsim of " + them + ", not of " + me,
         [&](Poser &p, const std::string &) {
             for (const std::string &f : {p.sim, p.sim + "/lcdsim.pid", p.line.path})
                 EXPECT_EQ(chown(f.c_str(), other, other), 0) << f;
             EXPECT_EQ(lchown((p.sim + "/host-port").c_str(), other, other), 0);
             chmod(p.sim.c_str(), 0777);
             chmod((p.sim + "/lcdsim.pid").c_str(), 0666);
             chmod(p.line.path.c_str(), 0666);
         },
         "./lcdsim", other},
    });
}

// A port that lcdctl chose as a simulator's is checked again on what it opens: here the
// simulator ends during a stream and its host-port is then made to lead to another terminal,
// which --reconnect does not take as the device come back.
TEST_F(LcdctlCli, AChosenSimulatorPortIsCheckedOnWhatItOpens)
{
    const std::string proc = fake_proc("proc", {s.pid});
    std::vector<unsigned char> logo = sim_framebuffer(s);
    pid_t stream = start_program({"/usr/bin/env", "-C", s.state, "-u", "LCDCTL_PORT", "LCDCTL_PROC_ROOT=" + proc,
                                  LCDCTL_PATH, "--timeout", "2", "--wait", "3", "stream", "--pattern", "--seconds",
                                  "60", "--reconnect"},
                                 s.dir, "stream");
    ASSERT_TRUE(wait_until([&] { return sim_framebuffer(s) != logo; }, 15000)) << read_file(s.dir + "/stream.err");
    kill(s.pid, SIGTERM);
    ASSERT_TRUE(sim_wait_exit(&s, 5000));
    ASSERT_EQ(symlink("/dev/ptmx", s.port.c_str()), 0);
    int status = wait_program(stream, 30000);
    if (status < 0) {
        kill(stream, SIGKILL);
        wait_program(stream, 5000);
    }
    EXPECT_EQ(status, 1);
    const std::string said = read_file(s.dir + "/stream.err");
    EXPECT_NE(said.find("the device did not come back within 3 s: ./host-port: not a pseudo-terminal, unlike when "
                        "lcdctl chose it as a simulator's (--port PATH takes a port as it is)\n"),
              std::string::npos)
        << said;
}

// The service checks such a port each time it opens it again, too.
TEST_F(LcdctlCli, TheServiceChecksAChosenSimulatorPortAtEachReconnect)
{
    const std::string proc = fake_proc("proc", {s.pid});
    const std::string sock = s.dir + "/serve.sock";
    pid_t serve = start_program({"/usr/bin/env", "-C", s.state, "-u", "LCDCTL_PORT", "LCDCTL_PROC_ROOT=" + proc,
                                 "XDG_STATE_HOME=" + s.dir + "/xdg-state", LCDCTL_PATH, "--socket", sock, "serve"},
                                s.dir, "serve");
    const std::string log = s.dir + "/serve.out";
    EXPECT_TRUE(wait_until([&] { return read_file(log).find(" answers; gave it back") != std::string::npos; }, 15000))
        << read_file(log) << read_file(s.dir + "/serve.err");
    kill(s.pid, SIGTERM);
    ASSERT_TRUE(sim_wait_exit(&s, 5000));
    ASSERT_EQ(symlink("/dev/ptmx", s.port.c_str()), 0);
    EXPECT_TRUE(wait_until(
        [&] { return read_file(log).find("./host-port: not a pseudo-terminal, unlike when lcdctl chose it") != std::string::npos; },
        15000))
        << read_file(log);
    kill(serve, SIGTERM);
    EXPECT_EQ(wait_program(serve, 10000), 0);
}

TEST_F(LcdctlCli, ThePortComesFromTheEnvironmentAndItsAbsenceIsExplained)
{
    std::string empty = s.dir + "/empty";
    mkdir(empty.c_str(), 0755);
    const std::vector<std::string> nothing = {"LCDCTL_SYSFS_ROOT=" + empty, "LCDCTL_PROC_ROOT=" + empty};

    RunResult r = run_in(empty, {nothing[0], nothing[1], "LCDCTL_PORT=" + s.port}, {"version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "version: tavo_2024091003_01\n");
    // --port wins over the environment.
    r = run_in(empty, {"LCDCTL_PORT=" + empty + "/nothing"}, {"--port", s.port, "ack"});
    EXPECT_EQ(r.status, 0) << r.err;

    // In the simulator's own folder, its port is found without being named.
    r = run_in(s.state, {nothing[0], "LCDCTL_PROC_ROOT=" + fake_proc("proc", {s.pid})}, {"version"});
    EXPECT_EQ(r.status, 0) << r.err;

    r = run_in(empty, nothing, {"version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "lcdctl: no device: no simulator in ./lcdsim-root or . and none running, no USB serial port "
              "(/dev/ttyACM*); start lcdsim, plug the device in, or choose the display with --device ID or "
              "LCDCTL_DEVICE, or name the port with --port PATH or LCDCTL_PORT "
              "(lcdctl list shows the candidates)\n");

    // Two candidates: none is taken, both are named. (Neither is opened: they are made up.)
    std::string sys = fake_sysfs({{"ttyACM0", "1d6b", "", "0104", "", ""}, {"ttyACM1", "1d6b", "", "0104", "", ""}});
    r = run_in(empty, {"LCDCTL_SYSFS_ROOT=" + sys, nothing[1]}, {"version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lcdctl: no device chosen: several devices (/dev/ttyACM0, /dev/ttyACM1); choose the display with "
                     "--device ID or LCDCTL_DEVICE, or name the port with --port PATH or LCDCTL_PORT (lcdctl list "
                     "shows the candidates)\n");
}

// A service gives a display with nothing kept for it the configuration's rotation and
// brightness; what was set since is kept and wins.
TEST_F(LcdctlCli, TheServiceGivesAFreshDisplayTheConfiguredRotationAndBrightness)
{
    const std::string conf = s.dir + "/conf";
    mkdir(conf.c_str(), 0755);
    mkdir((conf + "/lcdctl").c_str(), 0755);
    write_file(conf + "/lcdctl/config", "{\"brightness\": 35, \"rotation\": 90}\n");
    ASSERT_TRUE(sim_wait_backlight(s, "60")) << sim_backlight(s);
    pid_t serve = start_program({"/usr/bin/env", "XDG_CONFIG_HOME=" + conf, LCDCTL_PATH, "--port", s.port,
                                 "--timeout", "3", "serve"},
                                s.dir, "serve");
    const std::string log = s.dir + "/serve.out";
    EXPECT_TRUE(wait_until([&] { return read_file(log).find("gave it back rotation 90°, brightness 35") != std::string::npos; },
                           15000))
        << read_file(log) << read_file(s.dir + "/serve.err");
    EXPECT_TRUE(sim_wait_backlight(s, "35")) << sim_backlight(s);
    RunResult r = lcdctl(s, {"brightness", "50"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = lcdctl(s, {"reboot", "--wait"}, 70000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sim_wait_backlight(s, "50", 2)) << sim_backlight(s);
    kill(serve, SIGTERM);
    EXPECT_EQ(wait_program(serve, 10000), 0);
}

TEST_F(LcdctlCli, TheConfigurationFileGivesTheDefaultsAndTheCommandLineWins)
{
    std::string empty = s.dir + "/empty", conf = s.dir + "/conf";
    mkdir(empty.c_str(), 0755);
    mkdir(conf.c_str(), 0755);
    mkdir((conf + "/lcdctl").c_str(), 0755);
    const std::string file = conf + "/lcdctl/config";
    const std::vector<std::string> env = {"LCDCTL_SYSFS_ROOT=" + empty, "LCDCTL_PROC_ROOT=" + empty,
                                          "XDG_CONFIG_HOME=" + conf};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> e = env;
        e.insert(e.end(), more.begin(), more.end());
        return e;
    };
    write_file(file, "// this display\n{\"port\": \"" + s.port +
                         "\", \"brightness\": 35, \"rotation\": 90, \"theme\": \"clock\"}\n");

    // The device's own first lighting is behind us before a level is read.
    ASSERT_TRUE(sim_wait_backlight(s, "60")) << sim_backlight(s);
    // The port, the level and the rotation come from the file when the command line gives none.
    RunResult r = run_in(empty, env, {"version"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_in(empty, env, {"brightness"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "brightness: backlight set to 35\n");
    EXPECT_TRUE(sim_wait_backlight(s, "35")) << sim_backlight(s);
    r = run_in(empty, env, {"--json", "rotate"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"degrees\":90"), std::string::npos) << r.out;
    r = run_in(empty, env, {"--json", "pages", "--once", "--out", s.dir + "/page.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"theme\":\"clock\""), std::string::npos) << r.out;

    // What is given wins: the arguments, LCDCTL_PORT and --port over the file.
    r = run_in(empty, env, {"brightness", "50"});
    EXPECT_EQ(r.out, "brightness: backlight set to 50\n") << r.err;
    r = run_in(empty, env, {"--json", "pages", "system", "--once", "--out", s.dir + "/page.png"});
    EXPECT_NE(r.out.find("\"theme\":\"system\""), std::string::npos) << r.out;
    r = run_in(empty, with({"LCDCTL_PORT=" + empty + "/from-env"}), {"version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(empty + "/from-env"), std::string::npos) << r.err;
    r = run_in(empty, with({"LCDCTL_PORT=" + empty + "/from-env"}), {"--port", empty + "/from-option", "version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(empty + "/from-option"), std::string::npos) << r.err;

    // Without the file, a command that needs a number still asks for it.
    r = run_in(empty, with({"XDG_CONFIG_HOME=" + empty}), {"--port", s.port, "rotate"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "lcdctl: rotate: degrees is required (see lcdctl help rotate)\n");

    // A bad file fails each command in one line naming it; help and --version still answer.
    write_file(file, "{\"rotation\": 45}");
    r = run_in(empty, env, {"--port", s.port, "version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lcdctl: " + file + ": \"rotation\" must be one of 0, 90, 180, 270, not 45\n");
    EXPECT_EQ(run_in(empty, env, {"--version"}).status, 0);
    EXPECT_EQ(run_in(empty, env, {"help", "rotate"}).status, 0);
}

TEST_F(LcdctlCli, ASilentDeviceIsExplainedWithItsLikelyCauses)
{
    RunResult r = lcdctl(s, {"--timeout", "1", "--key", "wrongkey", "version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lcdctl: version: no reply within 1000 ms (a wrong --key or --marker, another kind of device "
                     "on this port, or the device rebooting)\n");
}

}  // namespace
