// lcdctl serve keeps a device right without filling its log: an idle service leaves the device
// log alone and sleeps, a restart behind the open port is mended (and said once), and a device
// that cannot tell its restarts is given its settings again at the stated bound, no oftener.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "crypto.h"
#include "programs_fixture.h"
#include "pty_pair.h"
#include "device/serve.h"

namespace {

const char *const kAnswers = "answers; gave it back";

// Lines of the device log that a host causes: the fan controller's silent line makes the device
// log two of its own every 15 s ("time over!", "init_fan_tty done!"), with or without a host.
int host_lines(const std::string &log)
{
    return count_of(log, "\n") - count_of(log, "time over!\n") - count_of(log, "init_fan_tty done!\n");
}

long voluntary_switches(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return atol(line.c_str() + strlen("voluntary_ctxt_switches:"));
    return -1;
}

class ServeQuiet : public SimWithPrograms {
protected:
    ServeQuiet() : SimWithPrograms(7) {}
    void SetUp() override
    {
        SimWithPrograms::SetUp();
        if (HasFatalFailure())
            return;
        service = start_lcdctl({"--timeout", "3", "serve"}, "serve");
        ASSERT_TRUE(wait_until([&] { return count_of(log(), kAnswers) == 1; }, 15000)) << log();
        ok({"rotate", "90"});
        ok({"brightness", "35"});
        ok({"show", s.dir + "/pic.jpg"});
        ASSERT_TRUE(shows_picture_turned(1));
    }
    void TearDown() override
    {
        if (service > 0) {
            kill(service, SIGTERM);
            EXPECT_EQ(wait_program(service, 10000), 0) << log();
        }
        SimWithPrograms::TearDown();
    }
    std::string log() const { return read_file(s.dir + "/serve.out") + read_file(s.dir + "/serve.err"); }
    void ok(const std::vector<std::string> &args)
    {
        RunResult r = lcdctl(s, args);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    pid_t service = -1;
};

// Over 12 s idle the service wrote every 3 s two lines into the device log (its backlight
// given again) and woke ten times a second: now it asks the device's state, which the device
// does not log, and sleeps between.
TEST_F(ServeQuiet, AnIdleServiceLeavesTheDeviceLogAloneAndSleeps)
{
    // The device's own start-up write of the backlight is behind (it may follow the host's).
    ASSERT_TRUE(backlight_given_back("35")) << sim_log(s);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // what the commands above set off
    const int lines = host_lines(sim_log(s));
    const long woken = voluntary_switches(service);
    ASSERT_GE(woken, 0);
    const int window_s = 12;
    std::this_thread::sleep_for(std::chrono::seconds(window_s));
    const long wakeups = voluntary_switches(service) - woken;
    const std::string after = sim_log(s);
    EXPECT_LE(host_lines(after) - lines, 1) << after;
    EXPECT_LT(wakeups, 2 * window_s) << wakeups << " wake-ups in " << window_s << " s";
    EXPECT_EQ(count_of(log(), "restarted"), 0) << log();
}

// The simulator's reboot restarts mainapp behind the open port: the link says nothing. The
// service sees it in the state's start mark, gives back rotation, backlight and the picture, and
// says so in one line.
TEST_F(ServeQuiet, ARestartBehindThePortIsMendedAndSaidOnce)
{
    ASSERT_TRUE(restart_unannounced()) << sim_output(s);
    EXPECT_TRUE(given_back_after_restart("35", [&] { return shows_picture_turned(1); }))
        << "backlight " << backlight() << "; device log:\n" << sim_log(s) << "service log:\n" << log();
    const std::regex line("serve: the device restarted behind the port at [0-9]{4}-[0-9]{2}-[0-9]{2} "
                          "[0-9]{2}:[0-9]{2}:[0-9]{2} \\(its start mark changed\\); gave it back rotation 90°, "
                          "brightness 35, the last picture \\(" +
                          std::to_string(picture.size()) + " bytes\\)\n");
    EXPECT_TRUE(wait_until([&] { return std::regex_search(log(), line); }, 10000)) << log();
    std::this_thread::sleep_for(std::chrono::seconds(4));  // a round of asking later
    EXPECT_EQ(count_of(log(), "restarted"), 1) << log();
    EXPECT_EQ(count_of(log(), kAnswers), 1) << "the port was given up: " << log();
}

// A device older than the state query: it acknowledges every code with zero results. It keeps
// what it was last given and forgets it when told to restart.
class OlderDevice {
public:
    bool start()
    {
        if (!pty_open(&line_))
            return false;
        worker_ = std::thread([this] { serve(); });
        return true;
    }
    void stop()
    {
        stop_ = true;
        if (worker_.joinable())
            worker_.join();
        pty_close(&line_);
    }
    const std::string &port() const { return line_.path; }
    void restart()
    {
        std::lock_guard<std::mutex> g(m_);
        rotation_ = 0;
        brightness_ = 60;
    }
    bool has(int rotation, int brightness)
    {
        std::lock_guard<std::mutex> g(m_);
        return rotation_ == rotation && brightness_ == brightness;
    }
    int count(int code)
    {
        std::lock_guard<std::mutex> g(m_);
        return counts_[code];
    }

private:
    void serve()
    {
        const LinkSettings link = default_link_settings();
        std::vector<unsigned char> frame(kFrameLen), block(kPayloadLen);
        while (!stop_) {
            pollfd p{line_.master, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            if (fd_read_exact(line_.master, frame.data(), frame.size(), 2000) != frame.size())
                continue;
            unsigned char *plain = nullptr;
            int len = kFrameLen;
            if (des_decode(1, link.key, 8, link.key, frame.data(), &plain, &len) != 0)
                continue;
            std::vector<unsigned char> f(plain, plain + len);
            free(plain);
            f.resize(kPlainLen, 0);
            const int code = f[0];
            if (command_has_payload(code) &&
                fd_read_exact(line_.master, block.data(), block.size(), 5000) != block.size())
                continue;
            {
                std::lock_guard<std::mutex> g(m_);
                counts_[code]++;
                if (code == kCmdRotation)
                    rotation_ = f[8];
                if (code == kCmdBrightness)
                    brightness_ = f[8];
            }
            if (code == kCmdDiscard)
                continue;
            std::vector<unsigned char> reply(kReplyLen, 0);
            reply[0] = static_cast<unsigned char>(code);
            reply[1] = kStatusOk;
            memcpy(reply.data() + 2, f.data() + 4, 4);
            fd_write_all(line_.master, reply.data(), reply.size(), 5000);
        }
    }

    PtyPair line_;
    std::thread worker_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    int rotation_ = 0, brightness_ = 60;
    std::map<int, int> counts_;
};

class ServeOlderDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fresh_dir("serve-older");
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(board.start());
    }
    void TearDown() override
    {
        if (service > 0) {
            kill(service, SIGTERM);
            EXPECT_EQ(wait_program(service, 10000), 0) << log();
        }
        board.stop();
    }
    void start_service(const std::string &give_again_ms)
    {
        std::vector<std::string> argv = {"/usr/bin/env"};
        if (!give_again_ms.empty())
            argv.push_back("LCDCTL_SERVE_GIVE_AGAIN_MS=" + give_again_ms);
        for (const char *w : {LCDCTL_PATH, "--port", board.port().c_str(), "--timeout", "3", "serve"})
            argv.push_back(w);
        service = start_program(argv, dir, "serve");
        ASSERT_TRUE(wait_until([&] { return count_of(log(), kAnswers) == 1; }, 15000)) << log();
        for (const std::vector<std::string> &args : {std::vector<std::string>{"rotate", "90"}, {"brightness", "35"}}) {
            std::vector<std::string> words = {LCDCTL_PATH, "--port", board.port()};
            words.insert(words.end(), args.begin(), args.end());
            pid_t p = start_program(words, dir, "lcdctl");
            EXPECT_EQ(wait_program(p, 20000), 0) << read_file(dir + "/lcdctl.err");
        }
        ASSERT_TRUE(board.has(1, 35));
    }
    std::string log() const { return read_file(dir + "/serve.out") + read_file(dir + "/serve.err"); }

    std::string dir;
    OlderDevice board;
    pid_t service = -1;
};

TEST_F(ServeOlderDevice, IsGivenItsSettingsAgainWithinTheBound)
{
    start_service("4000");
    EXPECT_NE(log().find("the device does not tell its restarts (its application state has no start mark or count): "
                         "it is given its settings again every 4 s\n"),
              std::string::npos)
        << log();
    board.restart();
    EXPECT_TRUE(wait_until([&] { return board.has(1, 35); }, 15000)) << "not given back: " << log();
}

// At the default bound (30 s), 12 s idle give the settings at most once, where every 3 s was the
// rate; the device is asked after all the same, by acknowledges it does not log.
TEST_F(ServeOlderDevice, IsGivenThemNoOftenerThanTheBoundNeeds)
{
    start_service("");
    const int given = board.count(kCmdBrightness), asked = board.count(kCmdAck);
    std::this_thread::sleep_for(std::chrono::seconds(12));
    EXPECT_LE(board.count(kCmdBrightness) - given, 1);
    EXPECT_GE(board.count(kCmdAck) - asked, 2) << "the device is not asked after while idle";
}

}  // namespace
