// A JPEG made for the screen, taken as it stands without libvips: only where preparing the
// picture would give the file itself.
#include <gtest/gtest.h>

#include <random>

#include "jpeg_util.h"
#include "picture_files.h"
#include "device/link.h"
#include "pictures/picture.h"
#include "pictures/screen_jpeg.h"
#include "scratch_dir.h"

namespace {

std::vector<unsigned char> bands(int w, int h)
{
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++)
                rgb[(size_t(y) * w + x) * 3 + c] = static_cast<unsigned char>((x * (c + 1) + y) & 0xff);
    return rgb;
}

// jpeg with a segment of marker m and payload put right after its start marker.
std::string with_segment(std::string jpeg, unsigned char m, const std::string &payload)
{
    size_t len = payload.size() + 2;
    std::string seg = {'\xff', static_cast<char>(m), static_cast<char>(len >> 8), static_cast<char>(len & 0xff)};
    return jpeg.insert(2, seg + payload);
}

// An EXIF block in big-endian TIFF order whose first IFD holds one entry: tag, a SHORT of value.
std::string exif(unsigned tag, unsigned value)
{
    std::string t = std::string("Exif\0\0MM\0\x2a\0\0\0\x08", 14);
    t += std::string("\0\x01", 2);  // one entry
    t += {static_cast<char>(tag >> 8), static_cast<char>(tag & 0xff), '\0', '\x03', '\0', '\0', '\0', '\x01',
          static_cast<char>(value >> 8), static_cast<char>(value & 0xff), '\0', '\0'};
    return t + std::string(4, '\0');  // no next IFD
}

TEST(ScreenJpeg, TakenAsItStandsOnlyWherePreparingGivesTheFileItself)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string square = as_string(jpeg_of_rgb(bands(kScreenSide, kScreenSide), kScreenSide, kScreenSide, 90));
    std::mt19937 rng(7);
    std::vector<unsigned char> noise(size_t(kScreenSide) * kScreenSide * 3);
    for (unsigned char &b : noise)
        b = static_cast<unsigned char>(rng());
    const struct {
        const char *file;
        std::string data;
        bool as_it_stands;
    } cases[] = {
        {"square.jpg", square, true},
        {"upright.jpg", with_segment(square, 0xe1, exif(0x0112, 1)), true},
        {"turned.jpg", with_segment(square, 0xe1, exif(0x0112, 6)), false},
        // Without the tag in its first IFD, where the orientation is read from is left to libvips.
        {"other-tag.jpg", with_segment(square, 0xe1, exif(0x010f, 1)), false},
        {"twice.jpg", with_segment(with_segment(square, 0xe1, exif(0x0112, 1)), 0xe1, exif(0x0112, 1)), false},
        {"vips-turned.jpg", picture_file(bands(kScreenSide, kScreenSide), kScreenSide, kScreenSide, "jpg", 3), false},
        // A colour profile is the imaging module's to apply.
        {"profile.jpg", with_segment(square, 0xe2, std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(64, 'p')),
         false},
        {"cut-segment.jpg", square.substr(0, 2) + "\xff\xe1\xff\xff" + square.substr(2), false},
        {"small.jpg", as_string(jpeg_of_rgb(bands(200, 200), 200, 200, 90)), false},
        {"huge.jpg", as_string(jpeg_of_rgb(noise, kScreenSide, kScreenSide, 100)), false},
        {"square.png", picture_file(bands(kScreenSide, kScreenSide), kScreenSide, kScreenSide, "png"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_FALSE(c.data.empty());
        ScratchDir::put(c.file, c.data);
        ScreenPicture fast;
        EXPECT_EQ(screen_jpeg_as_it_stands(c.file, &fast), c.as_it_stands);
        if (!c.as_it_stands)
            continue;
        ScreenPicture p;
        std::string err;
        ASSERT_TRUE(prepare_picture(c.file, PictureOptions(), &p, &err)) << err;
        EXPECT_EQ(fast.jpeg, p.jpeg);
        EXPECT_EQ(as_string(fast.jpeg), c.data);
        EXPECT_EQ(fast.note, p.note);
        EXPECT_EQ(fast.quality, p.quality);
        EXPECT_EQ(fast.format, p.format);
        EXPECT_EQ(fast.width, p.width);
        EXPECT_EQ(fast.height, p.height);
        EXPECT_EQ(fast.source, p.source);
    }
    ScreenPicture p;
    EXPECT_FALSE(screen_jpeg_as_it_stands("missing.jpg", &p));
    EXPECT_FALSE(screen_jpeg_as_it_stands(".", &p));
}

}  // namespace
