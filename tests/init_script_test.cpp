// The firmware's init script (packaging/S90mainapp), run with a stand-in mainapp in a scratch
// folder. The test process adopts the script's background watcher, as init does on the board,
// so that a watcher that has ended is reaped at once and not taken for a running one. (Where it
// cannot, as under qemu's user mode, the machine's own init reaps it, in its own time.)
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>

#include "scratch_dir.h"

namespace {

const std::string script = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) +
                           "/../packaging/S90mainapp";

class InitScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    void TearDown() override
    {
        run("stop");
        reap();
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    // Runs the script with argument arg and the stand-in's places; returns its exit status.
    // Adopted processes that end meanwhile are reaped, as init would.
    int run(const std::string &arg, std::string *out = nullptr)
    {
        std::string cmd = "MAINAPP='" + dir_.path() + "/app' MAINAPP_LOG='" + dir_.path() +
                          "/mainapp.log' MAINAPP_PIDFILE='" + dir_.path() + "/mainapp.pid' MAINAPP_CONFIG='" +
                          dir_.path() + "/mainapp.conf' MAINAPP_GADGET='" + dir_.path() +
                          "/usb_gadget' sh '" +
                          script + "' " + arg + " >'" + dir_.path() + "/out' 2>&1";
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        int st = -1;
        for (pid_t r; pid > 0 && (r = waitpid(-1, &st, 0)) != pid;) {
            if (r < 0 && errno != EINTR)
                return -1;
        }
        if (out)
            *out = ScratchDir::get("out");
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    static void reap()
    {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    static int lines(const std::string &rel)
    {
        std::string text = ScratchDir::get(rel);
        int n = 0;
        for (char c : text)
            n += c == '\n';
        return n;
    }

    // Waits up to 10 s for rel to hold at least n lines.
    static bool wait_lines(const std::string &rel, int n)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (lines(rel) < n) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            reap();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Whether the process is running; one that has ended and waits to be reaped is not.
    static bool alive(const std::string &pid_text)
    {
        reap();
        if (pid_text.empty() || kill(std::stoi(pid_text), 0) != 0)
            return false;
        std::string stat = ScratchDir::get("/proc/" + std::to_string(std::stoi(pid_text)) + "/stat");
        size_t end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
    }

    // The mainapp that the script runs: a shell script with this body.
    static void stand_in(const std::string &body)
    {
        ScratchDir::put("app", "#!/bin/sh\n" + body);
        chmod("app", 0755);
    }

    ScratchDir dir_;
};

TEST_F(InitScript, StartRunsMainappAgainEachTimeItEndsAndStopEndsTheLoop)
{
    stand_in("echo $$ >>\"$(dirname \"$0\")/runs\"\necho \"run $$\"\nexit 3\n");
    std::string out;
    ASSERT_EQ(run("start", &out), 0);
    EXPECT_EQ(out, "Starting mainapp\n");
    std::string watcher = ScratchDir::get("mainapp.pid");
    ASSERT_TRUE(alive(watcher));
    ASSERT_TRUE(wait_lines("runs", 2));
    std::string log = ScratchDir::get("mainapp.log");
    EXPECT_NE(log.find("run "), std::string::npos);
    EXPECT_NE(log.find("mainapp ended with status 3, starting it again\n"), std::string::npos);

    ASSERT_EQ(run("start", &out), 0);
    EXPECT_EQ(out, "mainapp: already running\n");
    EXPECT_EQ(ScratchDir::get("mainapp.pid"), watcher);

    ASSERT_EQ(run("stop", &out), 0);
    EXPECT_EQ(out, "Stopping mainapp\n");
    EXPECT_FALSE(ScratchDir::exists("mainapp.pid"));
    EXPECT_FALSE(alive(watcher));
    int runs = lines("runs");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(lines("runs"), runs);
}

TEST_F(InitScript, StopAndRestartEndTheRunningMainapp)
{
    stand_in("echo $$ >>\"$(dirname \"$0\")/runs\"\nexec sleep 60\n");
    ASSERT_EQ(run("start"), 0);
    ASSERT_TRUE(wait_lines("runs", 1));
    std::string first = ScratchDir::get("runs");
    first.pop_back();
    ASSERT_TRUE(alive(first));

    ASSERT_EQ(run("restart"), 0);
    EXPECT_FALSE(alive(first));
    ASSERT_TRUE(wait_lines("runs", 2));
    std::string runs = ScratchDir::get("runs");
    std::string second = runs.substr(first.size() + 1);
    second.pop_back();
    EXPECT_NE(second, first);
    EXPECT_TRUE(alive(second));

    ASSERT_EQ(run("stop"), 0);
    EXPECT_FALSE(alive(second));
    EXPECT_EQ(lines("runs"), 2);
}

// The USB gadget is set up once per start, with the settings file's values, before mainapp
// runs; one that cannot be set up leaves its reason in the log and mainapp is started anyway.
TEST_F(InitScript, StartSetsUpTheGadgetFirstWithTheSettingsFile)
{
    stand_in("echo app >>\"$(dirname \"$0\")/order\"\nexec sleep 60\n");
    ScratchDir::put("usb_gadget", "echo \"gadget $USB_GADGET_SERIAL $USB_GADGET_PRODUCT\" >>\"" +
                                      dir_.path() + "/order\"\necho 'usb_gadget: no luck' >&2\nexit 1\n");
    ScratchDir::put("mainapp.conf", "# a comment\nUSB_GADGET_SERIAL=SN7\nUSB_GADGET_PRODUCT=\"Panel 400\"\n");
    std::string out;
    ASSERT_EQ(run("start", &out), 0);
    EXPECT_EQ(out, "Starting mainapp\n");
    ASSERT_TRUE(wait_lines("order", 2));
    EXPECT_EQ(ScratchDir::get("order"), "gadget SN7 Panel 400\napp\n");
    EXPECT_NE(ScratchDir::get("mainapp.log").find("usb_gadget: no luck\n"), std::string::npos);

    ASSERT_EQ(run("start", &out), 0);
    EXPECT_EQ(out, "mainapp: already running\n");
    EXPECT_EQ(ScratchDir::get("order"), "gadget SN7 Panel 400\napp\n");
}

TEST_F(InitScript, UnknownActionIsRefused)
{
    std::string out;
    EXPECT_EQ(run("", &out), 1);
    EXPECT_NE(out.find("Usage: "), std::string::npos);
    EXPECT_EQ(run("status", &out), 1);
}

} // namespace
