// The photo frame (stream DIR --loop) whose folder goes away: removed, or moved off as an
// unmounted share or a pulled stick leaves it, it is waited for, said once each time, and the
// frame goes on when it is back; Ctrl-C still ends it with its summary.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "picture_files.h"
#include "sim_process.h"

namespace {

using nlohmann::json;

std::vector<unsigned char> flat(unsigned char r, unsigned char g, unsigned char b)
{
    std::vector<unsigned char> rgb(size_t(40) * 40 * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = r;
        rgb[i + 1] = g;
        rgb[i + 2] = b;
    }
    return rgb;
}

std::vector<json> lines_of(const std::string &out)
{
    std::istringstream in(out);
    std::string line;
    std::vector<json> all;
    while (std::getline(in, line))
        if (!line.empty() && line[0] == '{')
            all.push_back(json::parse(line, nullptr, false));
    return all;
}

class PhotoFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(sim_start(&s, &err)) << err;
    }
    void TearDown() override
    {
        if (pid > 0 && wait_program(pid, 0) < 0) {
            kill(pid, SIGKILL);
            wait_program(pid, 10000);
        }
        sim_stop(&s, HasFailure());
    }
    std::string out() const { return read_file(s.dir + "/frame.out"); }
    std::string err() const { return read_file(s.dir + "/frame.err"); }
    // Whether a picture of file was sent after the first `after` pictures.
    bool sent_after(size_t after, const std::string &file) const
    {
        std::vector<json> all = lines_of(out());
        for (size_t i = after; i < all.size(); i++)
            if (all[i].is_object() && all[i].value("file", "") == file)
                return true;
        return false;
    }

    Sim s;
    pid_t pid = -1;
};

TEST_F(PhotoFrame, AFolderThatGoesIsWaitedForSaidOnceAndTakenUpAgainWhenBack)
{
    const std::string dir = s.dir + "/pictures";
    const std::string waiting = "stream: waiting for " + dir + " to come back (No such file or directory)";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    write_file(dir + "/a-red.png", picture_file(flat(230, 20, 20), 40, 40, "png"));
    pid = start_program({LCDCTL_PATH, "--port", s.port, "stream", dir, "--loop", "--fps", "20", "--json-lines"}, s.dir,
                        "frame");
    ASSERT_TRUE(wait_until([&] { return lines_of(out()).size() >= 3; }, 30000)) << err();

    // Removed (rm -rf), then made again with another picture.
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return err().find(waiting) != std::string::npos; }, 20000)) << err();
    // Some passes go by while it is away: the line stays one.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_EQ(wait_program(pid, 0), -1) << err();
    EXPECT_EQ(count_of(err(), waiting), 1) << err();
    size_t before = lines_of(out()).size();
    ASSERT_EQ(mkdir((dir + ".new").c_str(), 0755), 0);
    write_file(dir + ".new/b-blue.png", picture_file(flat(20, 20, 230), 40, 40, "png"));
    ASSERT_EQ(rename((dir + ".new").c_str(), dir.c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return sent_after(before, dir + "/b-blue.png"); }, 20000)) << err();
    EXPECT_NE(err().find("stream: " + dir + " is back"), std::string::npos) << err();

    // Moved off as an unmount leaves its mount point's name, and put back: told again, once.
    ASSERT_EQ(rename(dir.c_str(), (dir + ".off").c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return count_of(err(), waiting) == 2; }, 20000)) << err();
    before = lines_of(out()).size();
    ASSERT_EQ(rename((dir + ".off").c_str(), dir.c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return sent_after(before, dir + "/b-blue.png"); }, 20000)) << err();

    // Ctrl-C ends it with its summary, exit 0; no file of the folder gone was skipped by name.
    kill(pid, SIGINT);
    ASSERT_EQ(wait_program(pid, 30000), 0) << err();
    pid = -1;
    std::vector<json> all = lines_of(out());
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().value("stopped_by", ""), "SIGINT") << out();
    EXPECT_GT(all.back().value("passes", 0), 3) << out();
    EXPECT_EQ(count_of(err(), waiting), 2) << err();
    EXPECT_EQ(err().find("skipped"), std::string::npos) << err();
}

// Where the folder is not there when the frame starts, it is a mistake to say at once.
TEST_F(PhotoFrame, AFolderMissingAtTheStartFailsAtOnce)
{
    RunResult r = lcdctl(s, {"stream", s.dir + "/none", "--loop"}, 30000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lcdctl: stream: " + s.dir + "/none: No such file or directory\n");
}

}  // namespace
