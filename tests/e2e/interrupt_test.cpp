// lcdctl stopped by SIGINT or SIGTERM in the middle of a fast stream or of pages: it ends after
// the picture on the link was answered, with its summary, and the next command finds the device
// in step.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "programs_fixture.h"

namespace {

class Interrupted : public SimWithPrograms {
protected:
    // lcdctl keeps a SIGINT ignored as it was started (a job in the background): started as
    // from a terminal here, whatever the test runner was started as.
    Interrupted() : SimWithPrograms(11) { was = signal(SIGINT, SIG_DFL); }
    ~Interrupted() override { signal(SIGINT, was); }
    void (*was)(int) = SIG_DFL;
};

TEST_F(Interrupted, AStreamOrPagesStoppedAtAnyPointLeaveTheDeviceInStep)
{
    struct Command {
        std::vector<std::string> args;
        const char *summary;  // how its summary line begins
        int runs;
    } commands[] = {
        {{"stream", "--pattern", "--seconds", "60"}, "stream: ", 20},
        {{"pages", "clock", "--fps", "30"}, "pages: ", 4},
    };
    int run = 0;
    for (const Command &c : commands) {
        for (int i = 0; i < c.runs; i++, run++) {
            const int sig = run % 2 == 0 ? SIGINT : SIGTERM;
            const bool json = run % 4 == 3;
            SCOPED_TRACE(c.args[0] + " run " + std::to_string(i) + (sig == SIGINT ? ", SIGINT" : ", SIGTERM") +
                         (json ? ", --json" : ""));
            // The screen shows pic.jpg until the command has a picture of its own answered.
            RunResult shown = lcdctl(s, {"show", s.dir + "/pic.jpg"});
            ASSERT_EQ(shown.status, 0) << shown.err;
            const std::vector<unsigned char> before = sim_framebuffer(s);
            std::vector<std::string> args = c.args;
            if (json)
                args.insert(args.begin(), "--json");
            const std::string name = "run" + std::to_string(run);
            pid_t p = start_lcdctl(args, name);
            ASSERT_TRUE(wait_until([&] { return sim_framebuffer(s) != before; }, 15000))
                << output(name + ".err");
            // At varied points of the exchanges: a picture on its way out, one being shown, a reply
            // on its way back.
            std::this_thread::sleep_for(std::chrono::milliseconds((run * 37) % 150));
            ASSERT_EQ(kill(p, sig), 0);
            int status = wait_program(p, 30000);
            if (status >= 0)
                started.pop_back();  // reaped: not one for the fixture to stop
            ASSERT_EQ(status, 0) << output(name + ".err");
            const std::string out = output(name + ".out");
            if (json) {
                nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
                ASSERT_TRUE(j.is_object()) << out;
                EXPECT_EQ(j.value("stopped_by", ""), sig == SIGINT ? "SIGINT" : "SIGTERM") << out;
                EXPECT_TRUE(j.value("ok", false)) << out;
            } else {
                EXPECT_EQ(out.rfind(c.summary, 0), 0u) << out;
                EXPECT_NE(out.find(" in "), std::string::npos) << out;
            }
            RunResult v = lcdctl(s, {"version"});
            ASSERT_EQ(v.status, 0) << v.err;
        }
    }
}

// A stream killed outright leaves a reply unread, or the device in the middle of a picture's
// block: the next command skips the one and has its frame sent again after the other.
TEST_F(Interrupted, TheCommandAfterAKilledStreamFindsTheDeviceInStep)
{
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        RunResult shown = lcdctl(s, {"show", s.dir + "/pic.jpg"});
        ASSERT_EQ(shown.status, 0) << shown.err;
        const std::vector<unsigned char> before = sim_framebuffer(s);
        const std::string name = "killed" + std::to_string(run);
        pid_t p = start_lcdctl({"stream", "--pattern", "--seconds", "60"}, name);
        ASSERT_TRUE(wait_until([&] { return sim_framebuffer(s) != before; }, 15000)) << output(name + ".err");
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 45 * run));
        ASSERT_EQ(kill(p, SIGKILL), 0);
        if (wait_program(p, 10000) >= 0)
            started.pop_back();
        RunResult v = lcdctl(s, {"version"});
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_NE(v.out.find("version"), std::string::npos) << v.out;
    }
}

// A stream with --reconnect waiting for a device that does not come back ends on one SIGTERM
// (as `timeout` sends), saying so, instead of waiting on for ever.
TEST_F(Interrupted, AReconnectingStreamWaitingForTheDeviceEndsOnOneSignal)
{
    const std::vector<unsigned char> before = sim_framebuffer(s);
    pid_t p = start_lcdctl({"--timeout", "2", "stream", "--pattern", "--seconds", "600", "--reconnect"}, "waiting");
    ASSERT_TRUE(wait_until([&] { return sim_framebuffer(s) != before; }, 15000)) << output("waiting.err");
    kill(s.pid, SIGTERM);
    ASSERT_TRUE(sim_wait_exit(&s, 5000));
    ASSERT_TRUE(wait_until([&] { return output("waiting.err").find("waiting for it to come back") != std::string::npos; },
                           20000))
        << output("waiting.err");
    ASSERT_EQ(kill(p, SIGTERM), 0);
    int status = wait_program(p, 15000);
    if (status >= 0)
        started.pop_back();
    EXPECT_EQ(status, 1) << output("waiting.err");
    EXPECT_NE(output("waiting.err").find("stopped by SIGTERM while waiting for the device to come back"),
              std::string::npos)
        << output("waiting.err");
}

// An update stopped between its parts leaves no whole program behind (its manifest was emptied
// first), does not restart the device, and says how far it got.
TEST_F(Interrupted, AnUpdateStopsBetweenTwoPartsAndRestartsNothing)
{
    const std::string staging = s.root + "/usr/data/update";
    std::string program(12 << 20, '\0');
    for (size_t i = 0; i < program.size(); i++)
        program[i] = static_cast<char>(i * 2654435761u >> 13);
    // Behind the header of a program --force still takes: 32-bit little-endian MIPS, one
    // executable segment over the whole file, the entry point in it.
    auto put = [&](size_t off, int n, uint64_t v) {
        for (int i = 0; i < n; i++)
            program[off + i] = static_cast<char>(v >> (8 * i));
    };
    std::fill(program.begin(), program.begin() + 84, '\0');
    program.replace(0, 7, "\x7f" "ELF\x01\x01\x01");
    put(16, 2, 2), put(18, 2, 8), put(20, 4, 1), put(24, 4, 0x400100), put(28, 4, 52);
    put(40, 2, 52), put(42, 2, 32), put(44, 2, 1);
    put(52, 4, 1), put(60, 4, 0x400000), put(64, 4, 0x400000), put(68, 4, program.size()), put(72, 4, program.size());
    put(76, 4, 5);
    write_file(s.dir + "/program", program);
    pid_t p = start_lcdctl({"update", "--force", s.dir + "/program"}, "update");
    ASSERT_TRUE(wait_until([&] { return access((staging + "/part.001").c_str(), F_OK) == 0; }, 30000))
        << output("update.err");
    ASSERT_EQ(kill(p, SIGINT), 0);
    int status = wait_program(p, 30000);
    if (status >= 0)
        started.pop_back();
    EXPECT_EQ(status, 1);
    const std::string said = output("update.err");
    EXPECT_EQ(said.find("lcdctl: update: stopped by SIGINT after "), 0u) << said;
    EXPECT_NE(said.find(" of 128 parts; the device keeps no whole program (its manifest is empty)\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(read_file(staging + "/manifest"), "");
    EXPECT_EQ(device_root_calls(s.root), "") << "the device was restarted";
    RunResult v = lcdctl(s, {"version"});
    EXPECT_EQ(v.status, 0) << v.err;
}

}  // namespace
