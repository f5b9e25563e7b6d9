// What identifies a display: a USB port by its device's ids and serial (or where it is plugged
// in), found by its device number or, while it is away, its name; a simulator by its folder;
// anything else by its path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "device/devices.h"
#include "scratch_dir.h"

namespace {

// A sysfs entry for ttyACM name of the USB device at usb (a folder name such as 1-2), with
// serial ("" for none) and device number dev ("" for none).
void fake_port(const std::string &sys, const std::string &name, const std::string &usb, const std::string &serial,
               const std::string &dev)
{
    const std::string at = sys + "/devices/" + usb;
    ASSERT_EQ(system(("mkdir -p " + at + "/" + usb + ":1.0 " + sys + "/class/tty/" + name).c_str()), 0);
    ScratchDir::put(at + "/idVendor", "1d6b\n");
    ScratchDir::put(at + "/idProduct", "0104\n");
    if (!serial.empty())
        ScratchDir::put(at + "/serial", serial + "\n");
    if (!dev.empty())
        ScratchDir::put(sys + "/class/tty/" + name + "/dev", dev + "\n");
    ASSERT_EQ(symlink((at + "/" + usb + ":1.0").c_str(), (sys + "/class/tty/" + name + "/device").c_str()), 0);
}

TEST(DisplayId, KnowsADisplayByWhatIdentifiesIt)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string sys = dir.path() + "/sys";
    ASSERT_EQ(setenv("LCDCTL_SYSFS_ROOT", sys.c_str(), 1), 0);
    struct stat null;
    ASSERT_EQ(stat("/dev/null", &null), 0);
    const std::string null_dev = std::to_string(major(null.st_rdev)) + ":" + std::to_string(minor(null.st_rdev));
    // /dev/null stands for a USB port: a link to it under any name is that port.
    fake_port(sys, "ttyACM3", "1-2", "SN 7", null_dev);
    fake_port(sys, "ttyACM9", "1-4.1", "", "");
    ASSERT_EQ(symlink("/dev/null", "ttyACM0"), 0);
    ASSERT_EQ(mkdir("sim", 0755), 0);
    ScratchDir::put("pty", "");  // stands for the simulator's pseudo-terminal
    ASSERT_EQ(symlink("../pty", "sim/host-port"), 0);

    struct Case {
        std::string port, kind, key, text;
    } cases[] = {
        {"ttyACM0", "usb", "usb-1d6b-0104-SN%207", "USB 1d6b:0104 serial SN 7"},
        {"/dev/null", "usb", "usb-1d6b-0104-SN%207", "USB 1d6b:0104 serial SN 7"},
        // Away (no such file): known by its name; no serial: by where it is plugged in.
        {"/dev/ttyACM9", "usb", "usb-1d6b-0104-at-1-4.1", "USB 1d6b:0104 at 1-4.1"},
        {"sim/host-port", "simulator", port_path_key(dir.path() + "/sim/host-port"),
         "the simulator in " + dir.path() + "/sim"},
        {"/dev/ttyS7", "port", "%2Fdev%2FttyS7", "/dev/ttyS7"},
    };
    for (const Case &c : cases) {
        DisplayId id = display_id(c.port);
        EXPECT_EQ(id.kind, c.kind) << c.port;
        EXPECT_EQ(id.key, c.key) << c.port;
        EXPECT_EQ(id.text, c.text) << c.port;
    }
    unsetenv("LCDCTL_SYSFS_ROOT");
}

// Where sysfs has the kernel's index of devices by number, a port is looked up there and
// nowhere else: a number it does not list (a pseudo-terminal) is no USB port, whatever the
// class folder holds.
TEST(DisplayId, UsesTheKernelsIndexByNumberWhereThereIsOne)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string sys = dir.path() + "/sys";
    ASSERT_EQ(setenv("LCDCTL_SYSFS_ROOT", sys.c_str(), 1), 0);
    struct stat null, zero;
    ASSERT_EQ(stat("/dev/null", &null), 0);
    ASSERT_EQ(stat("/dev/zero", &zero), 0);
    auto number = [](const struct stat &st) {
        return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    };
    fake_port(sys, "ttyACM3", "1-2", "SN 7", "");
    fake_port(sys, "ttyACM5", "1-3", "SN 8", number(zero));  // listed in the class folder only
    ASSERT_EQ(system(("mkdir -p " + sys + "/dev/char " + sys + "/devices/1-2/1-2:1.0/tty/ttyACM3").c_str()), 0);
    ASSERT_EQ(symlink("../../devices/1-2/1-2:1.0/tty/ttyACM3", (sys + "/dev/char/" + number(null)).c_str()), 0);

    DisplayId id = display_id("/dev/null");
    EXPECT_EQ(id.kind, "usb");
    EXPECT_EQ(id.text, "USB 1d6b:0104 serial SN 7");
    id = display_id("/dev/zero");
    EXPECT_EQ(id.kind, "port");
    EXPECT_EQ(id.key, "%2Fdev%2Fzero");
    unsetenv("LCDCTL_SYSFS_ROOT");
}

}  // namespace
