// Uploads a clumsy or hostile host might send: names that climb out of the root, device paths,
// a slow line, a fifo, the host link itself. Every one is answered in time, and nothing lands
// outside the device root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "device.h"
#include "jpeg_util.h"
#include "pty_pair.h"

namespace {

class Upload : public ::testing::Test {
protected:
    void TearDown() override { device_stop(&d, HasFailure()); }
    void start(const std::function<void(const std::string &)> &prepare = {})
    {
        std::string err;
        ASSERT_TRUE(device_start(&d, prepare, &err)) << err;
    }
    // An upload, answered with status 200 for its tag.
    void upload(const std::string &name, const std::vector<unsigned char> &data)
    {
        uint32_t tag = device_send(&d, kCmdUpload, upload_args(name, int32_t(data.size())), data);
        Reply r;
        ASSERT_TRUE(device_reply(&d, &r, 10000)) << "no reply to the upload of " << name;
        EXPECT_EQ(r.code, kCmdUpload);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.tag, tag);
    }
    void ack()
    {
        Reply r;
        ASSERT_TRUE(device_command(&d, kCmdAck, &r, {}, {}, 3000)) << "the device is not answering";
        EXPECT_EQ(r.status, 200);
    }
    std::string path(const std::string &rel) const { return d.root + "/" + rel; }
    Device d;
};

ino_t inode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(Upload, NamesNeverLeaveTheDeviceRoot)
{
    start();
    // Each climbs one folder above the root, into the test's own folder.
    const std::string long_name(255, 'L');
    const std::pair<std::string, std::string> cases[] = {
        {"/../escaped", "escaped"},
        {"/usr/../../escaped2", "escaped2"},
        {"../escaped3", "escaped3"},
        {"/dev/ttyGS0/../../../escaped4", "escaped4"},
        {"/usr/data/" + long_name, "usr/data/" + long_name},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        upload(c.first, {'o', 'k'});
        EXPECT_EQ(read_file(path(c.second)), "ok");
    }
    for (const char *outside : {"escaped", "escaped2", "escaped3", "escaped4"})
        EXPECT_NE(access((d.dir + "/" + outside).c_str(), F_OK), 0) << outside << " was stored outside the root";
    ack();
}

// Device stand-ins are written where they are: the framebuffer file stays the one that is
// mapped, so the next picture is seen; the backlight attribute stays the one that is read.
TEST_F(Upload, DevicePathsAreWrittenInPlace)
{
    start();
    const ino_t fb = inode_of(path("dev/fb0"));
    const std::string attr = "sys/class/backlight/backlight_pwm0/brightness";
    const ino_t light = inode_of(path(attr));
    upload("/dev/fb0", std::vector<unsigned char>(1600, 0x7f));
    upload("/" + attr, {'4', '2'});
    EXPECT_EQ(inode_of(path("dev/fb0")), fb);
    EXPECT_EQ(read_file(path("dev/fb0")).size(), 640000u);
    EXPECT_EQ(inode_of(path(attr)), light);
    EXPECT_EQ(read_file(path(attr)), "42");

    std::vector<unsigned char> rgb(400 * 400 * 3, 0x30);
    std::vector<unsigned char> jpeg = jpeg_of_rgb(rgb, 400, 400);
    Reply r;
    ASSERT_TRUE(device_command(&d, kCmdShowImage, &r, image_args(int32_t(jpeg.size())), jpeg));
    EXPECT_EQ(read_file(path("dev/fb0")), as_string(bgra_of_jpeg(jpeg))) << "the picture did not reach the screen";
}

// The fan controller's line is slow and here nobody reads its far end; a fifo has no reader.
// Neither may hold the command loop: the upload is given up and answered.
TEST_F(Upload, SlowDevicesAndFifosAreGivenUpInTime)
{
    start([](const std::string &root) { ASSERT_EQ(mkfifo((root + "/media/pipe").c_str(), 0644), 0); });
    upload("/dev/ttyS1", std::vector<unsigned char>(kPayloadLen, 0x55));
    // The number is the device's own (MIPS numbers this one differently); the text is the same.
    EXPECT_TRUE(device_wait_log(d, "  Connection timed out\n", 10000)) << device_stdout(d);
    ack();
    upload("/media/pipe", {'x'});
    EXPECT_TRUE(device_wait_log(d, "errno:6  No such device or address\n", 10000)) << device_stdout(d);
    ack();
}

// Written in place, an upload to the host link would reach the host ahead of its reply.
TEST_F(Upload, HostLinkByAnyNameIsRefused)
{
    start([this](const std::string &root) {
        ASSERT_EQ(symlink(d.dr.host_pts.c_str(), (root + "/media/host").c_str()), 0);
        ASSERT_EQ(symlink("../dev/ttyGS0", (root + "/usr/link").c_str()), 0);
    });
    for (const char *name : {"/dev/ttyGS0", "/usr/../dev//./ttyGS0", "/media/host", "usr/link"}) {
        SCOPED_TRACE(name);
        std::vector<unsigned char> data(64, 0xEE);
        uint32_t tag = device_send(&d, kCmdUpload, upload_args(name, int32_t(data.size())), data);
        unsigned char buf[kReplyLen];
        ASSERT_EQ(fd_read_exact(d.dr.host_master, buf, sizeof buf, 10000), sizeof buf);
        Reply r;
        ASSERT_TRUE(parse_reply(buf, sizeof buf, &r)) << "the first bytes back are not a reply";
        EXPECT_EQ(r.code, kCmdUpload);
        EXPECT_EQ(r.tag, tag);
        EXPECT_TRUE(device_quiet(&d, 300)) << "more came back than the reply";
        EXPECT_TRUE(device_wait_log(d, std::string("upload refused: ") + name + " is the host link\n", 10000))
            << device_stderr(d);
    }
    ack();
}

}  // namespace
