// The doors into the device root through mainapp's store: an upload reaches nothing
// outside the root, whatever another user laid out inside it.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "app_state.h"
#include "device_paths.h"
#include "disp.h"
#include "jpeg_util.h"
#include "pty_pair.h"
#include "scratch_dir.h"
#include "tty.h"
#include "usb_state.h"
#include "util.h"
#include "version.h"

namespace {

// A door the test cannot lay out fails its row, naming the call, rather than pass as refused.
bool laid(int rc, const char *call)
{
    // An rc of -1 is taken as a failed call whose reason is in errno; another nonzero value comes
    // from system() and is printed as a number.
    if (rc != 0)
        ADD_FAILURE() << call << ": " << (rc == -1 ? std::strerror(errno) : "exit status " + std::to_string(rc));
    return rc == 0;
}

// One row of the upload table. plant runs with the device root as the working directory, so it
// uses relative names inside the root, while outside is the full path of the file that must stay
// unchanged.
struct UploadDoor {
    const char *what;
    bool needs_root;
    std::function<bool(const std::string &outside)> plant;  // false when the door could not be laid out
    const char *name;
    const char *refusal;  // in the log line, nullptr when stored
};

TEST(RootDoors, AnUploadNeverReachesAFileOutsideTheRoot)
{
    // The first row has two faults, an open folder and a link in it, and expects the folder to be
    // named: the way to the file is judged before the file. In the hard link row boot.jpg and
    // notes.txt are one inode, so writing in place would change both; the store passes only if the
    // name ends up on a new file.
    const UploadDoor doors[] = {
        {"usr/data of mode 0777 with a planted boot.jpg link", false,
         [](const std::string &out) {
             return laid(chmod("usr/data", 0777), "chmod") &&
                    laid(symlink(out.c_str(), "usr/data/boot.jpg"), "symlink");
         },
         "/usr/data/boot.jpg", "/usr/data is writable by group or others (mode 0777)"},
        {"usr/data of mode 0777, a new name", false,
         [](const std::string &) { return laid(chmod("usr/data", 0777), "chmod"); },
         "/usr/data/new.jpg", "/usr/data is writable by group or others (mode 0777)"},
        {"a boot.jpg link to a file outside", false,
         [](const std::string &out) { return laid(symlink(out.c_str(), "usr/data/boot.jpg"), "symlink"); },
         "/usr/data/boot.jpg",
         "/usr/data/boot.jpg is a symbolic link"},
        {"usr of another user", true, [](const std::string &) { return laid(chown("usr", 2001, 2001), "chown"); },
         "/usr/data/boot.jpg", "/usr belongs to uid 2001"},
        {"a hard link to a file outside is replaced, not written", false,
         [](const std::string &out) { return laid(link(out.c_str(), "usr/data/boot.jpg"), "link"); },
         "/usr/data/boot.jpg", nullptr},
        {"a plain store", false, [](const std::string &) { return true; }, "/usr/data/boot.jpg", nullptr},
    };
    for (const UploadDoor &d : doors) {
        SCOPED_TRACE(d.what);
        // Giving a folder to another uid takes root rights, so without them the row is passed over
        // and the rest of the table still runs.
        if (d.needs_root && geteuid() != 0)
            continue;
        // The order matters. put takes a name relative to the working directory, so notes.txt is
        // written while outside is the newest scratch folder; root is made after it and is the
        // folder that usr/data and the planted doors land in. Both go out of scope at the end of
        // the row, root first, so no row sees what another planted.
        ScratchDir outside;  // the other user's target, beside the root
        ScratchDir::put("notes.txt", "vic's notes");
        const std::string out = outside.path() + "/notes.txt";
        ScratchDir root;
        ASSERT_TRUE(root.ok());
        // The chmod makes the modes independent of the umask. Under a umask of 002, mkdir alone
        // would leave 0775, and the rows that expect a store would be refused for a group-writable
        // folder.
        ASSERT_EQ(system("mkdir -p usr/data && chmod 0755 usr usr/data"), 0);
        ASSERT_TRUE(d.plant(out));
        // Both streams are captured, and joined below, so the refusal is found whichever one it is
        // written to. Capturing ends before the expectations, which therefore report to the real
        // output.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const std::string data = "hostfile";
        int rc = store_upload(d.name, reinterpret_cast<const unsigned char *>(data.data()), int(data.size()), -1);
        std::string log = testing::internal::GetCapturedStdout();
        log += testing::internal::GetCapturedStderr();
        // Read back through its full path for stored and refused uploads alike, since a store that
        // succeeds could still have written through a link.
        std::ifstream in(out);
        std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(kept, "vic's notes") << "the file outside the root was written";
        if (d.refusal == nullptr) {
            EXPECT_EQ(rc, 0) << log;
            EXPECT_EQ(ScratchDir::get(std::string("usr/data/boot.jpg")), data);
        } else {
            EXPECT_EQ(rc, -1);
            // The line carries the requested name and then the reason, for example "upload
            // refused: /usr/data/boot.jpg: /usr belongs to uid 2001".
            EXPECT_NE(log.find(std::string("upload refused: ") + d.name + ": " + d.refusal), std::string::npos) << log;
        }
    }
}

// A device path as a name under the working directory, the test's device root.
std::string under_root(const char *device_path)
{
    // Cuts the first two characters, which suits a path that begins with "./": "./etc/x" becomes
    // "etc/x". A path with a bare leading slash would lose a letter of its first folder.
    return std::string(device_path).substr(2);
}

// One colour over 400 by 400 pixels, 480000 bytes of RGB before encoding, so two logos of
// different colours cannot be mistaken for each other on the screen.
std::vector<unsigned char> flat_jpeg(unsigned char r, unsigned char g, unsigned char b)
{
    std::vector<unsigned char> rgb(400 * 400 * 3);
    for (size_t i = 0; i < rgb.size(); i += 3)
        rgb[i] = r, rgb[i + 1] = g, rgb[i + 2] = b;
    return jpeg_of_rgb(rgb, 400, 400);
}

// One row of the table for the application's own files. A row with a nullptr refusal does not look
// at the log at all: it rests on what act returns and on the outside file being unchanged, so it
// also serves doors that are refused without a checked message.
struct FileDoor {
    const char *what;
    bool needs_root;
    // Plants the door; outside is a file of vic's beside the root, holding "vic's notes".
    std::function<bool(const std::string &outside)> plant;  // false when it could not be laid out
    // Runs the application's code that opens the file; returns "" when it did what it should.
    std::function<std::string()> act;
    const char *refusal;  // in the log, nullptr when nothing is refused
};

// Every file the application's host build opens under its root besides uploads: a link, a
// second name of vic's file, a folder others can write or a folder that is a link on the way is
// refused, the file outside is neither read nor written, and the plain file still serves.
TEST(RootDoors, TheApplicationsOwnFilesFollowNoLinkOutOfTheRoot)
{
    const std::string backlight = under_root(BACKLIGHT_PATH), udc = under_root(UDC_DIR) + "/state";
    const std::string code = under_root(DEV_CODE_PATH), fb = under_root(FB_PATH);
    const std::string state = under_root(APP_STATE_PATH), answers = under_root(APP_ANSWERS_PATH);
    const std::string confirm = under_root(APP_CONFIRM_PATH), logo = under_root(USER_LOGO_PATH);
    // The two logos differ in colour so that the screen tells which one was drawn: the default is
    // mainly red, the planted one mainly blue.
    const std::vector<unsigned char> default_logo = flat_jpeg(200, 20, 20), theirs = flat_jpeg(20, 20, 200);
    auto link_to = [](const std::string &name) {
        // The name is captured by value because plant runs long after link_to has returned, and
        // some rows pass a temporary such as confirm + ".tmp". The unlink comes first because
        // symlink fails on a name that exists.
        return [name](const std::string &out) {
            unlink(name.c_str());  // not there for some names
            return laid(symlink(out.c_str(), name.c_str()), "symlink");
        };
    };
    auto hard_link_to = [](const std::string &name) {
        // Works as link_to does, but the name becomes a second entry for the inode of the outside
        // file. There is no link to notice then, only a link count of 2.
        return [name](const std::string &out) {
            unlink(name.c_str());  // not there for some names
            return laid(link(out.c_str(), name.c_str()), "link");
        };
    };
    // Has no verdict of its own: the rows using it are judged by the refusal in the log and by the
    // outside file.
    auto set_backlight = [&]() -> std::string {
        set_brightness(30, 0);
        return "";
    };
    auto backlight_written = [&]() -> std::string {
        set_brightness(30, 0);
        return ScratchDir::get(backlight) == "30" ? "" : "the backlight was not written";
    };
    // The layout writes "01" as the device code, and the link row replaces that file, so the
    // ending "_00" is what the version must carry when no code could be read.
    auto code_not_read = []() -> std::string {
        std::string info = check_dev_version();
        return info == "tavo_2024091003_00" ? "" : "the code read was " + info;
    };
    auto usb_not_read = []() -> std::string {
        int s = get_usb_state();
        return s == -1 ? "" : "the USB state read was " + std::to_string(s);
    };
    // The framebuffer here is a plain file in the scratch root, so what was drawn can be read back
    // and compared byte for byte with the decoded default logo. It is read before de_init, which
    // runs whether or not the picture matches.
    auto shows_default_logo = [&]() -> std::string {
        if (init_disp() != 0)
            return "init_disp failed";
        showLogo();
        bool ok = ScratchDir::get(fb) == as_string(bgra_of_jpeg(default_logo));
        de_init();
        return ok ? "" : "the screen does not show the default logo";
    };
    auto no_screen = [&]() -> std::string {
        int rc = init_disp();
        de_init();
        return rc == -1 ? "" : "the framebuffer was opened";
    };
    // The count reaches the file at most once a second.
    auto heartbeat = [&](bool written) {
        // written is captured by value because it is a parameter that is gone once heartbeat
        // returns; answers belongs to the test and outlives the table.
        return [&answers, written]() -> std::string {
            app_state_open();
            // Up to 60 rounds of 50 ms give about 3 seconds, enough to pass the one-second limit
            // on writes. The loop stops as soon as the file has content, and after a single call
            // when nothing is expected.
            for (int i = 0; i < 60 && ScratchDir::get(answers).empty(); i++) {
                app_state_answered();
                if (!written)
                    break;
                usleep(50000);
            }
            // Emptiness has to be the opposite of written: a file with content passes for true, an
            // empty one for false.
            return ScratchDir::get(answers).empty() != written ? "" : "the heartbeat is wrong";
        };
    };
    // The answers file is itself a link to the outside file in this row, so reading it back would
    // show vic's text. The comparison of the outside file after the row decides instead.
    auto heartbeat_kept_out = []() -> std::string {
        app_state_open();
        app_state_answered();
        return "";
    };
    auto state_not_read = []() -> std::string {
        // The buffer is not initialised, so app_state_fill must set these bytes itself, to zero
        // when there is no state it may read.
        unsigned char out[app_state_len];
        app_state_fill(out);
        return out[33] == 0 && out[72] == 0 ? "" : "the watcher's state was read";
    };
    // The doors are planted on the temporary name, yet the confirmation has to arrive under its
    // final name. Refusing is therefore not enough: the planted entry must neither be written
    // through nor block the update.
    auto confirmed = [&]() -> std::string {
        unsigned char out[app_state_len];
        app_state_fill(out);
        app_state_confirm(out);
        return ScratchDir::get(confirm).find(" host\n") != std::string::npos ? "" : "the confirmation is not in place";
    };
    auto no_line = []() -> std::string {
        // A descriptor that was opened against expectation is closed, so a failing row does not
        // leave the line open for the rows after it.
        int fd = uart_open(HOST_TTY_PATH);
        if (fd >= 0)
            close(fd);
        return fd < 0 ? "" : "the serial line was opened";
    };
    const FileDoor doors[] = {
        {"the backlight a link out", false, link_to(backlight), set_backlight,
         "/sys/class/backlight/backlight_pwm0/brightness is a symbolic link"},
        {"the backlight a second name of vic's file", false, hard_link_to(backlight), set_backlight,
         "/sys/class/backlight/backlight_pwm0/brightness has 2 hard links"},
        {"the backlight's folder others can write", false,
         [](const std::string &) { return laid(chmod("sys/class/backlight", 0777), "chmod"); }, set_backlight,
         "/sys/class/backlight is writable by group or others (mode 0777)"},
        {"sys a link to a folder outside holding the attribute", false,
         [](const std::string &out) {
             // Copies sys to a folder beside notes.txt, turns the copied brightness file into a
             // link to notes.txt, then replaces sys with a link to the copy. Code that followed
             // sys would find the expected tree and end up writing notes.txt, which the check
             // after the row would show.
             std::string there = out.substr(0, out.rfind('/')) + "/elsewhere";
             return laid(system(("rm -rf '" + there + "' && cp -a sys '" + there + "' && ln -sf '" + out + "' '" +
                                 there + "/class/backlight/backlight_pwm0/brightness' && rm -rf sys && ln -s '" +
                                 there + "' sys")
                                    .c_str()),
                         "system(cp -a sys, ln -s)");
         },
         set_backlight, "/sys is a symbolic link"},
        {"the backlight as it is", false, [](const std::string &) { return true; }, backlight_written, nullptr},
        {"the device code a link out", false, link_to(code), code_not_read, "/etc/init.d/dev is a symbolic link"},
        {"the UDC state a link out", false, link_to(udc), usb_not_read,
         "/sys/class/udc/13500000.otg/state is a symbolic link"},
        {"the user logo a link out", false, link_to(logo), shows_default_logo, "/usr/data/boot.jpg is a symbolic link"},
        {"usr/data others can write, a logo in it", false,
         [&](const std::string &) {
             // The planted logo is a valid picture, so the mode of its folder is the one thing
             // that can keep it off the screen.
             ScratchDir::put(logo, as_string(theirs));
             return laid(chmod("usr/data", 0777), "chmod");
         },
         shows_default_logo, "/usr/data is writable by group or others (mode 0777)"},
        {"the framebuffer a link out", false, link_to(fb), no_screen, "can`t open /dev/fb0."},
        {"the framebuffer a second name of vic's file", false, hard_link_to(fb), no_screen, nullptr},
        {"the heartbeat a link out", false, link_to(answers), heartbeat_kept_out, nullptr},
        {"the watcher's state a link out", false, link_to(state), state_not_read, nullptr},
        {"the confirmation's temporary name a link out", false, link_to(confirm + ".tmp"), confirmed, nullptr},
        {"the confirmation's temporary name a second name of vic's file", false, hard_link_to(confirm + ".tmp"),
         confirmed, nullptr},
        {"var/run of another user", true,
         [](const std::string &) { return laid(chown("var/run", 2001, 2001), "chown"); }, heartbeat(false), nullptr},
        {"var/run as it is", false, [](const std::string &) { return true; }, heartbeat(true), nullptr},
        {"the host line a link to a file", false, link_to(under_root(HOST_TTY_PATH)), no_line,
         "/dev/ttyGS0 is a link that leads to no terminal"},
    };
    for (const FileDoor &d : doors) {
        SCOPED_TRACE(d.what);
        if (d.needs_root && geteuid() != 0)
            continue;
        ScratchDir outside;
        ScratchDir::put("notes.txt", "update installed\nnote vic's notes\n");
        const std::string out = outside.path() + "/notes.txt";
        ScratchDir root;
        ASSERT_TRUE(root.ok());
        // These files exist before the door is planted, so a row cannot pass merely because its
        // file was absent. udc and code get their real content just below.
        for (const std::string &f : {backlight, udc, code, answers, state, fb})
            ScratchDir::put(f, "");
        ScratchDir::put(udc, "configured\n");
        ScratchDir::put(code, "01");
        ScratchDir::put(under_root(DEFAULT_LOGO_PATH), as_string(default_logo));
        // Group and other write bits are taken off the whole tree, since a loose umask would
        // otherwise have folders refused that the row did not tamper with. This has to come before
        // plant, which sets such bits on purpose.
        ASSERT_EQ(system("mkdir -p usr/data && chmod -R go-w ."), 0);
        ASSERT_TRUE(d.plant(out));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // act runs while output is captured, so it hands back its complaint as text and the
        // expectation is made once capturing has ended.
        std::string wrong = d.act();
        std::string log = testing::internal::GetCapturedStdout();
        log += testing::internal::GetCapturedStderr();
        EXPECT_EQ(wrong, "") << log;
        std::ifstream in(out);
        std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(kept, "update installed\nnote vic's notes\n") << "the file outside the root was written";
        if (d.refusal != nullptr) {
            EXPECT_NE(log.find(d.refusal), std::string::npos) << log;
        }
    }
    // A serial line that leads to a terminal is the device's own.
    ScratchDir root;
    PtyPair line;
    ASSERT_TRUE(pty_open(&line));
    // This file is here for its folder: symlink does not create dev, and the root is new and
    // empty.
    ScratchDir::put("dev/x", "");
    ASSERT_EQ(symlink(line.path.c_str(), under_root(HOST_TTY_PATH).c_str()), 0);
    // The counterpart of the last row above: the same name is again a link, but it leads to the
    // pty's terminal, so the open has to succeed.
    int fd = uart_open(HOST_TTY_PATH);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
    pty_close(&line);
}

}  // namespace
