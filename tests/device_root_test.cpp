// The simulator's device root: the record of calls as lcdsim follows it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device_root.h"
#include "scratch_dir.h"

namespace {

using Calls = std::vector<std::string>;

void append(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "ae");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

class Record : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    std::string root() const { return dir.path() + "/root"; }
    std::string calls() const { return device_root_calls_path(root()); }
    std::string old_calls() const { return device_root_old_calls_path(root()); }

    ScratchDir dir;
};

TEST_F(Record, EachCallOnceInOrderAndAnUnfinishedLineWaitsForItsEnd)
{
    append(calls(), "reboot\nhalt\n");
    CallsFollower follower(root(), 1 << 20);
    EXPECT_EQ(follower.fresh(), Calls{}) << "calls of an earlier run";
    append(calls(), "cmd_h264_direct_decode infile=x\nre");
    EXPECT_EQ(follower.fresh(), Calls{"cmd_h264_direct_decode infile=x"});
    EXPECT_EQ(follower.fresh(), Calls{});
    append(calls(), "boot\nhalt\n");
    EXPECT_EQ(follower.fresh(), (Calls{"reboot", "halt"}));
    EXPECT_EQ(follower.fresh(), Calls{});
}

TEST_F(Record, ARecordThatShrankOrWasReplacedIsReadFromItsStart)
{
    CallsFollower follower(root(), 1 << 20);
    EXPECT_EQ(follower.fresh(), Calls{}) << "no record yet";
    append(calls(), "reboot\nreboot\n");
    EXPECT_EQ(follower.fresh(), (Calls{"reboot", "reboot"}));

    ASSERT_EQ(truncate(calls().c_str(), 0), 0);
    append(calls(), "halt\n");
    EXPECT_EQ(follower.fresh(), Calls{"halt"});

    // Replaced while a stand-in still had the old one open: its line is read too, once.
    FILE *late = fopen(calls().c_str(), "ae");
    ASSERT_NE(late, nullptr);
    append(dir.path() + "/new", "cp a b\n");
    ASSERT_EQ(rename((dir.path() + "/new").c_str(), calls().c_str()), 0);
    fputs("reboot\n", late);
    fclose(late);
    EXPECT_EQ(follower.fresh(), (Calls{"reboot", "cp a b"}));
    append(calls(), "halt\n");
    EXPECT_EQ(follower.fresh(), Calls{"halt"});
}

TEST_F(Record, PastItsBoundTheRecordIsMovedAsideAndStartedAgain)
{
    const long long bound = 4096;
    const std::string line = "cmd_h264_direct_decode infile=./media/out.h264 width=400 height=400\n";
    CallsFollower follower(root(), bound);
    std::string written;
    size_t seen = 0;
    struct stat st;
    while (written.size() < 3 * bound) {
        append(calls(), line);
        written += line;
        seen += follower.fresh().size();
        // Each file holds at most the bound and what came since the last look.
        if (stat(calls().c_str(), &st) == 0) {
            EXPECT_LE(st.st_size, bound + static_cast<long long>(line.size()));
        }
        if (stat(old_calls().c_str(), &st) == 0) {
            EXPECT_LE(st.st_size, bound + static_cast<long long>(line.size()));
        }
    }
    EXPECT_EQ(seen, written.size() / line.size());
    ASSERT_EQ(stat(old_calls().c_str(), &st), 0) << "never moved aside";
    std::string both = device_root_calls(root());
    EXPECT_EQ(both, written.substr(written.size() - both.size())) << "the record lost its latest calls";

    // A stand-in that opened the record just before it was moved: its call still counts.
    append(calls(), std::string(bound, 'x').replace(bound - 1, 1, "\n"));
    FILE *late = fopen(calls().c_str(), "ae");
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(follower.fresh().size(), 1u);
    EXPECT_NE(access(calls().c_str(), F_OK), 0) << "not moved aside";
    fputs("reboot\n", late);
    fclose(late);
    append(calls(), "halt\n");
    EXPECT_EQ(follower.fresh(), (Calls{"reboot", "halt"}));

    // A record left over the bound by an earlier run is moved aside at once, unread.
    append(calls(), std::string(2 * bound, 'y') + "\n");
    CallsFollower next(root(), bound);
    EXPECT_NE(access(calls().c_str(), F_OK), 0);
    append(calls(), "reboot\n");
    EXPECT_EQ(next.fresh(), Calls{"reboot"});
}

}  // namespace
