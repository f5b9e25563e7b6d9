// Identity, backlight, the USB connection watcher and the fan controller link, over the real
// serial lines of a device root.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "device.h"
#include "jpeg_util.h"
#include "pty_pair.h"

namespace {

using namespace std::chrono_literals;

const char *const kBacklight = "/sys/class/backlight/backlight_pwm0/brightness";
const char *const kUdcState = "/sys/class/udc/13500000.otg/state";

class Peripherals : public ::testing::Test {
protected:
    void TearDown() override { device_stop(&d, HasFailure()); }
    void start(const std::function<void(const std::string &)> &prepare = {})
    {
        std::string err;
        ASSERT_TRUE(device_start(&d, prepare, &err)) << err;
        ASSERT_TRUE(device_wait_log(d, "init_fan_tty done!\n", 10000)) << device_stdout(d);
    }
    Reply ok(int code, const std::vector<unsigned char> &args = {}, const std::vector<unsigned char> &payload = {})
    {
        Reply r;
        EXPECT_TRUE(device_command(&d, code, &r, args, payload)) << "no reply to " << code;
        EXPECT_EQ(r.code, code);
        EXPECT_EQ(r.status, 200);
        return r;
    }
    std::string backlight() const { return read_file(d.root + kBacklight); }
    // Waits until the backlight attribute reads want.
    bool wait_backlight(const std::string &want, std::chrono::milliseconds limit)
    {
        return wait_until([&] { return backlight() == want; }, static_cast<int>(limit.count()));
    }
    void fan_byte(unsigned char b) { ASSERT_EQ(fd_write_all(d.dr.fan_master, &b, 1, 1000), 1u); }
    std::pair<int, int> fan_state()
    {
        Reply r = ok(kCmdFanState);
        return {r.results.size() > 1 ? r.results[0] : -1, r.results.size() > 1 ? r.results[1] : -1};
    }
    // Asks the device until it publishes group and position (the fan link is read on its own
    // thread); says what it last answered when it never does.
    bool wait_fan_state(int group, int position)
    {
        std::pair<int, int> last;
        if (wait_until([&] { return (last = fan_state()) == std::make_pair(group, position); }, 15000))
            return true;
        ADD_FAILURE() << "fan state " << last.first << " " << last.second << ", not " << group << " " << position;
        return false;
    }
    Device d;
};

std::string solid_jpeg(unsigned char r, unsigned char g, unsigned char b)
{
    std::vector<unsigned char> rgb(400 * 400 * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = r;
        rgb[i + 1] = g;
        rgb[i + 2] = b;
    }
    return as_string(jpeg_of_rgb(rgb, 400, 400));
}

// The colour of the framebuffer's middle pixel, as B, G, R.
std::vector<int> middle_pixel(const Device &d)
{
    std::string fb = read_file(d.root + "/dev/fb0");
    size_t at = (200 * 400 + 200) * 4;
    if (fb.size() < at + 4)
        return {};
    return {static_cast<unsigned char>(fb[at]), static_cast<unsigned char>(fb[at + 1]),
            static_cast<unsigned char>(fb[at + 2])};
}

bool near(const std::vector<int> &px, int b, int g, int r)
{
    return px.size() == 3 && std::abs(px[0] - b) < 8 && std::abs(px[1] - g) < 8 && std::abs(px[2] - r) < 8;
}

TEST_F(Peripherals, VersionQueryAnswersTheIdentityString)
{
    start([](const std::string &root) { write_file(root + "/etc/init.d/dev", "07"); });
    Reply r = ok(kCmdVersion);
    EXPECT_EQ(std::string(r.results.begin(), r.results.begin() + 18), "tavo_2024091003_07");
    EXPECT_EQ(r.results[18], 0);
    EXPECT_EQ(read_file(d.root + "/usr/data/version"), std::string("1.2\0", 4));
}

TEST_F(Peripherals, NoUsableCodeGetsTheUpdateCopy)
{
    start([](const std::string &root) { write_file(root + "/etc/init.d/dev", "00"); });
    EXPECT_EQ(read_file(d.root + "/usr/data/update.app"), read_file(d.root + "/usr/data/mainapp"));
    Reply r = ok(kCmdVersion);
    EXPECT_EQ(reply_text(r), "tavo_2024091003_00");
}

TEST_F(Peripherals, VersionFileIsWrittenOverAnOlderOne)
{
    start([](const std::string &root) { write_file(root + "/usr/data/version", "1.10"); });
    EXPECT_EQ(read_file(d.root + "/usr/data/version"), std::string("1.2\0", 4));
}

TEST_F(Peripherals, VersionFileKeepsWhatLiesBeyondItsFourthByte)
{
    start([](const std::string &root) { write_file(root + "/usr/data/version", "1.100"); });
    EXPECT_EQ(read_file(d.root + "/usr/data/version"), std::string("1.2\0" "0", 5));
}

TEST_F(Peripherals, BacklightCommandClampsAndRemembers)
{
    start();
    ASSERT_TRUE(wait_backlight("60", 15s)) << backlight();
    ok(kCmdBrightness, byte_arg(150));
    EXPECT_EQ(backlight(), "100");
    ok(kCmdBrightness, byte_arg(7));
    EXPECT_EQ(backlight(), "7");
    EXPECT_TRUE(device_wait_log(d, "set_brightness 7\n7 1\n", 10000)) << device_stdout(d);
}

TEST_F(Peripherals, BacklightFollowsTheUsbConnection)
{
    start();
    // Lit with the remembered level about a second after start-up.
    ASSERT_TRUE(wait_backlight("60", 15s)) << backlight();

    // Dark after ten observations without the host, not before.
    write_file(d.root + kUdcState, "not attached\n");
    auto t1 = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_backlight("0", 30s)) << backlight();
    EXPECT_GE(std::chrono::steady_clock::now() - t1, 8s);

    // Lit again at once when the host is back: at its next observation, well before the ten
    // that darkening takes.
    write_file(d.root + kUdcState, "configured\n");
    EXPECT_TRUE(wait_backlight("60", 6s)) << backlight();

    // After the video test the watcher leaves the backlight alone.
    ok(kCmdVideoTest);
    write_file(d.root + kUdcState, "suspended\n");
    std::this_thread::sleep_for(12s);
    EXPECT_EQ(backlight(), "60");
}

TEST_F(Peripherals, FanBytesArePublishedAndGroup15ShowsTheTestPictureOnce)
{
    std::string test_pic = solid_jpeg(250, 10, 10);
    start([&](const std::string &root) { write_file(root + "/media/test.jpg", test_pic); });
    EXPECT_EQ(fan_state(), std::make_pair(0, 0));
    fan_byte(0x3A);
    EXPECT_TRUE(wait_fan_state(3, 10));

    fan_byte(0xF2);
    EXPECT_TRUE(wait_until([&] { return near(middle_pixel(d), 10, 10, 250); }, 15000)) << "the test picture was not shown";
    EXPECT_EQ(fan_state(), std::make_pair(15, 2));

    // A picture from the host, then another group-15 byte: the test picture stays away.
    std::string green = solid_jpeg(10, 250, 10);
    ok(kCmdShowImage, image_args(static_cast<int32_t>(green.size())),
       std::vector<unsigned char>(green.begin(), green.end()));
    fan_byte(0xF5);
    EXPECT_TRUE(wait_fan_state(15, 5));
    // The byte is in; the test picture, had it come, would follow at once.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(near(middle_pixel(d), 10, 250, 10));
}

TEST_F(Peripherals, SilentFanLineIsReopenedAndKeepsItsNumbers)
{
    start();
    fan_byte(0x3A);
    ASSERT_TRUE(wait_fan_state(3, 10));
    // Both lines fall silent: each logs its time-out and comes back.
    ASSERT_TRUE(device_wait_log(d, "init_fan_tty done!\n", 25000, 2)) << device_stdout(d);
    ASSERT_TRUE(device_wait_log(d, "init_tty done!\n", 25000, 2)) << device_stdout(d);
    EXPECT_GE(count_of(device_stderr(d), "time over!\n"), 2);
    EXPECT_EQ(fan_state(), std::make_pair(3, 10));
    fan_byte(0x41);
    EXPECT_TRUE(wait_fan_state(4, 1));
}

TEST_F(Peripherals, StartUpLogIsInOrder)
{
    start();
    ASSERT_TRUE(wait_backlight("60", 15s));
    std::string out = device_stdout(d);
    const std::vector<std::string> in_order = {
        "main start!\n", "dev version:1  info:tavo_2024091003_01 \n", "open_fb 400 400 \n",
        "set  frameTime: 16 ms \n", "init_tty done!\n",
    };
    size_t at = 0;
    for (const std::string &l : in_order) {
        size_t p = out.find(l, at);
        ASSERT_NE(p, std::string::npos) << "missing or out of order: " << l << "in:\n" << out;
        at = p + l.size();
    }
    // The fan link comes up on its own thread, after the display and before the link loop's
    // first frame; the watcher's first write a second later.
    EXPECT_GT(out.find("init_fan_tty done!\n"), out.find("set  frameTime: 16 ms \n"));
    EXPECT_GT(out.find("set_brightness 60\n60 2\n"), out.find("init_fan_tty done!\n"));
    EXPECT_EQ(device_stderr(d), "");
}

}  // namespace
