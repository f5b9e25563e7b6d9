// The video test (253) starts the board's video tool in the background: one at a time, however
// often the host asks, and again once it has ended.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "device.h"

namespace {

// The processes that run in folder and whose command line names what (the tool, or the shell
// that is about to become it), each with its pid and command line; a process forked by another
// of them and not yet become what it runs (the tool's own sleep, a moment) is the same tool.
std::vector<std::string> processes_in(const std::string &folder, const std::string &what)
{
    std::map<std::string, std::string> line_of, parent_of;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return {};
    while (dirent *e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        std::string at = std::string("/proc/") + e->d_name;
        char cwd[PATH_MAX];
        ssize_t len = readlink((at + "/cwd").c_str(), cwd, sizeof cwd - 1);
        if (len <= 0 || std::string(cwd, size_t(len)) != folder)
            continue;
        std::string line = read_file(at + "/cmdline");
        if (line.find(what) == std::string::npos)
            continue;
        for (char &c : line)
            if (c == '\0')
                c = ' ';
        line_of[e->d_name] = line;
        // "pid (name) state ppid ...": the name may hold blanks, not a ')'.
        std::string stat = read_file(at + "/stat");
        std::istringstream rest(stat.substr(stat.rfind(')') + 1));
        std::string state;
        rest >> state >> parent_of[e->d_name];
    }
    closedir(proc);
    std::vector<std::string> found;
    for (const auto &p : line_of)
        if (line_of.count(parent_of[p.first]) == 0)
            found.push_back(p.first + " " + p.second);
    return found;
}

class VideoTest : public ::testing::Test {
protected:
    // The tool's stand-in records each start and runs until the test lets it go (a minute at most).
    void SetUp() override
    {
        release = "";
        std::string err;
        ASSERT_TRUE(device_start(&d, [this](const std::string &dir) {
            starts = dir + "/../video-starts";
            release = dir + "/../video-release";
            write_file(device_root_standins_path(dir) + "/cmd_h264_direct_decode",
                       "#!/bin/sh\n"
                       "echo started >> '" + starts + "'\n"
                       "n=0\n"
                       "while [ ! -e '" + release + "' ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n");
        }, &err)) << err;
        char *real = realpath(d.root.c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        cwd = real;
        free(real);
    }
    void TearDown() override
    {
        if (!release.empty()) {
            write_file(release, "");
            EXPECT_TRUE(wait_until([&] { return running() == 0; }, 10000)) << "the tool did not end";
        }
        device_stop(&d, HasFailure());
    }
    int running() const { return int(processes_in(cwd, "cmd_h264_direct_decode").size()); }
    std::string listed() const
    {
        std::string out;
        for (const std::string &p : processes_in(cwd, "cmd_h264_direct_decode"))
            out += "\n  " + p;
        return out;
    }
    int started() const { return count_of(read_file(starts), "started\n"); }
    void video()
    {
        Reply r;
        ASSERT_TRUE(device_command(&d, kCmdVideoTest, &r)) << "no reply to the video test";
        EXPECT_EQ(r.status, 200);
    }
    Device d;
    std::string cwd, starts, release;  // mainapp's folder, the stand-in's record and its release
};

// Each reply comes after the shell that starts the tool has returned, so every tool started
// runs by then, until it is let go: one started too many would be seen as long as the test
// looks. A look at /proc may miss a process for a moment on a loaded machine, so the count is
// waited for.
TEST_F(VideoTest, OneToolRunsHoweverOftenTheHostAsks)
{
    for (int i = 0; i < 50; i++)
        video();
    EXPECT_TRUE(wait_until([&] { return running() == 1; }, 10000)) << listed();
    EXPECT_TRUE(wait_until([&] { return started() == 1; }, 10000)) << started();
    EXPECT_TRUE(wait_until([&] { return running() == 1; }, 10000)) << listed();

    // Once it has ended, the next request starts it again.
    write_file(release, "");
    ASSERT_TRUE(wait_until([&] { return running() == 0; }, 10000)) << "the tool did not end:" << listed();
    unlink(release.c_str());
    video();
    video();
    EXPECT_TRUE(wait_until([&] { return started() == 2; }, 10000)) << started();
    EXPECT_TRUE(wait_until([&] { return running() == 1; }, 10000)) << listed();
    EXPECT_EQ(started(), 2);
}

}  // namespace
