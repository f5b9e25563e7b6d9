// What lcdctl keeps per port for a device that comes back: stored whole, read back, one per port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "device/device_settings.h"
#include "device/link.h"
#include "scratch_dir.h"

namespace {

TEST(DeviceSettings, KeptPerPortAndReadBackAsStored)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(setenv("XDG_STATE_HOME", (dir.path() + "/state").c_str(), 1), 0);
    // No USB port is looked up in the PC's own sysfs.
    ASSERT_EQ(setenv("LCDCTL_SYSFS_ROOT", (dir.path() + "/no-sys").c_str(), 1), 0);
    ASSERT_EQ(mkdir("root", 0755), 0);
    ASSERT_EQ(symlink("/dev/null", "root/host-port"), 0);

    // One port by three names; the link itself is not followed (its target changes each run).
    EXPECT_EQ(settings_key("root/host-port"), settings_key(dir.path() + "/root/host-port"));
    EXPECT_EQ(settings_key("./root/../root/host-port"), settings_key("root/host-port"));
    EXPECT_NE(settings_key("root/host-port"), settings_key("/dev/null"));
    EXPECT_EQ(settings_key("/dev/ttyACM0"), "%2Fdev%2FttyACM0");

    DeviceSettings s;
    std::string err;
    ASSERT_EQ(settings_load("root/host-port", &s, &err), 0) << err;
    EXPECT_EQ(settings_describe(s), "nothing");

    const std::vector<unsigned char> jpeg = {0xff, 0xd8, 1, 2, 3, 0xff, 0xd9};
    EXPECT_TRUE(settings_note(&s, kCmdRotation, byte_arg(1), {}));
    EXPECT_FALSE(settings_note(&s, kCmdRotation, byte_arg(1), {}));
    EXPECT_TRUE(settings_note(&s, kCmdBrightness, byte_arg(35), {}));
    EXPECT_TRUE(settings_note(&s, kCmdShowImage, image_args(7), jpeg));
    EXPECT_FALSE(settings_note(&s, kCmdFrameRate, byte_arg(30), {}));
    EXPECT_EQ(settings_describe(s), "rotation 90°, brightness 35, the last picture (7 bytes)");
    ASSERT_EQ(settings_save("root/host-port", s, true, &err), 0) << err;

    DeviceSettings back, other;
    ASSERT_EQ(settings_load(dir.path() + "/root/host-port", &back, &err), 0) << err;
    EXPECT_EQ(back.rotation, 1);
    EXPECT_EQ(back.brightness, 35);
    EXPECT_EQ(back.picture, jpeg);
    ASSERT_EQ(settings_load("/dev/ttyACM0", &other, &err), 0) << err;
    EXPECT_EQ(settings_describe(other), "nothing");

    // Saved without the picture: the stored picture stays; lines that make no sense are skipped.
    back.brightness = 0;
    ASSERT_EQ(settings_save("root/host-port", back, false, &err), 0) << err;
    const std::string stem = "state/lcdctl/" + settings_key("root/host-port");
    EXPECT_EQ(ScratchDir::get(stem + ".settings"), "rotation 1\nbrightness 0\n");
    EXPECT_NE(access((stem + ".settings.new").c_str(), F_OK), 0) << "a half-written file was left";
    ScratchDir::put(stem + ".settings", "rotation 3\nbrightness 999\ncolour 7\n");
    ASSERT_EQ(settings_load("root/host-port", &back, &err), 0) << err;
    EXPECT_EQ(back.rotation, 3);
    EXPECT_EQ(back.brightness, -1);
    EXPECT_EQ(back.picture, jpeg);
    unsetenv("XDG_STATE_HOME");
    unsetenv("LCDCTL_SYSFS_ROOT");
}

}  // namespace
