/*
 * Opens, reads and makes names below a small folder r and checks what is refused, for what reason,
 * and that the neighbouring folder out stays untouched. The table from doors() supplies the single
 * opens, while separate tests cover truncation, a folder swapped during an open, bounded reads and
 * the making of folders. The suite runs twice, with the fallback walk forced and without. The
 * forced walk and the step hook outlast a call, so TearDown and the swap test reset them. Names
 * are relative, which makes the fixture's scratch folder the base of the whole layout.
 */
#include "root_path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "scratch_dir.h"

namespace {

// The refusals in the table spell this number out as "uid 2001", so the two have to change
// together.
const uid_t other_uid = 2001;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream is a temporary, closed at the end of the statement, so the text is in the file before
// the next line runs. The folder has to exist already.
void put(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A door the test cannot lay out fails its row, naming the call, rather than pass as refused.
bool laid(int rc, const char *call)
{
    if (rc != 0)
        ADD_FAILURE() << call << ": " << std::strerror(errno);
    return rc == 0;
}

// One row of the table: plant changes the fresh layout, then name is opened below r with flags and
// rules. The refusal is matched as a part of the reason, so a row can leave out the front of the
// path.
struct Door {
    const char *what;
    bool needs_root;  // chown or mknod
    std::function<bool()> plant;  // in the scratch folder: r is the root, out a folder outside it; false on failure
    const char *name;
    int flags;
    RootRules rules;
    const char *refusal;  // part of the reason, nullptr when the open succeeds
};

RootRules regular()
{
    RootRules r;
    r.type = S_IFREG;
    return r;
}
RootRules sticky_ok()
{
    RootRules r;
    r.sticky_ok = true;
    return r;
}
// Adds the owner check to the type check, so another user's regular file is refused even though
// its type is right.
RootRules own_regular()
{
    RootRules r = regular();
    r.own_file = true;
    return r;
}

// Parents must be listed before their children, because mkdir makes one level at a time. Results
// are not checked, so a folder that exists is no error here.
void dirs(std::initializer_list<const char *> ds)
{
    for (const char *d : ds)
        mkdir(d, 0755);
}

// Every door is tried through openat2 and through the walk that stands in where the kernel lacks it.
class RootPathDoors : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch_.ok());
        root_path_force_walk(GetParam());
        // With this umask the folders come out as 0755 and the files as 0644, whatever the shell's
        // own setting is.
        umask(022);
        dirs({"r", "r/a", "r/a/b", "r/dev", "out"});
        put("r/a/b/f", "inside");
        put("out/secret", "vic's notes");
    }
    // The forced walk is reset so that it does not carry over into tests that run later in the
    // same process.
    void TearDown() override { root_path_force_walk(false); }
    ScratchDir scratch_;
};

// Truncation makes a followed link show: out/secret would be emptied even though the test writes
// no bytes.
const int wr_trunc = O_WRONLY | O_TRUNC;

// Link targets are resolved from the folder that holds the link, hence "../out" in r but
// "../../out" in r/a. The ".." row names a path that does lead to out/secret, so it is the
// refusal, not a missing file, that stops it. The hard link is refused for writing and allowed for
// reading, where the outside file cannot be changed.
std::vector<Door> doors()
{
    // For rows that need nothing planted. Of the fifo rows, the written one expects the text of
    // ENXIO, which open gives for a fifo without a reader when it does not block; a blocking open
    // would wait for one. The rows that link to /dev/tty use O_PATH, which resolves the name
    // without opening the terminal, so they do not depend on the test having one.
    const auto none = [] { return true; };
    return {
        {"a plain file at depth 3", false, none, "a/b/f", O_RDONLY, regular(), nullptr},
        {"the root itself", false, none, "/", O_RDONLY | O_DIRECTORY, RootRules{}, nullptr},
        {"a link as the first folder", false, [] { return laid(symlink("../out", "r/x"), "symlink"); }, "x/secret",
         O_RDONLY, regular(), "/x is a symbolic link"},
        {"a link as the second folder", false, [] { return laid(symlink("../../out", "r/a/y"), "symlink"); },
         "a/y/secret", wr_trunc, regular(), "/a/y is a symbolic link"},
        {"an absolute link deep down", false,
         [] {
             // The scratch folder's path is known only at run time, so the absolute target is
             // built here. getcwd allocates the buffer when given nullptr, and it is freed once
             // the link is made.
             char *cwd = getcwd(nullptr, 0);
             if (cwd == nullptr)
                 return laid(-1, "getcwd");
             const bool ok = laid(symlink((std::string(cwd) + "/out").c_str(), "r/a/b/z"), "symlink");
             free(cwd);
             return ok;
         },
         "a/b/z/secret", wr_trunc, regular(), "/a/b/z is a symbolic link"},
        {"a link as the last component", false,
         [] { return laid(symlink("../../../out/secret", "r/a/b/boot.jpg"), "symlink"); }, "a/b/boot.jpg", wr_trunc,
         RootRules{}, "/a/b/boot.jpg is a symbolic link"},
        {"a dangling link created through", false, [] { return laid(symlink("../out/new", "r/made"), "symlink"); },
         "made", O_WRONLY | O_CREAT, RootRules{}, "/made is a symbolic link"},
        {"a link to /dev/zero", false, [] { return laid(symlink("/dev/zero", "r/a/zero"), "symlink"); }, "a/zero",
         O_RDONLY, RootRules{}, "/a/zero is a symbolic link"},
        {"..", false, none, "a/../../out/secret", O_RDONLY, RootRules{}, "\"..\" is not taken"},
        {"a folder of mode 0777", false, [] { return laid(chmod("r/a", 0777), "chmod"); }, "a/b/f", wr_trunc,
         RootRules{}, "/a is writable by group or others (mode 0777)"},
        {"a group-writable folder", false, [] { return laid(chmod("r/a/b", 0775), "chmod"); }, "a/b/f", O_RDONLY,
         RootRules{}, "/a/b is writable by group or others (mode 0775)"},
        {"a sticky 1777 folder, refused", false, [] { return laid(chmod("r/a", 01777), "chmod"); }, "a/b/f",
         O_RDONLY, RootRules{}, "(mode 1777)"},
        {"a sticky 1777 folder where the caller allows it", false, [] { return laid(chmod("r/a", 01777), "chmod"); },
         "a/b/f", O_RDONLY, sticky_ok(), nullptr},
        {"a root of mode 0777", false, [] { return laid(chmod("r", 0777), "chmod"); }, "a/b/f", O_RDONLY,
         RootRules{}, "r is writable by group or others"},
        {"a folder of another user", true, [] { return laid(chown("r/a", other_uid, other_uid), "chown"); }, "a/b/f",
         O_RDONLY, RootRules{}, "/a belongs to uid 2001"},
        {"a hard link to another user's file", true,
         [] {
             // After the link, r/a/hard and out/secret are one inode, so the count is 2 and the
             // owner is the other user under both names. The expected reason is the count.
             return laid(chown("out/secret", other_uid, other_uid), "chown") &&
                    laid(link("out/secret", "r/a/hard"), "link");
         },
         "a/hard", wr_trunc, RootRules{}, "/a/hard has 2 hard links"},
        {"a hard link to a file of ours outside", false, [] { return laid(link("out/secret", "r/a/hard"), "link"); },
         "a/hard", O_RDWR, RootRules{}, "has 2 hard links"},
        {"a hard link read, not written", false, [] { return laid(link("out/secret", "r/a/hard"), "link"); },
         "a/hard", O_RDONLY, RootRules{}, nullptr},
        {"another user's file where ours is wanted", true,
         [] { return laid(chown("r/a/b/f", other_uid, other_uid), "chown"); }, "a/b/f", O_RDONLY, own_regular(),
         "/a/b/f belongs to uid 2001"},
        {"a fifo read as a file", false, [] { return laid(mkfifo("r/a/pid", 0600), "mkfifo"); }, "a/pid", O_RDONLY,
         regular(), "/a/pid is not a regular file"},
        {"a fifo nobody reads, written", false, [] { return laid(mkfifo("r/a/ctl", 0600), "mkfifo"); }, "a/ctl",
         O_WRONLY, RootRules{}, "/a/ctl: No such device or address"},
        {"a device node read as a file", true,
         [] { return laid(mknod("r/a/zero", S_IFCHR | 0600, makedev(1, 5)), "mknod"); }, "a/zero", O_RDONLY,
         regular(), "/a/zero is not a regular file"},
        {"a known link to a terminal", false, [] { return laid(symlink("/dev/tty", "r/dev/ttyGS0"), "symlink"); },
         "dev/ttyGS0", O_PATH, RootRules{}, nullptr},
        {"a known link to a file", false, [] { return laid(symlink("../../out/secret", "r/dev/ttyS1"), "symlink"); },
         "dev/ttyS1", wr_trunc, RootRules{}, "/dev/ttyS1 is a link that leads to no terminal"},
        {"an unknown link under dev", false, [] { return laid(symlink("/dev/tty", "r/dev/ttyS2"), "symlink"); },
         "dev/ttyS2", O_PATH, RootRules{}, "/dev/ttyS2 is a symbolic link"},
    };
}

// Runs the whole table under one of the two ways of opening. A row that cannot be laid out ends
// the test, since the result of its open would mean nothing.
TEST_P(RootPathDoors, EachDoorOpensOnlyWhatLiesInTheRoot)
{
    for (const Door &d : doors()) {
        SCOPED_TRACE(d.what);
        // Each door in a fresh layout.
        ASSERT_EQ(system("rm -rf r out && mkdir -p r/a/b r/dev out && echo -n inside > r/a/b/f && "
                         "echo -n \"vic's notes\" > out/secret && chmod 0755 r r/a r/a/b"),
                  0);
        if (d.needs_root && geteuid() != 0) {
            continue;  // GTEST_SKIP would end the whole table
        }
        ASSERT_TRUE(d.plant());
        std::string why;
        auto start = std::chrono::steady_clock::now();
        // The mode 0644 matters only for a row with O_CREAT, the dangling link, and there the open
        // has to fail before a file is made.
        int fd = root_open("r", d.name, d.flags, 0644, d.rules, &why);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "waited on something";
        if (d.refusal == nullptr) {
            EXPECT_GE(fd, 0) << why;
        } else {
            // A refusal must be exactly -1 with a reason on a single line.
            EXPECT_EQ(fd, -1);
            EXPECT_NE(why.find(d.refusal), std::string::npos) << why;
            EXPECT_EQ(why.find('\n'), std::string::npos);
        }
        if (fd >= 0)
            close(fd);
        struct stat st;
        // Checked after successful opens too. out/new is the target of the dangling link, so its
        // absence shows that O_CREAT did not act through the link.
        EXPECT_EQ(read_file("out/secret"), "vic's notes") << "the file outside the root changed";
        EXPECT_NE(lstat("out/new", &st), 0) << "a file was made outside the root";
    }
}

TEST_P(RootPathDoors, TruncatesOnlyAfterTheChecks)
{
    std::string why;
    // Nothing is written through this descriptor, so the empty file read back below shows that
    // root_open itself carried out the truncation.
    int fd = root_open("r", "a/b/f", O_WRONLY | O_TRUNC, 0, RootRules{}, &why);
    ASSERT_GE(fd, 0) << why;
    close(fd);
    EXPECT_EQ(read_file("r/a/b/f"), "");
    // Opened for writing, a terminal or file keeps the caller's blocking mode.
    fd = root_open("r", "a/b/f", O_RDWR, 0, RootRules{}, &why);
    ASSERT_GE(fd, 0) << why;
    // The fifo row needs an open that does not wait, but the caller did not ask for O_NONBLOCK
    // here, so the flag must be gone from the descriptor it gets.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
}

// A folder swapped for a link after the walk opened it: the walk goes on in the folder it holds.
std::string swapped_at;
// Acts once, on the first report of "r/a"; a later report of the same name must not rename the new
// link. The real folder lives on as r/a-held, where the test can look for the write.
void swap_a_for_link(const std::string &shown)
{
    if (shown == "r/a" && swapped_at.empty()) {
        swapped_at = shown;
        if (rename("r/a", "r/a-held") != 0 || symlink("../out", "r/a") != 0)
            ADD_FAILURE() << "cannot swap r/a for a link: " << std::strerror(errno);
    }
}

TEST_P(RootPathDoors, AFolderSwappedForALinkAfterItWasOpenedIsNotFollowed)
{
    put("out/f", "outside");
    mkdir("out/b", 0755);
    // With r/a turned into a link to out, a fresh lookup of a/b/f would end at this file. It has
    // to exist so that a followed link would succeed and be noticed.
    put("out/b/f", "outside");
    // The test runs once per parameter in the same process, and a leftover value would keep the
    // second run from swapping.
    swapped_at.clear();
    root_path_step_hook(swap_a_for_link);
    std::string why;
    int fd = root_open("r", "a/b/f", O_WRONLY | O_TRUNC, 0, RootRules{}, &why);
    // The hook is removed before the assertions, because a failing one returns at once and would
    // leave it set for later tests.
    root_path_step_hook(nullptr);
    // Shows that the swap took place during the open; without it the checks below would prove
    // nothing.
    ASSERT_EQ(swapped_at, "r/a");
    ASSERT_GE(fd, 0) << why;
    ASSERT_EQ(write(fd, "new", 3), 3);
    close(fd);
    EXPECT_EQ(read_file("out/b/f"), "outside");
    EXPECT_EQ(read_file("r/a-held/b/f"), "new");
    // Looked up again, the name is the link, and refused.
    fd = root_open("r", "a/b/f", O_RDONLY, 0, RootRules{}, &why);
    EXPECT_EQ(fd, -1);
    EXPECT_NE(why.find("r/a is a symbolic link"), std::string::npos) << why;
}

TEST_P(RootPathDoors, ReadsABoundedRegularFile)
{
    put("r/pid", "1234\n");
    std::string data, why;
    EXPECT_EQ(root_read("r", "pid", 32, &data, RootRules{}, &why), 0) << why;
    EXPECT_EQ(data, "1234\n");
    // One byte over the limit of 32 has to give an error, not the first 32 bytes.
    put("r/big", std::string(33, '7'));
    EXPECT_EQ(root_read("r", "big", 32, &data, RootRules{}, &why), -1);
    EXPECT_NE(why.find("r/big holds more than 32 bytes"), std::string::npos) << why;
    // /dev/zero has no end, so the read must be turned down at the link and not by running into
    // the limit.
    ASSERT_EQ(symlink("/dev/zero", "r/zero"), 0);
    EXPECT_EQ(root_read("r", "zero", 32, &data, RootRules{}, &why), -1);
    EXPECT_NE(why.find("r/zero is a symbolic link"), std::string::npos) << why;
}

TEST_P(RootPathDoors, MakesFoldersAndOpensTheOneThatHoldsAName)
{
    RootRules rules;
    // This descriptor is the base for the folder calls below, which take names relative to it, and
    // it stays open until they are done.
    int root = root_open_root("r", rules, nullptr);
    ASSERT_GE(root, 0);
    std::string why, last;
    EXPECT_EQ(root_make_folders(root, "usr/data/update", 0755, rules, &why), 0) << why;
    // Opens the folder that holds the name and returns the last part in last, so
    // "usr/data/boot.jpg" gives usr/data and "boot.jpg". The file itself does not exist here and
    // need not.
    int dir = root_open_folder(root, "usr/data/boot.jpg", &last, false, 0, rules, &why);
    ASSERT_GE(dir, 0) << why;
    EXPECT_EQ(last, "boot.jpg");
    struct stat a, b;
    ASSERT_EQ(fstat(dir, &a), 0);
    ASSERT_EQ(stat("r/usr/data", &b), 0);
    // Equal inode numbers show that the descriptor is r/usr/data itself and not the update folder
    // made below it.
    EXPECT_EQ(a.st_ino, b.st_ino);
    close(dir);
    ASSERT_EQ(symlink("../out", "r/usr/link"), 0);
    EXPECT_EQ(root_make_folders(root, "usr/link/x", 0755, rules, &why), -1);
    EXPECT_NE(why.find("/usr/link is a symbolic link"), std::string::npos) << why;
    EXPECT_NE(access("out/x", F_OK), 0);
    close(root);
    if (!GetParam()) {
        // Where the kernel has openat2, the walk above used it.
        int probe = root_open("r", "usr", O_PATH, 0, rules, &why);
        ASSERT_GE(probe, 0) << why;
        close(probe);
        // Recorded and not asserted, because a kernel without openat2 is allowed. In the forced
        // run the answer is known, so there it is an expectation.
        RecordProperty("openat2", root_path_used_openat2() ? "yes" : "no");
    } else {
        EXPECT_FALSE(root_path_used_openat2());
    }
}

// The parameter tells whether the walk is forced, so false becomes the run named Openat2 and true
// the one named Fallback.
INSTANTIATE_TEST_SUITE_P(Walks, RootPathDoors, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Fallback" : "Openat2"; });

}  // namespace
