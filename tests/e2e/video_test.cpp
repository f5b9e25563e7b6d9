// The video test (253) starts the board's video tool in the background: one at a time, however
// often the host asks, and again once it has ended.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>

#include "device.h"

namespace {

// How many processes run in folder whose command line names what: the tool, or the shell
// that is about to become it.
int processes_in(const std::string &folder, const std::string &what)
{
    int n = 0;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    while (dirent *e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        std::string at = std::string("/proc/") + e->d_name;
        char cwd[PATH_MAX];
        ssize_t len = readlink((at + "/cwd").c_str(), cwd, sizeof cwd - 1);
        if (len <= 0 || std::string(cwd, size_t(len)) != folder)
            continue;
        if (read_file(at + "/cmdline").find(what) != std::string::npos)
            n++;
    }
    closedir(proc);
    return n;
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
    int running() const { return processes_in(cwd, "cmd_h264_direct_decode"); }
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

TEST_F(VideoTest, OneToolRunsHoweverOftenTheHostAsks)
{
    // Each reply comes after the shell that starts the tool has returned: by then the tool runs.
    for (int i = 0; i < 50; i++)
        video();
    EXPECT_EQ(running(), 1);
    EXPECT_TRUE(wait_until([&] { return started() == 1; }, 10000)) << started();
    EXPECT_EQ(running(), 1);

    // Once it has ended, the next request starts it again.
    write_file(release, "");
    ASSERT_TRUE(wait_until([&] { return running() == 0; }, 10000)) << "the tool did not end";
    unlink(release.c_str());
    video();
    video();
    EXPECT_TRUE(wait_until([&] { return started() == 2; }, 10000)) << started();
    EXPECT_EQ(running(), 1);
}

}  // namespace
