// Screenshots of a device root's framebuffer, read back with libpng.
#include <gtest/gtest.h>

#include <png.h>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "pictures/screenshot.h"

namespace {

const int N = 400;

// Reads an RGB PNG; empty when it cannot.
std::vector<unsigned char> read_png(const std::string &path, int *w, int *h)
{
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    std::vector<unsigned char> rgb;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0)
        return rgb;
    image.format = PNG_FORMAT_RGB;
    *w = int(image.width);
    *h = int(image.height);
    rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) == 0)
        rgb.clear();
    return rgb;
}

// A framebuffer whose first pixel is (R 255, G 128, B 0), whose last is (R 0, G 0, B 128), and
// everything else grey 128; bytes B G R A.
std::string framebuffer()
{
    std::string fb(N * N * 4, char(128));
    const unsigned char first[4] = {0, 128, 255, 255};
    const unsigned char last[4] = {128, 0, 0, 255};
    fb.replace(0, 4, reinterpret_cast<const char *>(first), 4);
    fb.replace(fb.size() - 4, 4, reinterpret_cast<const char *>(last), 4);
    return fb;
}

TEST(Screenshot, AppliesTheBacklightLevelAsLight)
{
    struct Case {
        const char *attribute;   // nullptr: no attribute file
        int v255, v128;          // what 255 and 128 become
    };
    // Half the light is 188 for a full value, not 128: the level scales light, not sRGB values.
    const Case cases[] = {
        {nullptr, 255, 128}, {"", 255, 128},   {"100", 255, 128}, {"150", 255, 128},
        {"junk", 255, 128},  {"0", 0, 0},      {"50", 188, 92},   {"20\n", 124, 59},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attribute == nullptr ? "no attribute" : std::string("\"") + c.attribute + "\"");
        ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        ScratchDir::put("root/dev/fb0", framebuffer());
        if (c.attribute != nullptr)
            ScratchDir::put("root/sys/class/backlight/backlight_pwm0/brightness", c.attribute);
        std::string err;
        ASSERT_EQ(framebuffer_screenshot("root", "shot.png", &err), 0) << err;
        int w = 0, h = 0;
        std::vector<unsigned char> rgb = read_png("shot.png", &w, &h);
        ASSERT_EQ(w, N);
        ASSERT_EQ(h, N);
        ASSERT_EQ(rgb.size(), size_t(N * N * 3));
        EXPECT_EQ(rgb[0], c.v255);
        EXPECT_EQ(rgb[1], c.v128);
        EXPECT_EQ(rgb[2], 0);
        EXPECT_EQ(rgb[3], c.v128);
        EXPECT_EQ(rgb[rgb.size() - 3], 0);
        EXPECT_EQ(rgb[rgb.size() - 1], c.v128);
    }
}

TEST(Screenshot, FailsWithoutAFullFrame)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string err;
    EXPECT_EQ(framebuffer_screenshot("root", "shot.png", &err), -1);
    EXPECT_NE(err.find("dev/fb0"), std::string::npos) << err;

    ScratchDir::put("root/dev/fb0", std::string(1000, '\0'));
    err.clear();
    EXPECT_EQ(framebuffer_screenshot("root", "shot.png", &err), -1);
    EXPECT_NE(err.find("1000 bytes"), std::string::npos) << err;

    ScratchDir::put("root/dev/fb0", framebuffer());
    err.clear();
    EXPECT_EQ(framebuffer_screenshot("root", "no/such/folder/shot.png", &err), -1);
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(ScratchDir::exists("shot.png"));
}

} // namespace
