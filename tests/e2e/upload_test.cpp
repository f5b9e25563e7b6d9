// Uploads a clumsy or hostile host might send: names that climb out of the root, the kernel's
// controls and devices, the watcher's own files, a fifo, the host link itself, more than the
// storage holds. Every one is answered in time, and nothing lands outside the device root.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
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
    // An upload that the device refuses with "upload refused: NAME WHY".
    void refused(const std::string &name, const std::string &why, const std::vector<unsigned char> &data = {'x'})
    {
        SCOPED_TRACE(name);
        std::string line = "upload refused: " + name + " " + why + "\n";
        int before = count_of(device_stderr(d), line);
        upload(name, data);
        EXPECT_TRUE(device_wait_log(d, line, 10000, before + 1)) << device_stderr(d);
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

std::vector<unsigned char> bytes(size_t n, unsigned char b) { return std::vector<unsigned char>(n, b); }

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

// The root's dev/, sys/ and proc/ are the board's devtmpfs, sysfs and procfs: the framebuffer,
// the fan line, the backlight, the USB controller's switch, the gadget configuration, the sysrq
// trigger are the kernel's, by any name, and stay as they were. The framebuffer stays the one
// that is mapped, so the next picture is seen.
TEST_F(Upload, KernelControlsAndDevicesAreRefused)
{
    start([](const std::string &root) { ASSERT_EQ(symlink("../dev/fb0", (root + "/media/screen").c_str()), 0); });
    const std::string attr = "sys/class/backlight/backlight_pwm0/brightness";
    write_file(path(attr), "60");
    const ino_t fb = inode_of(path("dev/fb0"));
    const std::string screen = read_file(path("dev/fb0"));
    const struct {
        const char *name;
        const char *why;
    } cases[] = {
        {"/dev/fb0", "is a device node"},
        {"/media/screen", "is a device node"},
        {"/dev/ttyS1", "is a device node"},
        {"/dev/sda", "is on the kernel's devtmpfs"},
        {"/sys/class/backlight/backlight_pwm0/brightness", "is on the kernel's sysfs"},
        {"/sys/class/udc/13500000.otg/soft_connect", "is on the kernel's sysfs"},
        {"/sys/bus/platform/drivers/usb20otg/unbind", "is on the kernel's sysfs"},
        {"/sys/kernel/config/usb_gadget/g/UDC", "is on the kernel's configfs"},
        {"/usr/../sys/kernel/debug/x", "is on the kernel's debugfs"},
        {"/proc/sysrq-trigger", "is on the kernel's procfs"},
    };
    for (const auto &c : cases)
        refused(c.name, c.why, {'d', 'i', 's', 'c', 'o', 'n', 'n', 'e', 'c', 't'});
    EXPECT_EQ(inode_of(path("dev/fb0")), fb);
    EXPECT_TRUE(read_file(path("dev/fb0")) == screen) << "an upload reached the framebuffer";
    EXPECT_EQ(read_file(path(attr)), "60");
    for (const char *made : {"dev/sda", "sys/class/udc/13500000.otg/soft_connect", "proc/sysrq-trigger"})
        EXPECT_NE(access(path(made).c_str(), F_OK), 0) << made << " was made";
    unsigned char b;
    EXPECT_EQ(fd_read_exact(d.dr.fan_master, &b, 1, 300), 0u) << "an upload reached the fan line";

    std::vector<unsigned char> rgb(400 * 400 * 3, 0x30);
    std::vector<unsigned char> jpeg = jpeg_of_rgb(rgb, 400, 400);
    Reply r;
    ASSERT_TRUE(device_command(&d, kCmdShowImage, &r, image_args(int32_t(jpeg.size())), jpeg));
    EXPECT_EQ(read_file(path("dev/fb0")), as_string(bgra_of_jpeg(jpeg))) << "the picture did not reach the screen";
}

// The watcher's good copy, its records and its run-time files are out of an upload's reach,
// by whatever name; files beside them are the host's as any other.
TEST_F(Upload, WatcherFilesAreRefused)
{
    start([](const std::string &root) {
        for (const char *dir : {"/usr/data/watcher", "/usr/lib", "/usr/lib/mainapp", "/var", "/var/run"})
            ASSERT_EQ(mkdir((root + dir).c_str(), 0755), 0) << dir;
        write_file(root + "/usr/data/watcher/mainapp", "good copy");
        write_file(root + "/var/run/mainapp.state", "confirmed\n");
        ASSERT_EQ(symlink("../usr/data/watcher", (root + "/media/w").c_str()), 0);
        ASSERT_EQ(symlink("../usr/data/watcher/mainapp", (root + "/media/good").c_str()), 0);
    });
    for (const char *name : {"/usr/data/watcher/mainapp", "/usr/data/watcher/trial", "/media/w/mainapp", "/media/good",
                             "/usr/lib/mainapp/mainapp", "/var/run/mainapp.state", "/var/run/mainapp.confirm",
                             "/etc/mainapp.conf", "/etc/init.d/S90mainapp"})
        refused(name, "is one of the watcher's files", {'g', 'a', 'r', 'b', 'a', 'g', 'e'});
    EXPECT_EQ(read_file(path("usr/data/watcher/mainapp")), "good copy");
    EXPECT_EQ(read_file(path("var/run/mainapp.state")), "confirmed\n");
    for (const char *made : {"usr/data/watcher/trial", "usr/lib/mainapp/mainapp", "var/run/mainapp.confirm",
                             "etc/mainapp.conf", "etc/init.d/S90mainapp"})
        EXPECT_NE(access(path(made).c_str(), F_OK), 0) << made << " was made";

    for (const char *beside : {"usr/data/watcher.txt", "var/run/other.pid", "etc/mainapp.conf.old"}) {
        upload(std::string("/") + beside, {'o', 'k'});
        EXPECT_EQ(read_file(path(beside)), "ok") << beside;
    }
    ack();
}

// A fifo nobody reads, or whose reader never reads, may not hold the command loop: the upload
// is given up and answered.
TEST_F(Upload, FifosAreGivenUpInTime)
{
    start([](const std::string &root) {
        ASSERT_EQ(mkfifo((root + "/media/pipe").c_str(), 0644), 0);
        ASSERT_EQ(mkfifo((root + "/media/stuck").c_str(), 0644), 0);
    });
    upload("/media/pipe", {'x'});
    EXPECT_TRUE(device_wait_log(d, "errno:6  No such device or address\n", 10000)) << device_stdout(d);
    ack();
    // A whole block is more than a pipe holds.
    int reader = open(path("media/stuck").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    upload("/media/stuck", bytes(kPayloadLen, 0x55));
    // The number is the device's own (MIPS numbers this one differently); the text is the same.
    EXPECT_TRUE(device_wait_log(d, "  Connection timed out\n", 10000)) << device_stdout(d);
    close(reader);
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

// --- the device's storage ---

const long long kBlock = 4096, kReserve = 4 << 20;

long long blocks_of(long long size) { return std::max(kBlock, (size + kBlock - 1) / kBlock * kBlock); }

// What the root holds by the simulator's rule: each file, folder and link in 4 KiB blocks, at
// least one, all but dev/, sys/ and proc/.
long long root_holds(const std::string &dir, bool top = true)
{
    long long sum = 0;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == ".." || (top && (n == "dev" || n == "sys" || n == "proc")))
            continue;
        struct stat st;
        if (lstat((dir + "/" + n).c_str(), &st) != 0)
            continue;
        sum += S_ISDIR(st.st_mode) ? kBlock + root_holds(dir + "/" + n, false) : blocks_of(st.st_size);
    }
    closedir(d);
    return sum;
}

// The storage beside the root, made free_bytes larger than what the root holds once mainapp has
// started (its version file, boot marker and heartbeat, a block each, are counted here).
void give_storage(const std::string &root, long long free_bytes)
{
    write_file(root + "/../stand-ins/storage", std::to_string(root_holds(root) + 3 * kBlock + free_bytes) + "\n");
}

// A nearly full storage: a store that needs more room than is left fails as on a full board,
// and leaves the old file; one that fits is stored. Growing there is refused by the reserve.
TEST_F(Upload, FullStorageFailsWithNoSpaceAndKeepsTheOldFile)
{
    const std::vector<unsigned char> old_bytes = bytes(kPayloadLen, 'o');
    start([&](const std::string &root) {
        write_file(root + "/usr/data/old.bin", std::string(old_bytes.begin(), old_bytes.end()));
        give_storage(root, 15 * kBlock);
    });
    // As large as the old file, it adds nothing once stored, but needs its room while both exist.
    upload("/usr/data/old.bin", bytes(kPayloadLen, 'n'));
    EXPECT_TRUE(device_wait_log(d, "errno:28  No space left on device\n", 10000)) << device_stdout(d);
    EXPECT_EQ(read_file(path("usr/data/old.bin")), std::string(old_bytes.begin(), old_bytes.end()));
    DIR *dir = opendir(path("usr/data").c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent *e = readdir(dir))
        EXPECT_NE(std::string(e->d_name).rfind(".upload-", 0), 0u) << "a temporary was left: " << e->d_name;
    closedir(dir);
    upload("/usr/data/old.bin", bytes(1000, 's'));
    EXPECT_TRUE(wait_until([&] { return read_file(path("usr/data/old.bin")) == std::string(1000, 's'); }, 10000));
    refused("/usr/data/new.bin", "would leave less than 4096 KiB free on /usr/data");
    EXPECT_NE(access(path("usr/data/new.bin").c_str(), F_OK), 0);
    ack();
}

// The reserve: uploads that would leave less than 4 MiB of the storage free are refused, as
// many as fit are stored, and what a store adds is counted (a smaller file still fits; a file
// replaced by one as large adds nothing).
TEST_F(Upload, ReserveKeepsRoomForTheDevicesOwnFiles)
{
    start([](const std::string &root) { give_storage(root, kReserve + 250 * 1024); });
    const long long whole = blocks_of(kPayloadLen);
    ASSERT_EQ(whole, 25 * kBlock);
    upload("/usr/data/n0", bytes(kPayloadLen, '0'));
    upload("/usr/data/n1", bytes(kPayloadLen, '1'));
    refused("/usr/data/n2", "would leave less than 4096 KiB free on /usr/data", bytes(kPayloadLen, '2'));
    EXPECT_EQ(read_file(path("usr/data/n0")).size(), size_t(kPayloadLen));
    EXPECT_EQ(read_file(path("usr/data/n1")).size(), size_t(kPayloadLen));
    EXPECT_NE(access(path("usr/data/n2").c_str(), F_OK), 0) << "a refused upload was stored";
    upload("/usr/data/n2", bytes(20000, 's'));
    EXPECT_EQ(read_file(path("usr/data/n2")), std::string(20000, 's'));
    upload("/usr/data/n0", bytes(kPayloadLen, 'r'));
    EXPECT_EQ(read_file(path("usr/data/n0")), std::string(kPayloadLen, 'r'));
    refused("/media/n3", "would leave less than 4096 KiB free on /usr/data", bytes(60000, '3'));
    EXPECT_EQ(count_of(device_stdout(d), "errno:"), 0) << device_stdout(d);
    ack();
}

}  // namespace
