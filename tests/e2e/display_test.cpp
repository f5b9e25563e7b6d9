// Pictures over the link: what reaches the framebuffer, in every rotation, and what a bad
// picture does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "device.h"
#include "jpeg_util.h"
#include "rotation_reference.h"

namespace {

constexpr int W = 400, H = 400, FB_BYTES = W * H * 4;

// A picture with no symmetry: every pixel's colour tells where it came from.
std::vector<unsigned char> card_rgb(int seed)
{
    std::vector<unsigned char> rgb(W * H * 3);
    for (int i = 0; i < H; i++)
        for (int j = 0; j < W; j++) {
            unsigned char *p = &rgb[(i * W + j) * 3];
            p[0] = static_cast<unsigned char>(i * 255 / (H - 1));
            p[1] = static_cast<unsigned char>(j * 255 / (W - 1));
            p[2] = static_cast<unsigned char>((i < 100 && j < 60) ? 255 : (seed * 40) & 0xff);
        }
    return rgb;
}

// The rotation as defined pixel by pixel.
std::vector<unsigned char> rotate_reference(const std::vector<unsigned char> &s, int code)
{
    std::vector<unsigned char> d(FB_BYTES);
    rotation_reference::rotate(code, s.data(), d.data());
    return d;
}

std::vector<unsigned char> framebuffer(const Device &d)
{
    std::string fb = read_file(d.root + "/dev/fb0");
    return std::vector<unsigned char>(fb.begin(), fb.end());
}

class Display : public ::testing::Test {
protected:
    void TearDown() override { device_stop(&d, HasFailure()); }
    void start(const std::function<void(const std::string &)> &prepare = {})
    {
        std::string err;
        ASSERT_TRUE(device_start(&d, prepare, &err)) << err;
    }
    void ok(int code, const std::vector<unsigned char> &args = {}, const std::vector<unsigned char> &payload = {})
    {
        Reply r;
        ASSERT_TRUE(device_command(&d, code, &r, args, payload)) << "no reply to " << code;
        EXPECT_EQ(r.code, code);
        EXPECT_EQ(r.status, 200);
    }
    Device d;
};

TEST_F(Display, EveryRotationCodeDrawsTheDefinedPicture)
{
    start();
    std::vector<unsigned char> jpeg = jpeg_of_rgb(card_rgb(1), W, H);
    ASSERT_FALSE(jpeg.empty());
    ASSERT_LE(jpeg.size(), size_t(kPayloadLen));
    std::vector<unsigned char> upright = bgra_of_jpeg(jpeg.data(), jpeg.size());
    for (int code : {1, 2, 3, 0, 4, 255}) {
        SCOPED_TRACE(code);
        ok(kCmdRotation, byte_arg(code));
        ok(kCmdShowImage, image_args(static_cast<int32_t>(jpeg.size())), jpeg);
        std::vector<unsigned char> fb = framebuffer(d);
        ASSERT_EQ(fb.size(), size_t(FB_BYTES));
        EXPECT_TRUE(fb == rotate_reference(upright, code));
    }
}

TEST_F(Display, ImageLengthLimitsWhatIsDecoded)
{
    start();
    // A picture followed, inside the block, by the start of another: only S bytes count.
    std::vector<unsigned char> first = jpeg_of_rgb(card_rgb(2), W, H);
    std::vector<unsigned char> second = jpeg_of_rgb(card_rgb(5), W, H);
    ASSERT_LT(first.size(), 20000u);
    std::vector<unsigned char> payload = first;
    payload.resize(20000, 0);
    payload.insert(payload.end(), second.begin(), second.end());
    ok(kCmdShowImage, image_args(20000), payload);
    EXPECT_TRUE(framebuffer(d) == bgra_of_jpeg(payload.data(), 20000));

    // Cut short of its end, the same picture is refused.
    ok(kCmdShowImage, image_args(static_cast<int32_t>(first.size() / 2)), first);
    EXPECT_TRUE(device_wait_log(d, "jpeg decoder acquire failed.\n", 10000));
}

TEST_F(Display, CorruptPictureIsAcknowledgedAndTheNextOneShown)
{
    start();
    std::vector<unsigned char> junk(5000, 0x42);
    ok(kCmdShowImage, image_args(5000), junk);
    EXPECT_TRUE(device_wait_log(d, "jpeg decoder acquire failed.\n", 10000));
    EXPECT_EQ(count_of(device_stderr(d), "jpeg decoder acquire failed.\n"), 1);

    std::vector<unsigned char> jpeg = jpeg_of_rgb(card_rgb(3), W, H);
    ok(kCmdShowImage, image_args(static_cast<int32_t>(jpeg.size())), jpeg);
    EXPECT_TRUE(framebuffer(d) == bgra_of_jpeg(jpeg.data(), jpeg.size()));
    EXPECT_TRUE(device_running(&d));
}

// A payload block cut short: past the cut the buffer still holds an earlier transfer, which is
// not the picture the host sent. Nothing is drawn, and the command is answered as always.
TEST_F(Display, CutPictureBlockDrawsNothing)
{
    start();
    std::vector<unsigned char> jpeg = jpeg_of_rgb(card_rgb(6), W, H);
    const int32_t size = static_cast<int32_t>(jpeg.size());
    ok(kCmdShowImage, image_args(size), jpeg);
    std::vector<unsigned char> shown = framebuffer(d);
    // Turned, a picture drawn from the buffer would differ from what is on the screen.
    ok(kCmdRotation, byte_arg(1));
    std::vector<unsigned char> part = make_frame(d.link, kCmdShowImage, 77, image_args(size));
    part.insert(part.end(), jpeg.begin(), jpeg.begin() + 1000);
    device_write(&d, part);
    Reply r;
    ASSERT_TRUE(device_reply(&d, &r, 10000)) << "a cut picture was not answered";
    EXPECT_EQ(r.code, kCmdShowImage);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.tag, 77u);
    EXPECT_TRUE(device_wait_log(d, "image not shown: payload block incomplete\n", 10000)) << device_stderr(d);
    EXPECT_TRUE(framebuffer(d) == shown) << "the cut block was drawn";

    ok(kCmdShowImage, image_args(size), jpeg);
    EXPECT_TRUE(framebuffer(d) == rotate_reference(bgra_of_jpeg(jpeg), 1));
}

// The picture is decoded and shown while the rest of its block still arrives, but the reply
// waits for the whole block: a host that sends the next frame after the reply never has it
// read as padding.
TEST_F(Display, PictureIsShownBeforeItsBlockEndsAndAnsweredAfter)
{
    start();
    std::vector<unsigned char> jpeg = jpeg_of_rgb(card_rgb(8), W, H);
    const int32_t size = static_cast<int32_t>(jpeg.size());
    std::vector<unsigned char> head = make_frame(d.link, kCmdShowImage, 91, image_args(size));
    head.insert(head.end(), jpeg.begin(), jpeg.end());
    head.resize(head.size() + 20000, 0);
    ASSERT_TRUE(device_write(&d, head));

    const std::vector<unsigned char> want = bgra_of_jpeg(jpeg);
    EXPECT_TRUE(wait_until([&] { return framebuffer(d) == want; }, 15000))
        << "the picture waited for the end of its block";
    EXPECT_TRUE(device_quiet(&d, 300)) << "answered before the block ended";

    std::vector<unsigned char> rest(size_t(kPayloadLen) - size_t(size) - 20000, 0);
    ASSERT_TRUE(device_write(&d, rest));
    Reply r;
    ASSERT_TRUE(device_reply(&d, &r, 10000)) << "no reply once the block was whole";
    EXPECT_EQ(r.code, kCmdShowImage);
    EXPECT_EQ(r.tag, 91u);
    ok(kCmdAck);
}

// The picture's own bytes arrived whole and only the padding after them was cut: the picture
// is what the host sent, so it is shown, and the command answered once the link falls silent.
TEST_F(Display, CutPaddingAfterAWholePictureStillShowsIt)
{
    start();
    std::vector<unsigned char> jpeg = jpeg_of_rgb(card_rgb(9), W, H);
    const int32_t size = static_cast<int32_t>(jpeg.size());
    std::vector<unsigned char> part = make_frame(d.link, kCmdShowImage, 92, image_args(size));
    part.insert(part.end(), jpeg.begin(), jpeg.end());
    part.resize(part.size() + 5000, 0);
    ASSERT_TRUE(device_write(&d, part));
    Reply r;
    ASSERT_TRUE(device_reply(&d, &r, 10000)) << "a cut padding was not answered";
    EXPECT_EQ(r.tag, 92u);
    EXPECT_TRUE(framebuffer(d) == bgra_of_jpeg(jpeg));
    EXPECT_EQ(count_of(device_stderr(d), "image not shown"), 0) << device_stderr(d);
    ok(kCmdAck);
}

// The resident memory of process pid in kB, from /proc; -1 when unknown.
long resident_kb(pid_t pid)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
}

// 16000 x 500 pixels of flat grey: a stream of some 95 KB, scaled from a decode of 14000 x 438
// pixels. Baseline, so that the library itself needs no whole-picture buffer (a progressive
// stream's, freed at once, would stay in a sanitizer's quarantine and blur the figure).
std::vector<unsigned char> flat_wide_jpeg()
{
    const int w = 16000, h = 500;
    std::vector<unsigned char> grey(size_t(w) * h, 0x80);
    tjhandle tj = tjInitCompress();
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    std::vector<unsigned char> out;
    if (tjCompress2(tj, grey.data(), w, 0, h, TJPF_GRAY, &buf, &size, TJSAMP_GRAY, 75, 0) == 0)
        out.assign(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

// A small stream of a very wide picture makes the decoder scale from tens of megabytes; once
// it is shown, the application's memory is back where it was.
TEST_F(Display, WidePictureLeavesMemoryAsItWas)
{
    start();
    std::vector<unsigned char> jpeg = jpeg_of_rgb(card_rgb(7), W, H);
    ok(kCmdShowImage, image_args(static_cast<int32_t>(jpeg.size())), jpeg);
    const long before = resident_kb(d.pid);
    ASSERT_GT(before, 0);

    std::vector<unsigned char> wide = flat_wide_jpeg();
    ASSERT_FALSE(wide.empty());
    ASSERT_LE(wide.size(), size_t(kPayloadLen));
    ok(kCmdShowImage, image_args(static_cast<int32_t>(wide.size())), wide);
    std::vector<unsigned char> fb = framebuffer(d);
    ASSERT_EQ(fb.size(), size_t(FB_BYTES));
    int off = 0;
    for (size_t k = 0; k < fb.size(); k++)
        off += (k % 4 == 3) ? fb[k] != 255 : abs(fb[k] - 0x80) > 2;
    EXPECT_EQ(off, 0) << "the wide picture was not shown";
    const long after = resident_kb(d.pid);
    std::cout << "resident memory " << before << " kB before the wide picture, " << after << " kB after\n";
    EXPECT_LT(after - before, 16 * 1024);
}

TEST_F(Display, FrameRateIsLogged)
{
    start();
    ok(kCmdFrameRate, byte_arg(30));
    ok(kCmdFrameRate, byte_arg(7));
    ok(kCmdFrameRate, byte_arg(0));
    EXPECT_TRUE(device_wait_log(d, "set  frameTime: 33 ms \n", 10000));
    EXPECT_TRUE(device_wait_log(d, "set  frameTime: 142 ms \n", 10000));
    EXPECT_TRUE(device_wait_log(d, "set  frameTime: 0 ms \n", 10000));
    ok(kCmdAck);
}

TEST_F(Display, BootLogoIsTheUserLogoWhenThereIsOne)
{
    std::vector<unsigned char> user = jpeg_of_rgb(card_rgb(4), W, H);
    start([&](const std::string &root) {
        write_file(root + "/usr/data/boot.jpg", std::string(user.begin(), user.end()));
    });
    EXPECT_TRUE(framebuffer(d) == bgra_of_jpeg(user.data(), user.size()));
}

TEST_F(Display, BootLogoIsTheDefaultWithoutAUserLogo)
{
    start();
    std::string logo = read_file(d.root + "/media/halvik.jpg");
    ASSERT_FALSE(logo.empty());
    std::vector<unsigned char> jpeg(logo.begin(), logo.end());
    EXPECT_TRUE(framebuffer(d) == bgra_of_jpeg(jpeg.data(), jpeg.size()));
}

// A user logo that does not decode would leave the screen blank at every start: the default
// logo is shown in its place, with one line saying so, and the host's pictures still show.
TEST_F(Display, BootLogoIsTheDefaultWhenTheUserLogoDoesNotDecode)
{
    start([](const std::string &root) { write_file(root + "/usr/data/boot.jpg", "not a picture"); });
    ASSERT_TRUE(device_wait_log(d, "user logo does not decode, showing the default logo\n", 10000));
    std::string logo = read_file(d.root + "/media/halvik.jpg");
    ASSERT_FALSE(logo.empty());
    std::vector<unsigned char> jpeg(logo.begin(), logo.end());
    EXPECT_TRUE(framebuffer(d) == bgra_of_jpeg(jpeg.data(), jpeg.size()));
    EXPECT_EQ(count_of(device_stderr(d), "user logo does not decode"), 1);

    std::vector<unsigned char> picture = jpeg_of_rgb(card_rgb(5), W, H);
    ok(kCmdShowImage, image_args(static_cast<int32_t>(picture.size())), picture);
    EXPECT_TRUE(framebuffer(d) == bgra_of_jpeg(picture.data(), picture.size()));
}

TEST_F(Display, StartUpOrder)
{
    start();
    std::string out = device_stdout(d);
    std::vector<std::string> lines = {"main start!\n", "open_fb 400 400 \n", "set  frameTime: 16 ms \n",
                                      "init_tty done!\n"};
    size_t at = 0;
    for (const std::string &l : lines) {
        size_t p = out.find(l, at);
        EXPECT_NE(p, std::string::npos) << "missing or out of order: " << l << "in:\n" << out;
        if (p != std::string::npos)
            at = p + l.size();
    }
}

TEST(DisplayStart, MissingFramebufferEndsTheProcessWith255)
{
    Device d;
    std::string err;
    // A folder where the framebuffer file should be: it cannot be opened.
    EXPECT_FALSE(device_start(&d, [](const std::string &root) { mkdir((root + "/dev/fb0").c_str(), 0755); }, &err));
    int status = 0;
    wait_until([&] { return !device_running(&d, &status); }, 15000);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_TRUE(device_wait_log(d, "can`t open /dev/fb0.\n", 10000)) << device_stderr(d);
    device_stop(&d);
}

}  // namespace
