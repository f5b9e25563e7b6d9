// lcdctl's command line against a simulated device: strict arguments and exit statuses, JSON
// output parsed back, --quiet and --version, and how it finds a device (list, LCDCTL_PORT, the
// messages when there is none or several). Device listings read a made-up sysfs tree, never
// this PC's own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "sim_process.h"

namespace {

using nlohmann::json;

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
        {{"stream", "--pattern", "--fps", "300"}, "lcdctl: stream: 300 is not a rate in 0..255"},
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
    EXPECT_EQ(j["error"], "upload: " + s.dir + ": not a regular file");
    EXPECT_EQ(r.err, "lcdctl: upload: " + s.dir + ": not a regular file\n");
    // A file is named by any bytes; in JSON its stray bytes are replaced.
    std::string odd = s.dir + "/\xff.png";
    r = lcdctl(s, {"--json", "show", odd});
    EXPECT_EQ(r.status, 1);
    j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out << r.err;
    EXPECT_EQ(j["error"], "show: " + s.dir + "/\xef\xbf\xbd.png: No such file or directory");
    EXPECT_EQ(r.err, "lcdctl: show: " + odd + ": No such file or directory\n");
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
    r = run_in(s.state, nothing, {"version"});
    EXPECT_EQ(r.status, 0) << r.err;

    r = run_in(empty, nothing, {"version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "lcdctl: no device: no simulator in ./lcdsim-root or . and none running, no USB serial port "
              "(/dev/ttyACM*); start lcdsim, plug the device in, or name the port with --port PATH or LCDCTL_PORT "
              "(lcdctl list shows the candidates)\n");

    // Two candidates: none is taken, both are named. (Neither is opened: they are made up.)
    std::string sys = fake_sysfs({{"ttyACM0", "1d6b", "", "0104", "", ""}, {"ttyACM1", "1d6b", "", "0104", "", ""}});
    r = run_in(empty, {"LCDCTL_SYSFS_ROOT=" + sys, nothing[1]}, {"version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lcdctl: no device chosen: several devices (/dev/ttyACM0, /dev/ttyACM1); name the port with --port PATH or "
                     "LCDCTL_PORT (lcdctl list shows the candidates)\n");
}

TEST_F(LcdctlCli, ASilentDeviceIsExplainedWithItsLikelyCauses)
{
    RunResult r = lcdctl(s, {"--timeout", "1", "--key", "wrongkey", "version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lcdctl: version: no reply within 1000 ms (a wrong --key or --marker, another kind of device "
                     "on this port, or the device rebooting)\n");
}

}  // namespace
