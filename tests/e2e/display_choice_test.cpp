// Displays chosen by who they are: two simulators with serials, listed with their index,
// identity, serial and service, chosen with --device (serial, identity, index), LCDCTL_DEVICE or
// the configuration file; status of each; USB displays of a fake sysfs chosen by their serial.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "sim_process.h"

namespace {

using json = nlohmann::json;

// Each test gets two running simulators, SIM-A and SIM-B, and a private folder holding all that
// lcdctl looks at. run() points lcdctl there through environment variables, so the displays it
// finds are those the test laid out; status_port() and index_of() ask it which display it chose or
// how it numbered one.
class DisplayChoice : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fresh_dir("choice");
        ASSERT_FALSE(dir.empty());
        empty = dir + "/empty";
        ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
        // Each simulator has its own folder and state. Its root and port paths are derived from
        // that state, so they are set before sim_start.
        for (Sim *s : {&a, &b}) {
            const std::string name = s == &a ? "a" : "b";
            s->dir = dir + "/" + name;
            s->state = s->dir + "/sim";
            s->root = s->state + "/root";
            s->port = sim_port_path(s->state);
            s->options = {"--serial", s == &a ? "SIM-A" : "SIM-B"};
            ASSERT_EQ(mkdir(s->dir.c_str(), 0700), 0);
            std::string err;
            ASSERT_TRUE(sim_start(s, &err)) << err;
        }
        // A /proc of the test's own, so that other tests' simulators are not seen.
        proc = dir + "/proc";
        ASSERT_EQ(mkdir(proc.c_str(), 0755), 0);
        // Links to the real entries let lcdctl read live process data while seeing just these two
        // pids. They name a pid, so a simulator started again needs a new link.
        for (pid_t p : {a.pid, b.pid})
            ASSERT_EQ(symlink(("/proc/" + std::to_string(p)).c_str(), (proc + "/" + std::to_string(p)).c_str()), 0);
    }
    void TearDown() override
    {
        // Services end before the simulators they serve. One that has already ended is not
        // signalled again; the others must exit with 0 on SIGTERM.
        for (pid_t p : services)
            if (wait_program(p, 0) < 0) {
                kill(p, SIGTERM);
                EXPECT_EQ(wait_program(p, 10000), 0);
            }
        // A test that failed between SIGSTOP and SIGCONT leaves mainapp stopped, so it is woken
        // before its simulator is shut down.
        if (stopped > 0)
            kill(stopped, SIGCONT);
        sim_stop(&a, HasFailure());
        sim_stop(&b, HasFailure());
        // Asked after the simulators have stopped, so a failure reported while stopping them keeps
        // the folder as well.
        if (!HasFailure() && system(("rm -rf '" + dir + "'").c_str()) != 0) {
        }
    }
    // lcdctl in an empty folder that sees the two simulators and no USB port (unless env says
    // otherwise), its settings, services and configuration under dir.
    RunResult run(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        // env drops the two variables first and then applies the assignments in order, the last
        // one for a name winning. So a test's own env can set LCDCTL_PORT again or replace either
        // root given here.
        std::vector<std::string> argv = {"/usr/bin/env", "-C", empty, "-u", "LCDCTL_PORT", "-u", "LCDCTL_DEVICE",
                                         "LCDCTL_SYSFS_ROOT=" + empty, "LCDCTL_PROC_ROOT=" + proc};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(LCDCTL_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, dir);
    }
    // The port of the display status reports, "" when it is not one block.
    std::string status_port(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> all = args;
        all.insert(all.end(), {"--json", "status"});
        RunResult r = run(all, env);
        EXPECT_EQ(r.status, 0) << r.err;
        try {
            // With several displays the answer has a "displays" array and no "device". The lookup
            // then gives null, value() throws on it, and the case is reported as a failure instead
            // of passing for an empty port.
            return json::parse(r.out)["device"].value("port", "");
        } catch (const json::exception &e) {
            ADD_FAILURE() << e.what() << ": " << r.out;
            return "";
        }
    }
    // The index list gives the simulator in state.
    int index_of(const Sim &s)
    {
        RunResult r = run({"list", "--json"});
        const json j = json::parse(r.out);
        for (const json &d : j["devices"])
            if (d["port"] == s.port)
                return d["index"];
        ADD_FAILURE() << r.out;
        return -1;
    }

    // empty serves as working folder and as a root without any USB port; proc holds the entries of
    // the processes that lcdctl may see.
    std::string dir, empty, proc;
    Sim a, b;
    std::vector<pid_t> services;
    // The pid of a mainapp under SIGSTOP, or -1 when none is; TearDown wakes it.
    pid_t stopped = -1;
};

TEST_F(DisplayChoice, ListAndStatusShowEachDisplayWithItsSerialAndService)
{
    pid_t served = start_program({LCDCTL_PATH, "--port", a.port, "serve"}, dir, "serve");
    services.push_back(served);
    // The listing below expects the service to be found, so the test first waits until it says
    // that it listens.
    ASSERT_TRUE(wait_until([&] { return read_file(dir + "/serve.out").find("serve: listening on ") != std::string::npos; },
                           15000))
        << read_file(dir + "/serve.err");

    RunResult r = run({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    const int ia = index_of(a), ib = index_of(b);
    // Two displays are numbered 0 and 1 in either order, so the sum is 1 whichever comes first.
    EXPECT_EQ(ia + ib, 1);
    EXPECT_NE(r.out.find(std::to_string(ia) + "  simulator  " + a.port + "  (device root " + a.root + ")\n   identity " +
                         a.state + ", serial SIM-A; served by lcdctl serve (pid " + std::to_string(served) + ")\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(std::to_string(ib) + "  simulator  " + b.port + "  (device root " + b.root + ")\n   identity " +
                         b.state + ", serial SIM-B; no service\n"),
              std::string::npos)
        << r.out;
    json j = json::parse(run({"list", "--json"}).out);
    ASSERT_EQ(j["devices"].size(), 2u) << j.dump();
    // The index printed by list is also the position in the JSON array, which is why ia and ib can
    // be used as subscripts. The size is asserted first, as reading past the end of a const array
    // is undefined.
    const json &da = j["devices"][ia];
    EXPECT_EQ(da["serial"], "SIM-A");
    EXPECT_EQ(da["identity"], a.state);
    EXPECT_EQ(da["service"]["running"], true);
    EXPECT_EQ(da["service"]["pid"], served);
    EXPECT_EQ(j["devices"][ib]["service"]["running"], false);

    // None chosen: a block for each, each answering.
    r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("device:   " + a.port + " (the simulator in " + a.state + ", serial SIM-A)\nservice:  running (pid " +
                         std::to_string(served) + ")"),
              std::string::npos)
        << r.out;
    // The blank line followed by a new device line shows that the first block has ended and
    // another one comes after it.
    EXPECT_NE(r.out.find("answer:   version tavo_2024091003_01\n\ndevice:   "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("device:   " + b.port + " (the simulator in " + b.state + ", serial SIM-B)\nservice:  not running\n"),
              std::string::npos)
        << r.out;
    j = json::parse(run({"status", "--json"}).out);
    ASSERT_EQ(j["displays"].size(), 2u) << j.dump();
    for (const json &d : j["displays"])
        EXPECT_EQ(d["answer"]["answered"], true) << d.dump();

    // One that does not answer fails the status, its block saying so; the chosen one alone too.
    stopped = sim_mainapp_pid(b);
    ASSERT_GT(stopped, 0);
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);
    r = run({"--timeout", "1", "status"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "lcdctl: status: 1 of 2 displays do not answer\n");
    EXPECT_EQ(count_of(r.out, "answer:   version "), 1) << r.out;
    EXPECT_EQ(count_of(r.out, "answer:   none ("), 1) << r.out;
    j = json::parse(run({"--timeout", "1", "status", "--json"}).out);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["displays"].size(), 2u) << j.dump();
    r = run({"--timeout", "1", "--device", "SIM-B", "status"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "lcdctl: status: the device does not answer\n");
    EXPECT_EQ(run({"--device", "SIM-A", "status"}).status, 0);
    kill(stopped, SIGCONT);
    // Cleared so that TearDown does not signal a pid that is no longer the test's concern.
    stopped = -1;

    // Started again without --serial, the simulator has none.
    a.options.clear();
    std::string err;
    ASSERT_TRUE(sim_replug(&a, &err)) << err;
    // The restarted simulator is a new process with a new pid, so the private proc needs a link
    // for it; the old link leads to the process that has ended.
    ASSERT_EQ(symlink(("/proc/" + std::to_string(a.pid)).c_str(), (proc + "/" + std::to_string(a.pid)).c_str()), 0);
    j = json::parse(run({"list", "--json"}).out);
    // Without this flag the loop would pass when the simulator is missing from the list and
    // nothing was compared.
    bool seen = false;
    for (const json &d : j["devices"])
        if (d["port"] == a.port) {
            seen = true;
            EXPECT_EQ(d["serial"], "") << d.dump();
        }
    EXPECT_TRUE(seen) << j.dump();
}

TEST_F(DisplayChoice, DeviceTakesSerialIdentityOrIndexFromEachSourceInTurn)
{
    // Asked of list rather than assumed, because either simulator may come first.
    const std::string ib = std::to_string(index_of(b));
    const std::string config = dir + "/config/lcdctl";
    ASSERT_EQ(system(("mkdir -p " + config).c_str()), 0);
    // One way of choosing a display and the simulator it must lead to. Where two sources disagree
    // they name different simulators, so a wrong order of precedence shows up as the other port.
    // For example, --port of b with LCDCTL_DEVICE=SIM-A must report b's port, as the command line
    // goes before the environment.
    struct Case {
        const char *name;
        std::vector<std::string> args, env;
        std::string config;  // the configuration file, "" for none
        const Sim *chosen;
    } cases[] = {
        {"--device SERIAL", {"--device", "SIM-B"}, {}, "", &b},
        {"--device IDENTITY", {"--device", b.state}, {}, "", &b},
        {"--device INDEX", {"--device", ib}, {}, "", &b},
        {"--device with --port of the same display", {"--device", "SIM-A", "--port", a.port}, {}, "", &a},
        {"LCDCTL_DEVICE", {}, {"LCDCTL_DEVICE=SIM-A"}, "", &a},
        {"the file's device", {}, {}, R"({"device": "SIM-B"})", &b},
        {"LCDCTL_DEVICE over the file", {}, {"LCDCTL_DEVICE=SIM-A"}, R"({"device": "SIM-B"})", &a},
        {"LCDCTL_PORT over the file's device", {}, {"LCDCTL_PORT=" + b.port}, R"({"device": "SIM-A"})", &b},
        {"--device over LCDCTL_PORT", {"--device", "SIM-A"}, {"LCDCTL_PORT=" + b.port}, "", &a},
        {"--port over LCDCTL_DEVICE", {"--port", b.port}, {"LCDCTL_DEVICE=SIM-A"}, "", &b},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The file of the case before must not decide this one. With an empty config there is no
        // file at all, which is not the same as an empty file.
        unlink((config + "/config").c_str());
        if (!c.config.empty())
            write_file(config + "/config", c.config);
        EXPECT_EQ(status_port(c.args, c.env), c.chosen->port);
    }
    // The refusals below must come from the arguments alone.
    unlink((config + "/config").c_str());

    // A command line that must fail, its exit status and the pieces of text expected in the
    // message. The pieces are searched for separately, so their order is not checked. A choice
    // that matches no display, or contradicts another, ends with 1; an empty one is a usage error
    // and ends with 2.
    struct Refused {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> said;  // in the one line on stderr
    } refused[] = {
        {"a serial nobody has", {"--device", "SIM-C", "version"}, 1,
         {"lcdctl: --device SIM-C: no display has this serial, identity or index (found #", "serial SIM-A, port " + a.port,
          "serial SIM-B, port " + b.port, "; see lcdctl list)\n"}},
        {"an index past the list", {"--device", "2", "version"}, 1, {"lcdctl: --device 2: no display has this "}},
        {"two displays", {"--device", "SIM-A", "--port", b.port, "version"}, 1,
         {"lcdctl: --device SIM-A is the display on " + a.port + " (the simulator in " + a.state +
              ", serial SIM-A), but --port names " + b.port + " (the simulator in " + b.state +
              ", serial SIM-B); give one of them, or two that name one display\n"}},
        {"an empty one", {"--device", "", "version"}, 2, {"lcdctl: --device: the display is empty"}},
    };
    for (const Refused &c : refused) {
        SCOPED_TRACE(c.name);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(line_count(r.err), 1) << r.err;
        for (const std::string &s : c.said)
            EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
    }
}

// Two USB displays in a fake sysfs, their ports links to the two simulators' terminals: the
// one named by its serial is the one that gets the command; two with one serial are refused.
TEST_F(DisplayChoice, UsbDisplaysAreChosenByTheirSerial)
{
    const std::string sys = dir + "/sys", dev = dir + "/dev";
    // mkdir makes one level at a time, so parents stand before their children; the empty string
    // makes sys itself.
    for (const char *d : {"", "/class", "/class/tty", "/devices", "/devices/usb1"})
        ASSERT_EQ(mkdir((sys + d).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dev.c_str(), 0755), 0);
    // Lays out one display the way sysfs does. For n = 1 the device is 1-1, its interface 1-1:1.0
    // and its port ttyACM1, whose device link leads to the interface; the vendor, product and
    // serial files lie one level above that. With a null simulator the port gets neither a device
    // number nor a terminal.
    auto plug = [&](int n, const Sim *s, const std::string &serial) {
        const std::string usb = sys + "/devices/usb1/1-" + std::to_string(n), intf = usb + "/1-" + std::to_string(n) + ":1.0";
        const std::string name = "ttyACM" + std::to_string(n), cls = sys + "/class/tty/" + name;
        for (const std::string &d : {usb, intf, cls})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        write_file(usb + "/idVendor", "1d6b\n");
        write_file(usb + "/idProduct", "0104\n");
        write_file(usb + "/serial", serial + "\n");
        ASSERT_EQ(symlink(intf.c_str(), (cls + "/device").c_str()), 0);
        if (s != nullptr) {
            struct stat st;
            // stat follows the link to the terminal, so the numbers written are those of the real
            // device behind it.
            ASSERT_EQ(stat(s->port.c_str(), &st), 0);
            write_file(cls + "/dev", std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "\n");
            ASSERT_EQ(symlink(s->port.c_str(), (dev + "/" + name).c_str()), 0);
        }
    };
    plug(0, &a, "SN-A");
    plug(1, &b, "SN-B");
    // Only the USB ports: the simulators' processes are not shown.
    const std::vector<std::string> env = {"LCDCTL_SYSFS_ROOT=" + sys, "LCDCTL_DEV_ROOT=" + dev,
                                          "LCDCTL_PROC_ROOT=" + empty};
    RunResult r = run({"list"}, env);
    EXPECT_NE(r.out.find("  usb        " + dev + "/ttyACM1  vendor 1d6b, product 0104, serial SN-B\n"
                         "   identity usb-1d6b-0104-SN-B; no service\n"),
              std::string::npos)
        << r.out;
    for (const char *id : {"SN-B", "usb-1d6b-0104-SN-B"}) {
        SCOPED_TRACE(id);
        r = run({"--device", id, "brightness", "17"}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        // Polled, since the backlight may change only after lcdctl has returned. The other
        // simulator is looked at after this wait, to show that the command did not go there
        // instead.
        EXPECT_TRUE(wait_until([&] { return sim_backlight(b) == "17"; }, 10000)) << sim_backlight(b);
        EXPECT_NE(sim_backlight(a), "17");
        ASSERT_EQ(run({"--device", "SN-A", "brightness", "61"}, env).status, 0);
        EXPECT_TRUE(wait_until([&] { return sim_backlight(a) == "61"; }, 10000)) << sim_backlight(a);
        EXPECT_NE(sim_backlight(b), "61");
    }
    r = run({"--device", "SN-B", "status"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("device:   " + dev + "/ttyACM1 (USB 1d6b:0104 serial SN-B)\n"), 0u) << r.out;

    // A second display with the same serial (cheap devices share one): named, not guessed.
    plug(2, nullptr, "SN-B");
    r = run({"--device", "SN-B", "version"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lcdctl: --device SN-B: several displays match (#1 usb-1d6b-0104-SN-B (serial SN-B, port " + dev +
                         "/ttyACM1), #2 usb-1d6b-0104-SN-B (serial SN-B, port " + dev +
                         "/ttyACM2)); name one by its identity (see lcdctl list)\n");
}

// Another user's simulators, as /proc shows them: one line for all, each with --all.
TEST_F(DisplayChoice, OtherUsersSimulatorsAreSummedUpUnlessAllAreAsked)
{
    // Plain folders with the files that lcdctl reads, under the pids 999991 to 999993. The four
    // Uid numbers are the real, effective, saved and filesystem user; 65534 must differ from the
    // user who runs the test.
    for (int n = 1; n <= 3; n++) {
        const std::string at = proc + "/99999" + std::to_string(n);
        ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
        write_file(at + "/status", "Name:\tlcdsim\nUid:\t65534\t65534\t65534\t65534\n");
        write_file(at + "/comm", "lcdsim\n");
        // Arguments in cmdline are separated by NUL bytes. They are added as single characters
        // because a string literal would end at the first one.
        write_file(at + "/cmdline", std::string("lcdsim") + '\0' + "--root" + '\0' + "/home/other/sim" + std::to_string(n));
        ASSERT_EQ(symlink("/", (at + "/cwd").c_str()), 0);
    }
    RunResult r = run({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n3 simulators of other users skipped; `list --all` shows them\n"), std::string::npos) << r.out;
    // The four blanks belong to the line of a single skipped simulator, so the summary line does
    // not match.
    EXPECT_EQ(r.out.find("skipped    "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  simulator  " + a.port), std::string::npos) << r.out;

    r = run({"list", "--all"});
    EXPECT_EQ(count_of(r.out, "skipped    /home/other/sim"), 3) << r.out;
    EXPECT_NE(r.out.find("skipped    /home/other/sim2/host-port  pid 999992: lcdsim of "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("of other users skipped"), std::string::npos) << r.out;

    // The JSON form names the skipped ones without --all too, and does not count them among the
    // devices.
    json j = json::parse(run({"list", "--json"}).out);
    EXPECT_EQ(j["other_users_skipped"], 3);
    ASSERT_EQ(j["skipped"].size(), 3u) << j.dump();
    EXPECT_EQ(j["skipped"][0]["other_user"], true);
    EXPECT_EQ(j["devices"].size(), 2u);
}

// Without a number, brightness and rotate take the configuration's; a broken file is said as
// for every other command, not as a missing argument.
TEST_F(DisplayChoice, BrightnessAndRotateSayTheBrokenConfigurationsError)
{
    const std::string config = dir + "/config/lcdctl";
    ASSERT_EQ(system(("mkdir -p " + config).c_str()), 0);
    // JSON allows no comma before the closing brace, so the file cannot be parsed.
    write_file(config + "/config", "{\"brightness\": 40,}");
    const std::string said = "lcdctl: " + config + "/config: not JSON: parse error at line 1, column ";
    // The rows with a number, and version, need nothing from the file, yet they must fail on it in
    // the same way.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"brightness"}, {"rotate"}, {"rotate", "--raw"}, {"brightness", "50"}, {"version"}}) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        // The port is given, so having two displays to choose from cannot be the cause of the
        // error.
        std::vector<std::string> all = {"--port", a.port};
        all.insert(all.end(), args.begin(), args.end());
        RunResult r = run(all);
        EXPECT_EQ(r.status, 1) << r.err;
        // The message must open the output and be its single line, so no usage text may come
        // before or after it. The column is left out of the comparison.
        EXPECT_EQ(r.err.find(said), 0u) << r.err;
        EXPECT_EQ(line_count(r.err), 1) << r.err;
    }
    // The command with 50 was refused before it changed the display.
    EXPECT_NE(sim_backlight(a), "50");
}

TEST_F(DisplayChoice, LcdsimRefusesASerialItCouldNotKeep)
{
    // An empty serial, a blank, a slash and a terminal escape sequence each break the rule in a
    // different way.
    for (const char *serial : {"", "with blank", "a/b", "\x1b[2J"}) {
        SCOPED_TRACE(serial);
        RunResult r = run_program({LCDSIM_PATH, "--root", dir + "/c", "--serial", serial}, dir, 10000);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.find("lcdsim: --serial needs 1 to 64 letters, digits, '.', '-', '_' or ':', not "), 0u) << r.err;
        // The message refers to the refused serial, but its escape byte must not reach the user's
        // terminal as it is.
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    }
}

}  // namespace
