// What the application tells its watcher and its host of itself: the heartbeat of answers, the
// application state query (20) over the watcher's state file, and the host's confirmation (21).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "device.h"
#include "device/link.h"

namespace {

// The program mainapp runs from: the last word of LCD_MAINAPP (an emulator's command line) or
// the host build's.
std::string mainapp_file()
{
    std::string line = getenv("LCD_MAINAPP") ? getenv("LCD_MAINAPP") : "";
    size_t end = line.find_last_not_of(' ');
    if (end == std::string::npos)
        return MAINAPP_PATH;
    line = line.substr(0, end + 1);
    return line.substr(line.rfind(' ') + 1);
}

std::string sha256_file(const std::string &path)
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

std::vector<unsigned char> digest_bytes(const std::string &hex)
{
    std::vector<unsigned char> d;
    for (size_t i = 0; i + 1 < hex.size() && d.size() < 32; i += 2)
        d.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return d;
}

class AppStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(device_start(&d, [](const std::string &root) {
            mkdir((root + "/var").c_str(), 0755);
            mkdir((root + "/var/run").c_str(), 0755);
        }, &err))
            << err;
        self = sha256_file(mainapp_file());
        ASSERT_EQ(self.size(), 64u);
    }
    void TearDown() override { device_stop(&d, HasFailure()); }

    AppState ask(int code = kCmdAppState, const std::vector<unsigned char> &args = {})
    {
        Reply r;
        EXPECT_TRUE(device_command(&d, code, &r, args));
        EXPECT_EQ(r.status, 200);
        AppState st;
        EXPECT_TRUE(parse_app_state(r.results, &st));
        return st;
    }
    std::string path(const std::string &rel) const { return d.root + "/" + rel; }

    Device d;
    std::string self;   // sha256 of the running program
};

// Without a watcher the device still tells which program runs; with one, its state about that
// program, and only about that program.
TEST_F(AppStateTest, TheQueryCarriesTheProgramsDigestAndTheWatchersState)
{
    AppState st = ask();
    EXPECT_TRUE(st.known);
    EXPECT_EQ(digest_hex(st.running), self);
    EXPECT_EQ(st.trial, kTrialUnknown);
    EXPECT_EQ(st.outcome, kOutcomeNone);

    std::string good(64, 'c');
    struct Case {
        const char *name;
        std::string about;
        int trial;
        uint32_t starts;
    } cases[] = {
        {"about this program", self, kTrialOnTrial, 4},
        {"about another program", std::string(64, 'a'), kTrialUnknown, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("var/run/mainapp.state"), "sha256 " + c.about + "\ntrial trial\nupdate rolled-back\nstarts 4\n"
                                                  "fails 2\nboots 1\ngood " + good + "\nnote mainapp on trial failed:\t"
                                                  "no answer\x1b[2J in 45 s\n");
        st = ask();
        EXPECT_EQ(digest_hex(st.running), self);
        EXPECT_EQ(st.trial, c.trial);
        EXPECT_EQ(st.starts, c.starts);
        EXPECT_EQ(st.failed_starts, c.starts ? 2 : 0);
        EXPECT_EQ(st.trial_boots, c.starts ? 1 : 0);
        EXPECT_EQ(st.outcome, kOutcomeRolledBack);
        EXPECT_EQ(digest_hex(st.good), good);
        // Control bytes from the file never reach the host as they were.
        EXPECT_EQ(st.line, "mainapp on trial failed:?no answer?[2J in 45 s");
    }
    // A state file far past its size, or not a file at all, is read within its bound.
    write_file(path("var/run/mainapp.state"), "sha256 " + self + "\ntrial confirmed\n" + std::string(100000, 'x'));
    EXPECT_EQ(ask().trial, kTrialConfirmed);
    unlink(path("var/run/mainapp.state").c_str());
    ASSERT_EQ(mkfifo(path("var/run/mainapp.state").c_str(), 0644), 0);
    EXPECT_EQ(ask().trial, kTrialUnknown);
}

// Each answer is counted for the watcher; the count reaches the file within a second.
TEST_F(AppStateTest, AnswersAreCountedInTheHeartbeat)
{
    for (int i = 0; i < 3; i++) {
        Reply r;
        ASSERT_TRUE(device_command(&d, kCmdVersion, &r));
    }
    EXPECT_TRUE(wait_until([&] { return atol(read_file(path("var/run/mainapp.answers")).c_str()) >= 1; }, 5000));
    // Another answer a second later moves it on.
    long before = atol(read_file(path("var/run/mainapp.answers")).c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Reply r;
    ASSERT_TRUE(device_command(&d, 254, &r));
    EXPECT_TRUE(wait_until([&] { return atol(read_file(path("var/run/mainapp.answers")).c_str()) > before; }, 5000));
    // A frame that is not answered is not counted.
    long now = atol(read_file(path("var/run/mainapp.answers")).c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    device_send(&d, 255);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(atol(read_file(path("var/run/mainapp.answers")).c_str()), now);
}

// The host's confirmation reaches the watcher only for the program that runs.
TEST_F(AppStateTest, AConfirmationIsPassedOnOnlyForTheRunningProgram)
{
    AppState st = ask(kCmdConfirmApp, digest_bytes(std::string(64, 'e')));
    EXPECT_EQ(digest_hex(st.running), self);
    EXPECT_TRUE(device_wait_log(d, "confirm refused: the host confirms sha256 eeeeeeeeeeeeeeee, this is " +
                                       self.substr(0, 16), 5000));
    struct stat s;
    EXPECT_NE(stat(path("var/run/mainapp.confirm").c_str(), &s), 0);

    ask(kCmdConfirmApp, digest_bytes(self));
    EXPECT_EQ(read_file(path("var/run/mainapp.confirm")), self + " host\n");
    EXPECT_TRUE(device_wait_log(d, "the host confirms this application, sha256 " + self.substr(0, 16), 5000));
}

}  // namespace
