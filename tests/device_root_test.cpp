// The simulator's device root: the record of calls as lcdsim follows it, the storage size it
// writes beside the root, and the cp stand-in that keeps its copies inside the root.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "device_root.h"
#include "scratch_dir.h"

namespace {

using Calls = std::vector<std::string>;

// Appends text to the file at path, creating the file if it is missing, much as separate
// short-lived writers would: opened, written and closed for each call. The fatal assertion leaves
// only this helper, so the calling test goes on after a failed open.
void append(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "ae");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Works on the record of calls alone: the tests write it by hand through append and read it
// through CallsFollower, and no device root is laid out.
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
    // These two lines are written before the follower exists, so it has to start at the end of
    // what the record already holds.
    append(calls(), "reboot\nhalt\n");
    CallsFollower follower(root(), 1 << 20);
    EXPECT_EQ(follower.fresh(), Calls{}) << "calls of an earlier run";
    // The record now ends in "re" with no newline. That tail is held back through two looks, until
    // "boot\n" completes it and it comes out as the single call "reboot".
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
    // Two equal lines are two calls; the follower must not merge duplicates.
    append(calls(), "reboot\nreboot\n");
    EXPECT_EQ(follower.fresh(), (Calls{"reboot", "reboot"}));

    // The follower has read 14 bytes by now. After the truncation the record holds only the 5
    // bytes of "halt\n", less than its read position, which shows that it must start again from 0.
    ASSERT_EQ(truncate(calls().c_str(), 0), 0);
    append(calls(), "halt\n");
    EXPECT_EQ(follower.fresh(), Calls{"halt"});

    // Replaced while a stand-in still had the old one open: its line is read too, once.
    FILE *late = fopen(calls().c_str(), "ae");
    ASSERT_NE(late, nullptr);
    // The late stream was opened before the rename, so it stays tied to the old file, while the
    // path leads to the new one. Its line reaches the old file only afterwards, and is expected
    // ahead of the new file's calls.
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
    // A line is 68 bytes, so 60 lines (4080 bytes) stay within the bound and the 61st takes the
    // record to 4148, past it but under the 4164 checked below. The loop writes 181 lines, enough
    // to have the record moved aside more than once.
    const long long bound = 4096;
    const std::string line = "cmd_h264_direct_decode infile=./media/out.h264 width=400 height=400\n";
    CallsFollower follower(root(), bound);
    std::string written;
    size_t seen = 0;
    struct stat st;
    while (written.size() < 3 * bound) {
        append(calls(), line);
        written += line;
        // Looking is also what moves a full record aside, so the follower looks after each append.
        // The running total shows that no call is lost or counted twice across the moves.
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
    // Only one older file is kept, so the earliest calls are gone by now. What remains must be an
    // unbroken tail of everything written, the older file's lines first.
    std::string both = device_root_calls(root());
    EXPECT_EQ(both, written.substr(written.size() - both.size())) << "the record lost its latest calls";

    // A stand-in that opened the record just before it was moved: its call still counts.
    append(calls(), std::string(bound, 'x').replace(bound - 1, 1, "\n"));
    // Opened before the look that moves the record, so the later "reboot" lands in the file moved
    // aside. The follower has to go back to that file before it reads the new record.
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
    // The constructor itself makes the move, before any look. The next append therefore creates a
    // new record, which is read from its first byte.
    CallsFollower next(root(), bound);
    EXPECT_NE(access(calls().c_str(), F_OK), 0);
    append(calls(), "reboot\n");
    EXPECT_EQ(next.fresh(), Calls{"reboot"});
}

TEST(StorageSize, BytesOrKMGSuffixes)
{
    // The largest accepted G value is 8589934591, which is 2^33 - 1: shifted left by 30 it gives
    // 2^63 - 2^30, which still fits. One more gives 2^63, just past LLONG_MAX, and is refused
    // instead of wrapping. Zero is refused too, so 0 can mark the refused rows.
    const struct {
        const char *text;
        long long bytes;  // 0: refused
    } cases[] = {
        {"67108864", 67108864},
        {"64M", 64LL << 20},
        {"64m", 64LL << 20},
        {"512K", 512 << 10},
        {"1G", 1LL << 30},
        {"3g", 3LL << 30},
        {"1", 1},
        {"8589934591G", 8589934591LL << 30},
        {"8589934592G", 0},
        {"9223372036854775807", LLONG_MAX},
        {"9223372036854775808", 0},
        {"0", 0},
        {"0M", 0},
        {"", 0},
        {"M", 0},
        {"-1", 0},
        {"+5", 0},
        {" 5", 0},
        {"5 ", 0},
        {"64MB", 0},
        {"64MiB", 0},
        {"1.5G", 0},
        {"64T", 0},
        {"0x100", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        long long got = -1;
        EXPECT_EQ(storage_size_parse(c.text, &got), c.bytes != 0);
        if (c.bytes != 0) {
            EXPECT_EQ(got, c.bytes);
        }
    }
}

// The root as lcdsim lays it out, and the cp stand-in run from inside it as the application
// runs it.
class CpStandIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        std::string err;
        // The secret is put beside the root and mainapp inside it, so a copy that escapes the root
        // has something real to read or overwrite.
        ASSERT_EQ(device_root_layout(dir.path() + "/root", &dr, &err), 0) << err;
        root = dr.dir;
        ScratchDir::put(dir.path() + "/secret", "the PC's own file");
        ScratchDir::put(root + "/usr/data/mainapp", "the application");
    }
    void TearDown() override { device_root_close(&dr); }

    // Runs the stand-in in the root with args. Returns its exit status.
    int cp(const std::vector<std::string> &args)
    {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            std::string prog = "../stand-ins/cp";
            std::vector<char *> av = {&prog[0]};
            // execv takes writable char pointers, so the arguments are copied. The pointers in av
            // lead into prog and words, which must stay unchanged until the exec.
            std::vector<std::string> words = args;
            for (std::string &w : words)
                av.push_back(&w[0]);
            av.push_back(nullptr);
            if (chdir(root.c_str()) == 0)
                execv(av[0], av.data());
            // Reached only when chdir or execv fails. 127 differs from the 0 and 1 the tests
            // expect, and _exit keeps the child from flushing output buffers inherited from the
            // test process.
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    ScratchDir dir;
    DeviceRoot dr;
    std::string root;
};

TEST_F(CpStandIn, CopiesWithinTheRootAndRecordsTheCall)
{
    ASSERT_EQ(chmod((root + "/usr/data/mainapp").c_str(), 0755), 0);
    EXPECT_EQ(cp({"./usr/data/mainapp", "./usr/data/update.app"}), 0);
    EXPECT_EQ(ScratchDir::get(root + "/usr/data/update.app"), "the application");
    struct stat st;
    ASSERT_EQ(stat((root + "/usr/data/update.app").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "a copy of a program is a program";
    // Over an older copy, and by the root's own absolute path.
    ScratchDir::put(root + "/usr/data/mainapp", "the new application");
    EXPECT_EQ(cp({root + "/usr/data/mainapp", "usr/data/update.app"}), 0);
    EXPECT_EQ(ScratchDir::get(root + "/usr/data/update.app"), "the new application");
    // The record keeps the arguments as they were given, without resolving them to one form.
    EXPECT_EQ(device_root_calls(root), "cp ./usr/data/mainapp ./usr/data/update.app\n"
                                       "cp " + root + "/usr/data/mainapp usr/data/update.app\n");
}

TEST_F(CpStandIn, RefusesWhatLeadsOutOfTheRootAndRecordsWhy)
{
    // Two ways out through links: one file link to the secret, and one directory link to the
    // folder that holds the root. A link as the last part of a path is refused as a link, while
    // one in the middle is followed and the path refused for where it leads.
    ASSERT_EQ(symlink((dir.path() + "/secret").c_str(), (root + "/media/secret").c_str()), 0);
    ASSERT_EQ(symlink(dir.path().c_str(), (root + "/usr/data/out").c_str()), 0);
    const std::string outside = dir.path() + "/copied";
    const struct {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {{"/etc/hostname", "./usr/data/x"}, "/etc/hostname is outside the device root"},
        {{"../secret", "./usr/data/x"}, "../secret is outside the device root"},
        {{"./usr/data/out/secret", "./usr/data/x"}, "./usr/data/out/secret is outside the device root"},
        {{"./media/secret", "./usr/data/x"}, "./media/secret is a symbolic link"},
        {{"./usr/data/mainapp", outside}, outside + " is outside the device root"},
        {{"./usr/data/mainapp", "../copied"}, "../copied is outside the device root"},
        {{"./usr/data/mainapp", "./usr/data/out/copied"}, "./usr/data/out/copied is outside the device root"},
        {{"./usr/data/mainapp", "./dev/ttyGS0"}, "./dev/ttyGS0 is a symbolic link"},
        {{"./usr/data/mainapp", "./usr/data"}, "./usr/data is not a file"},
        {{"./usr/data/mainapp", "./usr/data/.."}, "./usr/data/.. names no file"},
        {{"./usr/data", "./usr/data/x"}, "./usr/data is not a file"},
        {{"./usr/data/missing", "./usr/data/x"}, "./usr/data/missing is not a file"},
        {{"./usr/data/mainapp"}, "the stand-in copies one file to another"},
        {{"-r", "./usr/data", "./usr/data/x"}, "the stand-in copies one file to another"},
    };
    // The record is compared once, after all cases, so each refusal must add exactly one line, in
    // order.
    std::string want;
    for (const auto &c : cases) {
        std::string line = "cp";
        for (const std::string &a : c.args)
            line += " " + a;
        SCOPED_TRACE(line);
        EXPECT_EQ(cp(c.args), 1);
        want += line + " (refused: " + c.why + ")\n";
    }
    EXPECT_EQ(device_root_calls(root), want);
    // The three destinations outside the root all lead to this one file, so a single check covers
    // them.
    EXPECT_FALSE(ScratchDir::exists(outside));
    EXPECT_FALSE(ScratchDir::exists(root + "/usr/data/x"));
    EXPECT_EQ(ScratchDir::get(dir.path() + "/secret"), "the PC's own file");
}

}  // namespace
