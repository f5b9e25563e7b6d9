// Text lcdctl did not write itself, from every source that brings it: another user's process
// holding the port, another user's simulator process, USB strings from sysfs, the device's own
// identity, the configuration file. None of it reaches the terminal raw, in text or in JSON, and
// every JSON document lcdctl prints parses.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>

#include "device/port_lock.h"
#include "sim_process.h"

namespace {

using nlohmann::json;

constexpr uid_t kOther = 2001;  // another user of the machine, where the tests may act as one

const std::string kEvil = "\x1b]0;owned\x07\x1b[2J\x1b[31m";  // a title, a cleared screen, red
const std::string kEvilShown = "\\x1b]0;owned\\x07\\x1b[2J\\x1b[31m";

// Why text could act on a terminal: a C0 control other than the line end, DEL, a C1 control
// or a byte of malformed UTF-8 (which a terminal may take for a C1 control). "" when it cannot.
std::string terminal_hazard(const std::string &text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size(); i++) {
        const unsigned char b = p[i];
        if ((b < 0x20 && b != '\n') || b == 0x7f)
            return "control byte " + std::to_string(b) + " at " + std::to_string(i);
        if (b < 0x80)
            continue;
        size_t n = b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
        if (n == 0 || i + n > text.size())
            return "malformed UTF-8 at " + std::to_string(i);
        for (size_t k = 1; k < n; k++)
            if (p[i + k] < 0x80 || p[i + k] > 0xbf)
                return "malformed UTF-8 at " + std::to_string(i);
        if (b == 0xc2 && p[i + 1] <= 0x9f)
            return "C1 control at " + std::to_string(i);
        i += n - 1;
    }
    return "";
}

// A child process that stays until the test ends it.
struct Child {
    pid_t pid = -1;
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// In a forked child: becomes the other user where the tests run as root.
void become_other_user()
{
    if (geteuid() == 0 && (setresgid(kOther, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0))
        _exit(126);
}

// One source of outside text: what a case lays out, then the lcdctl calls that show it.
struct Door {
    const char *name;
    // Lays out the source in dir (the folder lcdctl runs in); returns lcdctl's arguments and
    // environment ("NAME=VALUE" words) for each call that meets it.
    std::function<void(const std::string &dir, std::vector<std::vector<std::string>> *calls,
                       std::vector<std::string> *env)>
        lay_out;
    std::string shown;  // what the text call says, escaped, in its output or errors
    // What the JSON of the first call holds, checked when given.
    std::function<void(const json &)> check_json;
};

class OutsideTextDoors : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(sim_start(&s, &err)) << err;
        // Another user's processes run from folders of the test's.
        ASSERT_EQ(chmod(s.dir.c_str(), 0711), 0);
    }
    void TearDown() override
    {
        holder.reset();
        poser.reset();
        sim_stop(&coded, HasFailure());
        sim_stop(&s, HasFailure());
    }

    RunResult run_in(const std::string &dir, const std::vector<std::string> &env, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"/usr/bin/env", "-C", dir, "-u", "LCDCTL_PORT"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(LCDCTL_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, dir);
    }

    Sim s, coded;
    std::unique_ptr<Child> holder, poser;
};

TEST_F(OutsideTextDoors, NoControlFromOutsideReachesTheTerminalInTextOrJson)
{
    const std::string empty = s.dir + "/empty";
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    const std::vector<std::string> nothing_found = {"LCDCTL_SYSFS_ROOT=" + empty, "LCDCTL_PROC_ROOT=" + empty};
    // As deep as a configuration file of at most 64 KiB holds.
    const std::string nested = std::string(32760, '[') + std::string(32760, ']');

    const Door doors[] = {
        {"the port's holder's command line",
         [&](const std::string &, auto *calls, auto *) {
             holder.reset(new Child);
             holder->pid = fork();
             if (holder->pid == 0) {
                 int fd = open(s.port.c_str(), O_RDWR | O_NOCTTY);
                 if (fd < 0 || flock(fd, LOCK_EX) != 0)
                     _exit(125);
                 become_other_user();
                 std::string name = kEvil + "\xe2\x80\xa6";
                 char sixty[] = "60";
                 char *av[] = {&name[0], sixty, nullptr};
                 execv("/bin/sleep", av);
                 _exit(127);
             }
             ASSERT_TRUE(wait_until([&] { return port_holder(s.port).find("owned") != std::string::npos; }, 10000));
             *calls = {{"--port", s.port, "version"}, {"--port", s.port, "status"}};
         },
         kEvilShown, nullptr},
        {"another user's simulator process",
         [&](const std::string &dir, auto *calls, auto *env) {
             // No simulator: cat, named lcdsim, as `lcdsim run --root DIR` with a folder of C1 and
             // C0 bytes; it waits in opening the fifo "run", its options left alone.
             ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
             ASSERT_EQ(symlink("/bin/cat", (dir + "/lcdsim").c_str()), 0);
             ASSERT_EQ(mkfifo((dir + "/run").c_str(), 0644), 0);
             const std::string root = dir + "/\xc2\x9b" "2J" + kEvil;
             poser.reset(new Child);
             poser->pid = fork();
             if (poser->pid == 0) {
                 if (chdir(dir.c_str()) != 0)
                     _exit(125);
                 become_other_user();
                 setenv("POSIXLY_CORRECT", "1", 1);
                 std::string name = "lcdsim", run = "run", flag = "--root", r = root;
                 char *av[] = {&name[0], &run[0], &flag[0], &r[0], nullptr};
                 execv((dir + "/lcdsim").c_str(), av);
                 _exit(127);
             }
             const std::string proc = dir + "/proc";
             ASSERT_EQ(mkdir(proc.c_str(), 0755), 0);
             const std::string pid = std::to_string(poser->pid);
             ASSERT_EQ(symlink(("/proc/" + pid).c_str(), (proc + "/" + pid).c_str()), 0);
             ASSERT_TRUE(wait_until([&] { return read_file("/proc/" + pid + "/comm") == "lcdsim\n"; }, 5000));
             *env = {"LCDCTL_SYSFS_ROOT=" + empty, "LCDCTL_PROC_ROOT=" + proc};
             // Listed as skipped, and named in the message of a command that finds no device.
             *calls = {{"list"}, {"--timeout", "1", "version"}};
         },
         "\\xc2\\x9b2J" + kEvilShown,
         [](const json &j) {
             ASSERT_EQ(j["skipped"].size(), 1u) << j.dump();
             // The folder's name kept exact in the JSON string.
             EXPECT_NE(j["skipped"][0]["folder"].get<std::string>().find("/\xc2\x9b" "2J" + kEvil), std::string::npos);
         }},
        {"USB strings from sysfs",
         [&](const std::string &dir, auto *calls, auto *env) {
             const std::string sys = dir + "/sys", usb = sys + "/devices/usb1/1-1", intf = usb + "/1-1:1.0";
             for (const std::string &d : {sys, sys + "/class", sys + "/class/tty", sys + "/class/tty/ttyACM7",
                                          sys + "/devices", sys + "/devices/usb1", usb, intf})
                 ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
             write_file(usb + "/idVendor", "1d6b\n");
             write_file(usb + "/idProduct", "0104\n");
             write_file(usb + "/manufacturer", "Evil " + kEvil + "\n");
             write_file(usb + "/product", "Panel \xc2\x9b" "2J\n");
             write_file(usb + "/serial", "SN\x1b" "c\xff\n");
             ASSERT_EQ(symlink(intf.c_str(), (sys + "/class/tty/ttyACM7/device").c_str()), 0);
             *env = {"LCDCTL_SYSFS_ROOT=" + sys, "LCDCTL_PROC_ROOT=" + empty};
             // The display's identity in status, from the same strings (the port itself is away).
             *calls = {{"list"}, {"--port", dir + "/ttyACM7", "--timeout", "1", "status"}};
         },
         "vendor 1d6b Evil " + kEvilShown,
         [](const json &j) {
             ASSERT_EQ(j["devices"].size(), 1u) << j.dump();
             // Kept exact where it is valid text, its stray byte replaced.
             EXPECT_EQ(j["devices"][0]["vendor"], "1d6b Evil " + kEvil);
             EXPECT_EQ(j["devices"][0]["serial"], "SN\x1b" "c\xef\xbf\xbd");
         }},
        {"the device's code",
         [&](const std::string &, auto *calls, auto *) {
             // The code file as a host could have uploaded it: ESC c, a terminal's reset.
             coded.dir = fresh_dir("lcdsim");
             ASSERT_FALSE(coded.dir.empty());
             coded.state = coded.dir + "/sim";
             coded.root = coded.state + "/root";
             coded.port = sim_port_path(coded.state);
             for (const std::string &d : {coded.state, coded.root, coded.root + "/etc", coded.root + "/etc/init.d"})
                 ASSERT_EQ(mkdir(d.c_str(), d == coded.state ? 0700 : 0755), 0) << d;
             write_file(coded.root + "/etc/init.d/dev", "\x1b" "c");
             std::string err;
             ASSERT_TRUE(sim_start(&coded, &err)) << err;
             *calls = {{"--port", coded.port, "version"}, {"--port", coded.port, "status"}};
         },
         "tavo_2024091003_\\x1bc", [](const json &j) { EXPECT_EQ(j["version"], "tavo_2024091003_\x1b" "c"); }},
        {"a configuration value of 32K nested brackets",
         [&](const std::string &dir, auto *calls, auto *env) {
             ASSERT_EQ(mkdir((dir + "/config").c_str(), 0755), 0);
             ASSERT_EQ(mkdir((dir + "/config/lcdctl").c_str(), 0755), 0);
             write_file(dir + "/config/lcdctl/config", "{\"port\": " + nested + "}");
             *env = nothing_found;
             *calls = {{"version"}};
         },
         ": values nested deeper than 16 levels",
         [](const json &j) { EXPECT_LT(j["error"].get<std::string>().size(), 1000u); }},
        {"a configuration value of 60 KB",
         [&](const std::string &dir, auto *calls, auto *env) {
             ASSERT_EQ(mkdir((dir + "/config").c_str(), 0755), 0);
             ASSERT_EQ(mkdir((dir + "/config/lcdctl").c_str(), 0755), 0);
             std::string wide = "[1";
             while (wide.size() < 60000)
                 wide += ",1";
             write_file(dir + "/config/lcdctl/config", "{\"port\": " + wide + "]}");
             *env = nothing_found;
             *calls = {{"version"}};
         },
         "\"port\" must be a non-empty string, not [1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1",
         [](const json &j) { EXPECT_LT(j["error"].get<std::string>().size(), 1000u); }},
        {"a configuration key of controls",
         [&](const std::string &dir, auto *calls, auto *env) {
             ASSERT_EQ(mkdir((dir + "/config").c_str(), 0755), 0);
             ASSERT_EQ(mkdir((dir + "/config/lcdctl").c_str(), 0755), 0);
             write_file(dir + "/config/lcdctl/config", "{\"\\u001b]0;owned\\u0007\": 1}");
             *env = nothing_found;
             *calls = {{"version"}};
         },
         "unknown key \"\\x1b]0;owned\\x07\"", nullptr},
        {"a configured port of controls",
         [&](const std::string &dir, auto *calls, auto *env) {
             ASSERT_EQ(mkdir((dir + "/config").c_str(), 0755), 0);
             ASSERT_EQ(mkdir((dir + "/config/lcdctl").c_str(), 0755), 0);
             write_file(dir + "/config/lcdctl/config", "{\"port\": \"" + dir + "/\\u001b[2J\\u009b2J\"}");
             *env = nothing_found;
             *calls = {{"version"}, {"status"}};
         },
         "/\\x1b[2J\\xc2\\x9b2J: No such file or directory", nullptr},
        {"words of the command line",
         [&](const std::string &dir, auto *calls, auto *env) {
             *env = nothing_found;
             *calls = {{"\x1b[2Jhelp"}, {"--timeout", kEvil, "version"}, {"--port", dir + "/" + kEvil, "version"},
                       {"--port", s.port, "upload", dir + "/up.txt", "/usr/data/" + kEvil}};
             write_file(dir + "/up.txt", "up\n");
         },
         kEvilShown, nullptr},
    };

    int n = 0;
    for (const Door &d : doors) {
        SCOPED_TRACE(d.name);
        const std::string dir = s.dir + "/door" + std::to_string(++n);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        std::vector<std::vector<std::string>> calls;
        std::vector<std::string> env;
        d.lay_out(dir, &calls, &env);
        if (HasFatalFailure())
            return;
        std::string said;
        for (size_t c = 0; c < calls.size(); c++) {
            std::vector<std::string> as_json = calls[c];
            as_json.push_back("--json");
            for (const bool json_asked : {false, true}) {
                const std::vector<std::string> &args = json_asked ? as_json : calls[c];
                SCOPED_TRACE(testing::Message() << "call " << c << (json_asked ? " with --json" : ""));
                RunResult r = run_in(dir, env, args);
                EXPECT_NE(r.status, -1) << "lcdctl ran past its time";
                EXPECT_EQ(terminal_hazard(r.out), "") << r.out;
                EXPECT_EQ(terminal_hazard(r.err), "") << r.err;
                // Each error is one line, however long the text it quotes.
                EXPECT_LE(line_count(r.err), 1) << r.err;
                EXPECT_LT(r.err.size(), 2048u) << r.err.substr(0, 2048);
                if (!json_asked) {
                    said += r.out + r.err;
                    continue;
                }
                json j;
                try {
                    j = json::parse(r.out);
                } catch (const json::exception &e) {
                    ADD_FAILURE() << e.what() << ": " << r.out;
                    continue;
                }
                for (unsigned char b : r.out)
                    if (b != '\n' && (b < 0x20 || b >= 0x7f)) {
                        ADD_FAILURE() << "a byte " << int(b) << " beyond printable ASCII in JSON: " << r.out;
                        break;
                    }
                if (c == 0 && d.check_json)
                    d.check_json(j);
            }
        }
        EXPECT_NE(said.find(d.shown), std::string::npos) << said;
        holder.reset();
        poser.reset();
    }
}

// An empty --port names no port: an error, not the automatic choice. An empty LCDCTL_PORT is
// one not set, as for any variable.
TEST_F(OutsideTextDoors, AnEmptyPortIsAnErrorAndAnEmptyVariableIsNotSet)
{
    const std::string empty = s.dir + "/empty";
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    const std::vector<std::string> nothing_found = {"LCDCTL_SYSFS_ROOT=" + empty, "LCDCTL_PROC_ROOT=" + empty};
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    std::vector<std::string> with_empty_variable = nothing_found;
    with_empty_variable.push_back("LCDCTL_PORT=");
    std::vector<std::string> with_sim_variable = nothing_found;
    with_sim_variable.push_back("LCDCTL_PORT=" + s.port);
    const std::string refused =
        "lcdctl: --port: the port is empty (name a serial port, or leave --port out to let lcdctl choose)\n";
    const Case cases[] = {
        {nothing_found, {"--port", "", "version"}, 2, refused},
        {nothing_found, {"version", "--port", ""}, 2, refused},
        // The variable names a device, and still an empty --port is no choice of one.
        {with_sim_variable, {"--port", "", "version"}, 2, refused},
        {with_empty_variable, {"--timeout", "1", "version"}, 1, "lcdctl: no device: "},
        {with_sim_variable, {"version"}, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunResult r = run_in(empty, c.env, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
        }
        std::vector<std::string> as_json = c.args;
        as_json.push_back("--json");
        RunResult j = run_in(empty, c.env, as_json);
        EXPECT_EQ(j.status, c.status) << j.err;
        if (c.status == 2) {
            EXPECT_EQ(json::parse(j.out).value("failure", ""), "usage") << j.out;
        }
    }
}

}  // namespace
