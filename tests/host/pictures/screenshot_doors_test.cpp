// The doors into a screenshot of a device root: its frame and backlight are read only as files of
// the root, by the one path rule, and never waited on.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/file_read.h"
#include "pictures/screenshot.h"
#include "scratch_dir.h"

namespace {

const size_t kFrame = 400 * 400 * 4;

// A door the test cannot lay out fails its row, naming the call, rather than pass as refused.
bool laid(int rc, const char *call)
{
    if (rc != 0)
        ADD_FAILURE() << call << ": " << (rc == -1 ? std::strerror(errno) : "exit status " + std::to_string(rc));
    return rc == 0;
}

struct ShotDoor {
    const char *what;
    std::function<bool()> plant;  // in the test's folder: root/ (a grey frame, backlight "100"), vic/
    const char *refusal;          // in the reason, nullptr when the screenshot is taken
    int first_red;                // the first pixel's red, when taken
};

TEST(ScreenshotDoors, TheFrameAndBacklightAreReadOnlyAsFilesOfTheRoot)
{
    const std::string fb = "root/dev/fb0", level = "root/sys/class/backlight/backlight_pwm0/brightness";
    const ShotDoor doors[] = {
        {"the frame a link to a file of vic's",
         [&] {
             return laid(unlink(fb.c_str()), "unlink") && laid(symlink("../../vic/frame", fb.c_str()), "symlink");
         },
         "root/dev/fb0 is a symbolic link", 0},
        {"the frame a link to /dev/zero",
         [&] { return laid(unlink(fb.c_str()), "unlink") && laid(symlink("/dev/zero", fb.c_str()), "symlink"); },
         "root/dev/fb0 is a symbolic link", 0},
        {"the frame a fifo",
         [&] { return laid(unlink(fb.c_str()), "unlink") && laid(mkfifo(fb.c_str(), 0600), "mkfifo"); },
         "a fifo, not a regular file", 0},
        {"the frame past one frame",
         [&] {
             ScratchDir::put(fb, std::string(kFrame + 1, '\x80'));
             return true;
         },
         "more than the", 0},
        {"dev a link to vic's folder",
         [] { return laid(system("rm -rf root/dev && ln -s ../vic root/dev"), "system(rm -rf root/dev && ln -s)"); },
         "root/dev is a symbolic link", 0},
        {"dev writable by others", [] { return laid(chmod("root/dev", 0777), "chmod"); },
         "root/dev is writable by group or others (mode 0777)", 0},
        // The level comes from the root only: vic's "0" would show a black screen.
        {"the backlight a link to a file of vic's",
         [&] {
             return laid(unlink(level.c_str()), "unlink") &&
                    laid(symlink("../../../../../vic/level", level.c_str()), "symlink");
         },
         nullptr, 128},
        {"the backlight a fifo",
         [&] { return laid(unlink(level.c_str()), "unlink") && laid(mkfifo(level.c_str(), 0600), "mkfifo"); },
         nullptr, 128},
        {"the backlight's folder writable by others",
         [] { return laid(chmod("root/sys/class/backlight/backlight_pwm0", 0777), "chmod"); }, nullptr, 128},
        {"the backlight as it is, 0",
         [&] {
             ScratchDir::put(level, "0");
             return true;
         },
         nullptr, 0},
        {"the frame as it is", [] { return true; }, nullptr, 128},
    };
    for (const ShotDoor &d : doors) {
        SCOPED_TRACE(d.what);
        ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        ScratchDir::put(fb, std::string(kFrame, '\x80'));
        ScratchDir::put(level, "100");
        ScratchDir::put("vic/frame", std::string(kFrame, '\xff'));
        ScratchDir::put("vic/fb0", std::string(kFrame, '\xff'));
        ScratchDir::put("vic/level", "0");
        ASSERT_EQ(system("chmod -R go-w root"), 0);
        ASSERT_TRUE(d.plant());
        std::vector<unsigned char> rgb;
        std::string err;
        int rc = screen_rgb("root", &rgb, &err);
        if (d.refusal != nullptr) {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(err.find(d.refusal), std::string::npos) << err;
            EXPECT_EQ(err.find('\n'), std::string::npos) << err;
        } else {
            ASSERT_EQ(rc, 0) << err;
            ASSERT_EQ(rgb.size(), size_t(400 * 400 * 3));
            EXPECT_EQ(rgb[0], d.first_red);
        }
    }
}

// The descriptor reader keeps the path reader's checks and messages, naming the file as given.
TEST(ScreenshotDoors, AnOpenFileIsReadWithThePathReadersBoundsAndMessages)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ScratchDir::put("small", "12345");
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    const FileKind kind = {"a level", 4};
    struct Case {
        const char *path;
        int rc;
        const char *err;
    };
    const Case cases[] = {
        {"small", EFBIG, "shown: 5 bytes, more than the 4 bytes a level may have"},
        {"fifo", EINVAL, "shown: a fifo, not a regular file"},
        {".", EISDIR, "shown: a folder, not a level"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        int fd = open(c.path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string data, err;
        EXPECT_EQ(read_open_file(fd, "shown", kind, &data, &err), c.rc);
        EXPECT_EQ(err, c.err);
        close(fd);
    }
    // Read from its start, whatever was read of it before.
    int fd = open("small", O_RDONLY | O_CLOEXEC);
    char byte;
    ASSERT_EQ(read(fd, &byte, 1), 1);
    std::string data, err;
    EXPECT_EQ(read_open_file(fd, "shown", {"a number", 8}, &data, &err), 0) << err;
    EXPECT_EQ(data, "12345");
    close(fd);
}

}  // namespace
