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

// The gadget configuration binds the host link's own USB function: an upload there is refused
// by whatever name reaches it, and leaves the file as it was.
TEST_F(FileStore, UploadsIntoTheUsbGadgetConfigurationAreRefused)
{
    ScratchDir::put("sys/kernel/config/usb_gadget/g/UDC", "13500000.otg\n");
    ScratchDir::put("sys/kernel/config/usb_gadget/g/UDC\n", "13500000.otg\n");
    ASSERT_EQ(symlink("/sys/kernel/config/usb_gadget", "media/gadgets"), 0);
    const std::pair<const char *, const char *> refused[] = {
        {"/sys/kernel/config/usb_gadget/g/UDC", "/sys/kernel/config/usb_gadget/g/UDC"},
        {"sys//kernel/./config/usb_gadget/g/UDC", "sys//kernel/./config/usb_gadget/g/UDC"},
        {"/usr/../../sys/kernel/config/usb_gadget/g/UDC", "/usr/../../sys/kernel/config/usb_gadget/g/UDC"},
        {"/media/gadgets/g/UDC", "/media/gadgets/g/UDC"},
        {"/sys/kernel/config/usb_gadget/g/UDC\n", "/sys/kernel/config/usb_gadget/g/UDC\\n"},
        {"/sys/kernel/config/usb_gadget/g2/UDC", "/sys/kernel/config/usb_gadget/g2/UDC"},
    };
    const std::string data = "\n";
    for (const auto &c : refused) {
        SCOPED_TRACE(c.first);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = store_upload(c.first, reinterpret_cast<const unsigned char *>(data.data()), int(data.size()), -1);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, std::string("upload refused: ") + c.second + " is in the USB gadget configuration\n");
        EXPECT_EQ(out, "");
    }
    EXPECT_EQ(ScratchDir::get("sys/kernel/config/usb_gadget/g/UDC"), "13500000.otg\n");
    EXPECT_EQ(ScratchDir::get("sys/kernel/config/usb_gadget/g/UDC\n"), "13500000.otg\n");
    EXPECT_FALSE(ScratchDir::exists("sys/kernel/config/usb_gadget/g2"));

    // Beside it, the rest of the device trees is written as before.
    ScratchDir::put("sys/kernel/config/usb_gadgets", "old");
    testing::internal::CaptureStderr();
    EXPECT_EQ(store_upload("/sys/kernel/config/usb_gadgets", reinterpret_cast<const unsigned char *>("new"), 3, -1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ScratchDir::get("sys/kernel/config/usb_gadgets"), "new");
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
