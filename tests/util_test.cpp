// The file store: where an upload name leads inside the device root, and how it is written.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

#include "scratch_dir.h"
#include "util.h"

namespace {

// The store's failure line for err, in this build's numbering (MIPS numbers some differently).
std::string errno_line(int err)
{
    return "errno:" + std::to_string(err) + "  " + strerror(err) + "\n";
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

ino_t inode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class FileStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        mkdir("usr", 0755);
        mkdir("usr/data", 0755);
        mkdir("media", 0755);
        mkdir("dev", 0755);
    }

    // save_small_file, with what it wrote on standard output.
    int save(const std::string &path, const std::string &data, std::string *log = nullptr)
    {
        testing::internal::CaptureStdout();
        int rc = save_small_file(path.c_str(), reinterpret_cast<const unsigned char *>(data.data()),
                                 int(data.size()));
        std::string out = testing::internal::GetCapturedStdout();
        if (log)
            *log = out;
        return rc;
    }

    ScratchDir dir;
};

struct Resolution {
    const char *name;
    const char *path;  // null: refused with err
    int err;
};

TEST_F(FileStore, NamesResolveInsideTheDeviceRootAsTheBoardsKernelWould)
{
    // Links inside the root: two folders (one relative, one absolute as the board would see
    // it), one that climbs past the top, a device link as the layout makes them, and a loop.
    ASSERT_EQ(symlink("../usr", "media/up"), 0);
    ASSERT_EQ(symlink("/usr/data", "media/abs"), 0);
    ASSERT_EQ(symlink("../../../..", "media/out"), 0);
    ASSERT_EQ(symlink("/dev/null", "dev/ttyGS0"), 0);
    ASSERT_EQ(symlink("loop", "loop"), 0);
    const std::string long_name(255, 'n');
    const Resolution cases[] = {
        {"/usr/data/boot.jpg", "./usr/data/boot.jpg", 0},
        {"usr/data/boot.jpg", "./usr/data/boot.jpg", 0},
        {"/../x", "./x", 0},
        {"/usr/../../x", "./x", 0},
        {"../../etc/passwd", "./etc/passwd", 0},
        {"/usr/data/./a//b", "./usr/data/a/b", 0},
        {"/media/up/data/f", "./usr/data/f", 0},
        {"/media/up/../x", "./x", 0},
        {"/media/abs/f", "./usr/data/f", 0},
        {"/media/out/f", "./f", 0},
        {"/media/out/../../f", "./f", 0},
        {"/dev/ttyGS0", "./dev/ttyGS0", 0},
        {"/media/abs", "./media/abs", 0},
        {"/media/abs/", "./usr/data/", 0},
        {"", "", 0},
        {"/", "./", 0},
        {"..", "./", 0},
        {"/usr/data/", "./usr/data/", 0},
        {"/usr/data/..", "./usr/", 0},
        {"/loop/x", nullptr, ELOOP},
    };
    for (const Resolution &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = "unset";
        int err = upload_path(c.name, &path);
        EXPECT_EQ(err, c.err);
        if (c.path != nullptr) {
            EXPECT_EQ(path, c.path);
        }
    }
    std::string path;
    ASSERT_EQ(upload_path(("/usr/../../" + long_name).c_str(), &path), 0);
    EXPECT_EQ(path, "./" + long_name);
}

TEST_F(FileStore, DeviceTreesAreTakenLexically)
{
    const std::pair<const char *, bool> cases[] = {
        {"./dev/fb0", true},   {"/dev/ttyS1", true},      {"dev/fb0", true},
        {"./sys/class/x", true}, {"/proc/sys/vm/x", true}, {"./dev/../usr/x", false},
        {"./devices/x", false}, {"./usr/dev/x", false},    {"./dev", false},
        {"/dev/", false},       {"./usr/data/boot.jpg", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(device_tree_path(c.first), c.second) << c.first;
}

// The host's text in a log line: one line whatever it holds, nothing a terminal obeys, and no
// two texts with the same escape.
TEST(PrintableText, EscapesWhatCouldForgeALineOrReachATerminal)
{
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/data/boot.jpg", "/usr/data/boot.jpg"},
        {"a\nmain start!", "a\\nmain start!"},
        {"\r\t\x1b[2J\x07", "\\x0d\\t\\x1b[2J\\x07"},
        {"\x7f", "\\x7f"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"back\\slash\\n", "back\\\\slash\\\\n"},
        // UTF-8: kept when well-formed; stray, overlong, surrogate, C1 and cut sequences escaped.
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\xa0", "\xc2\xa0"},
        {"\x80\xff", "\\x80\\xff"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xc2\x9b" "31m", "\\xc2\\x9b" "31m"},
        {"\xe2\x82", "\\xe2\\x82"},
        {"\xe2\x82" "A", "\\xe2\\x82" "A"},
    };
    for (const auto &c : cases) {
        std::string out = printable_text(c.first.data(), c.first.size());
        EXPECT_EQ(out, c.second) << c.first;
        for (unsigned char b : out)
            EXPECT_TRUE(b >= 0x20 && b != 0x7f) << c.first;
    }
    EXPECT_EQ(printable_text("a\nb"), "a\\nb");
}

// Whether path is on the PC's kernel file system of that magic number (so that a case which
// leads there cannot write outside the scratch folder if the refusal failed).
bool on_pc_fs(const char *path, unsigned magic)
{
    struct statfs fs;
    return statfs(path, &fs) == 0 && static_cast<unsigned>(fs.f_type) == magic;
}

// What reaches the kernel's controls, its devices or the watcher's files is refused by whatever
// name leads there, the root's dev/, sys/ and proc/ taken for the board's kernel file systems,
// the PC's own reached through a link for what they are; nothing is written or made. Files beside
// them are stored.
TEST_F(FileStore, UploadsToTheKernelsFilesAndTheWatchersAreRefused)
{
    ScratchDir::put("sys/kernel/config/usb_gadget/g/UDC", "13500000.otg\n");
    ScratchDir::put("sys/kernel/config/usb_gadget/g/UDC\n", "13500000.otg\n");
    ScratchDir::put("sys/class/backlight/b/brightness", "100");
    ScratchDir::put("dev/fb0", std::string(1000, '\0'));
    ScratchDir::put("usr/data/watcher/mainapp", "good copy");
    ScratchDir::put("var/run/mainapp.pid", "1\n");
    mkdir("devices", 0755);
    mkdir("usr/dev", 0755);
    mkdir("etc", 0755);
    ASSERT_EQ(symlink("/sys/kernel/config/usb_gadget", "media/gadgets"), 0);
    ASSERT_EQ(symlink("../dev/fb0", "media/fb"), 0);
    ASSERT_EQ(symlink("/dev/null", "media/null"), 0);
    ASSERT_EQ(symlink("/sys/kernel/no-such-upload-target", "media/sysfs"), 0);
    ASSERT_EQ(symlink("/proc/no-such-upload-target", "media/procfs"), 0);
    ASSERT_EQ(symlink("../usr/data/watcher", "media/w"), 0);
    ASSERT_EQ(symlink("../usr/data/watcher/mainapp", "media/good"), 0);
    const bool pc_sysfs = on_pc_fs("/sys/kernel", 0x62656572), pc_procfs = on_pc_fs("/proc", 0x9fa0);
    const std::string configfs = "is on the kernel's configfs", node = "is a device node",
                      watcher = "is one of the watcher's files";
    const struct {
        const char *name;
        std::string logged, why;
        bool run = true;
    } refused[] = {
        {"/sys/kernel/config/usb_gadget/g/UDC", "/sys/kernel/config/usb_gadget/g/UDC", configfs},
        {"sys//kernel/./config/usb_gadget/g/UDC", "sys//kernel/./config/usb_gadget/g/UDC", configfs},
        {"/usr/../../sys/kernel/config/usb_gadget/g/UDC", "/usr/../../sys/kernel/config/usb_gadget/g/UDC", configfs},
        {"/media/gadgets/g/UDC", "/media/gadgets/g/UDC", configfs},
        {"/sys/kernel/config/usb_gadget/g/UDC\n", "/sys/kernel/config/usb_gadget/g/UDC\\n", configfs},
        {"/sys/kernel/config/usb_gadget/g2/UDC", "/sys/kernel/config/usb_gadget/g2/UDC", configfs},
        {"/sys/kernel/config/usb_gadgets", "/sys/kernel/config/usb_gadgets", configfs},
        {"/sys/class/backlight/b/brightness", "/sys/class/backlight/b/brightness", "is on the kernel's sysfs"},
        {"/sys/class/udc/13500000.otg/soft_connect", "/sys/class/udc/13500000.otg/soft_connect",
         "is on the kernel's sysfs"},
        {"/proc/sysrq-trigger", "/proc/sysrq-trigger", "is on the kernel's procfs"},
        {"/proc/sys/fs/binfmt_misc/register", "/proc/sys/fs/binfmt_misc/register", "is on the kernel's binfmt_misc"},
        {"/dev/fb0", "/dev/fb0", node},
        {"/media/fb", "/media/fb", node},
        {"/dev/mem", "/dev/mem", "is on the kernel's devtmpfs"},
        {"/dev/", "/dev/", "is on the kernel's devtmpfs"},
        {"/media/null", "/media/null", node},
        {"/media/sysfs", "/media/sysfs", "is on the kernel's sysfs", pc_sysfs},
        {"/media/procfs", "/media/procfs", "is on the kernel's procfs", pc_procfs},
        {"/usr/data/watcher/mainapp", "/usr/data/watcher/mainapp", watcher},
        {"/usr/data/watcher/trial", "/usr/data/watcher/trial", watcher},
        {"/usr/data/watcher", "/usr/data/watcher", watcher},
        {"/media/w/mainapp.sha256", "/media/w/mainapp.sha256", watcher},
        {"/media/good", "/media/good", watcher},
        {"/etc/mainapp.conf", "/etc/mainapp.conf", watcher},
        {"/var/run/mainapp.pid", "/var/run/mainapp.pid", watcher},
        {"/var/run/mainapp.answers", "/var/run/mainapp.answers", watcher},
    };
    const std::string data = "\n";
    for (const auto &c : refused) {
        if (!c.run)
            continue;
        SCOPED_TRACE(c.logged);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = store_upload(c.name, reinterpret_cast<const unsigned char *>(data.data()), int(data.size()), -1);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, "upload refused: " + c.logged + " " + c.why + "\n");
        EXPECT_EQ(out, "");
    }
    EXPECT_EQ(ScratchDir::get("sys/kernel/config/usb_gadget/g/UDC"), "13500000.otg\n");
    EXPECT_EQ(ScratchDir::get("sys/kernel/config/usb_gadget/g/UDC\n"), "13500000.otg\n");
    EXPECT_EQ(ScratchDir::get("sys/class/backlight/b/brightness"), "100");
    EXPECT_EQ(ScratchDir::get("dev/fb0"), std::string(1000, '\0'));
    EXPECT_EQ(ScratchDir::get("usr/data/watcher/mainapp"), "good copy");
    EXPECT_EQ(ScratchDir::get("var/run/mainapp.pid"), "1\n");
    for (const char *made : {"sys/kernel/config/usb_gadget/g2", "sys/kernel/config/usb_gadgets", "proc",
                             "usr/data/watcher/trial", "usr/data/watcher/mainapp.sha256", "etc/mainapp.conf",
                             "var/run/mainapp.answers"})
        EXPECT_FALSE(ScratchDir::exists(made)) << made;

    for (const char *beside : {"./devices/x", "./usr/dev/x", "./media/proc", "./usr/data/watcher.txt",
                               "./var/run/mainapp", "./var/run/other.pid", "./media/sysfs.txt"}) {
        SCOPED_TRACE(beside);
        testing::internal::CaptureStderr();
        EXPECT_EQ(store_upload(beside + 1, reinterpret_cast<const unsigned char *>("new"), 3, -1), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(ScratchDir::get(beside), "new");
    }
}

// The host build's storage: its size from the file beside the root, what the root holds counted
// at start (dev/, sys/ and proc/ aside) in 4 KiB blocks, at least one a file, and kept up to
// date by each store. A store that needs more room than is left fails as on a full board.
class DeviceStorage : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        ASSERT_EQ(mkdir("root", 0755), 0);
        ASSERT_EQ(mkdir("stand-ins", 0755), 0);
        ASSERT_EQ(chdir("root"), 0);
    }
    void TearDown() override
    {
        // No size outside this test.
        unlink("../stand-ins/storage");
        device_storage_init();
        if (chdir(dir.path().c_str()) != 0) {
        }
    }
    int save(const std::string &path, const std::string &data, std::string *log)
    {
        testing::internal::CaptureStdout();
        int rc = save_small_file(path.c_str(), reinterpret_cast<const unsigned char *>(data.data()), int(data.size()));
        *log = testing::internal::GetCapturedStdout();
        return rc;
    }
    ScratchDir dir;
};

TEST_F(DeviceStorage, StoresThatDoNotFitFailWithNoSpace)
{
    const long long block = 4096;
    ScratchDir::put("usr/data/a", std::string(5000, 'a'));       // 2 blocks
    ASSERT_EQ(symlink("../usr/data/a", "usr/link"), 0);            // 1
    ScratchDir::put(upload_temp_path("./usr/data/b"), std::string(8000, 't'));  // 2: a power cut's
    ScratchDir::put("dev/fb0", std::string(1 << 20, '\0'));       // none: the trees are not storage
    ScratchDir::put("sys/class/x", std::string(9000, 's'));
    ScratchDir::put("proc/x", std::string(9000, 'p'));
    const long long held = 2 * block /* usr, usr/data */ + 5 * block;
    ScratchDir::put("../stand-ins/storage", std::to_string(held + 3 * block) + "\n");
    device_storage_init();

    std::string log;
    const struct {
        const char *path;
        size_t len;
        bool fits;
    } steps[] = {
        {"./usr/data/c", 8000, true},   // 2 of the 3 free blocks
        {"./usr/data/d", 0, true},      // an empty file takes a block too
        {"./usr/data/e", 0, false},     // none left
        {"./usr/data/b", 1, true},      // the power cut's temporary goes first: 2 free, 1 taken
        {"./usr/data/a", 5000, false},  // the new copy needs 2 blocks while the old one is there
        {"./usr/data/a", 4000, true},   // a smaller copy: a shrinks to 1 block
        {"./usr/data/a", 5000, true},   // now 2 are free, and the old copy's block comes back
        {"./usr/data/f", 1, true},
        {"./usr/data/g", 1, false},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.path) + " " + std::to_string(s.len));
        EXPECT_EQ(save(s.path, std::string(s.len, 'n'), &log), s.fits ? 0 : -1);
        EXPECT_EQ(log, s.fits ? "" : errno_line(ENOSPC));
    }
    EXPECT_EQ(ScratchDir::get("usr/data/a"), std::string(5000, 'n'));
    // A link is never written through, inside the root or not.
    EXPECT_EQ(save("./usr/link", "x", &log), -1);
    EXPECT_EQ(log, errno_line(ELOOP));
    EXPECT_EQ(ScratchDir::get("usr/data/a"), std::string(5000, 'n'));
    EXPECT_FALSE(ScratchDir::exists("usr/data/e"));
    EXPECT_FALSE(ScratchDir::exists(upload_temp_path("./usr/data/a")));

    // Counted afresh, as at the next start, the root holds what the stores counted: it is full.
    device_storage_init();
    EXPECT_EQ(save("./usr/data/g", "", &log), -1);
    ASSERT_EQ(unlink("usr/data/f"), 0);
    device_storage_init();
    EXPECT_EQ(save("./usr/data/g", "", &log), 0) << log;
    EXPECT_EQ(save("./usr/data/h", "", &log), -1);

    // Without a size, or with one that is not a number of bytes, nothing is limited.
    for (const char *text : {static_cast<const char *>(nullptr), "64M\n", "-1\n", "\n"}) {
        SCOPED_TRACE(text ? text : "no file");
        if (text)
            ScratchDir::put("../stand-ins/storage", text);
        else
            unlink("../stand-ins/storage");
        device_storage_init();
        EXPECT_EQ(save("./usr/data/big", std::string(100000, 'b'), &log), 0) << log;
    }
}

TEST_F(FileStore, LongNamesAreStoredAndLeaveNoTemporary)
{
    for (size_t len : {1u, 200u, 243u, 250u, 255u}) {
        SCOPED_TRACE(len);
        std::string path = "./usr/data/" + std::string(len, 'a');
        std::string log;
        EXPECT_EQ(save(path, "contents", &log), 0) << log;
        EXPECT_EQ(ScratchDir::get(path), "contents");
        EXPECT_LE(upload_temp_path(path.c_str()).size() - strlen("./usr/data/"), size_t(NAME_MAX));
        unlink(path.c_str());
        EXPECT_EQ(names_in("usr/data"), std::vector<std::string>{});
    }
}

TEST_F(FileStore, TemporaryLeftByAPowerCutGoesWithTheNextStore)
{
    const std::string path = "./usr/data/boot.jpg";
    const std::string tmp = upload_temp_path(path.c_str());
    EXPECT_EQ(tmp.rfind("./usr/data/.upload-", 0), 0u) << tmp;
    EXPECT_NE(tmp, upload_temp_path("./usr/data/boot.jpeg"));
    ScratchDir::put(tmp, "half of an older logo");
    chmod(tmp.c_str(), 0400);
    EXPECT_EQ(save(path, "logo"), 0);
    EXPECT_EQ(ScratchDir::get(path), "logo");
    EXPECT_EQ(names_in("usr/data"), std::vector<std::string>{"boot.jpg"});
}

TEST_F(FileStore, FailedStoreKeepsTheOldFileAndLeavesNoTemporary)
{
    ScratchDir::put("usr/data/boot.jpg", "old");
    // A file size limit makes the write fail after the temporary exists.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 100;
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string log;
    int rc = save("./usr/data/boot.jpg", std::string(5000, 'x'), &log);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(log, errno_line(EFBIG));
    EXPECT_EQ(ScratchDir::get("usr/data/boot.jpg"), "old");
    EXPECT_EQ(names_in("usr/data"), std::vector<std::string>{"boot.jpg"});
}

TEST_F(FileStore, DeviceFilesAreWrittenInPlace)
{
    // The host build's stand-ins: a framebuffer file that is mapped and must keep its size, and
    // an attribute that takes exactly what is written.
    ScratchDir::put("dev/fb0", std::string(1000, '\0'));
    ScratchDir::put("sys/class/backlight/b/brightness", "100");
    const ino_t fb = inode_of("dev/fb0"), attr = inode_of("sys/class/backlight/b/brightness");

    EXPECT_EQ(save("./dev/fb0", "pixels"), 0);
    EXPECT_EQ(inode_of("dev/fb0"), fb);
    EXPECT_EQ(ScratchDir::get("dev/fb0"), "pixels" + std::string(994, '\0'));

    EXPECT_EQ(save("./sys/class/backlight/b/brightness", "7"), 0);
    EXPECT_EQ(inode_of("sys/class/backlight/b/brightness"), attr);
    EXPECT_EQ(ScratchDir::get("sys/class/backlight/b/brightness"), "7");

    // Under the device trees nothing is made through a temporary either.
    EXPECT_EQ(save("./dev/new", "n"), 0);
    EXPECT_EQ(names_in("dev").size(), 2u);
    std::string log;
    EXPECT_EQ(save("./proc/x", "p", &log), -1);
    EXPECT_EQ(log, errno_line(ENOENT));
}

TEST_F(FileStore, FifosAreNeverWaitedForLong)
{
    ASSERT_EQ(mkfifo("media/pipe", 0644), 0);
    std::string log;
    // Nobody reads: no blocking open.
    EXPECT_EQ(save("./media/pipe", "data", &log), -1);
    EXPECT_EQ(log, errno_line(ENXIO));

    // A reader that never reads: the pipe fills and the write gives up at its deadline.
    int reader = open("media/pipe", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(save("./media/pipe", std::string(1 << 20, 'x'), &log), -1);
    EXPECT_EQ(log, errno_line(ETIMEDOUT));

    // Once the reader has caught up, a write that fits is stored.
    char sink[4096];
    while (read(reader, sink, sizeof sink) > 0) {
    }
    EXPECT_EQ(save("./media/pipe", "hello", &log), 0) << log;
    close(reader);
}

}  // namespace
