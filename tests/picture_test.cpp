// Pictures prepared on the host for the 400 x 400 screen and the 101888-byte payload block.
#include <gtest/gtest.h>

#include <random>
#include <turbojpeg.h>

#include "jpeg_util.h"
#include "link.h"
#include "picture.h"
#include "screenshot.h"
#include "scratch_dir.h"

namespace {

// The same seed gives the same bytes on each run, since the standard fixes the output of mt19937.
// Noise barely compresses, so the tests use it where a JPEG has to come out large.
std::vector<unsigned char> noise_rgb(int w, int h, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    for (unsigned char &b : rgb)
        b = static_cast<unsigned char>(rng());
    return rgb;
}

std::vector<unsigned char> flat_rgb(int w, int h, unsigned char r, unsigned char g, unsigned char b)
{
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = r;
        rgb[i + 1] = g;
        rgb[i + 2] = b;
    }
    return rgb;
}

std::string jpeg_file(const std::vector<unsigned char> &rgb, int w, int h, int quality)
{
    return as_string(jpeg_of_rgb(rgb, w, h, quality));
}

// The error text is dropped here, so a caller sees just true or false.
bool write_png(const std::string &path, const std::vector<unsigned char> &rgb, int w, int h)
{
    std::string err;
    return write_png_rgb(path, rgb.data(), w, h, &err) == 0;
}

// Width and height of a JPEG, or 0 x 0 when it is not one.
std::pair<int, int> jpeg_size(const std::vector<unsigned char> &jpeg)
{
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    // Zeroing both sides makes a failed parse compare unequal to the screen size. The header alone
    // is read, so damage in the scan data would not show here.
    if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs) != 0)
        w = h = 0;
    tjDestroy(tj);
    return {w, h};
}

TEST(Picture, ScaleAveragesTheAreaUnderEachPixel)
{
    // 4 x 2 to 2 x 1: each destination pixel is the mean of a 2 x 2 block.
    std::vector<unsigned char> src = {
        0, 10, 200, 4, 20, 200, 100, 0, 0, 101, 1, 255,  //
        8, 30, 200, 12, 40, 200, 102, 2, 0, 103, 3, 255,
    };
    // First pixel: red (0+4+8+12)/4 = 6, green (10+20+30+40)/4 = 25. Second: red 406/4 = 101.5 and
    // blue 510/4 = 127.5 must become 102 and 128, so halves round up.
    EXPECT_EQ(scale_rgb(src, 4, 2, 2, 1), (std::vector<unsigned char>{6, 25, 200, 102, 2, 128}));

    // 3 x 1 to 2 x 1: the middle pixel is split half and half (weights 1 and 0.5).
    std::vector<unsigned char> row = {0, 0, 0, 90, 150, 30, 255, 255, 255};
    // Each destination pixel covers 1.5 source pixels. Left red is (0 + 90*0.5)/1.5 = 30, right
    // red is (90*0.5 + 255)/1.5 = 200.
    EXPECT_EQ(scale_rgb(row, 3, 1, 2, 1), (std::vector<unsigned char>{30, 50, 10, 200, 220, 180}));

    // Enlarging repeats; the same size is the identity.
    EXPECT_EQ(scale_rgb({7, 8, 9}, 1, 1, 2, 2), (std::vector<unsigned char>{7, 8, 9, 7, 8, 9, 7, 8, 9, 7, 8, 9}));
    std::vector<unsigned char> n = noise_rgb(5, 3, 1);
    EXPECT_EQ(scale_rgb(n, 5, 3, 5, 3), n);
}

TEST(Picture, EncodingLowersTheQualityUntilThePictureFits)
{
    std::vector<unsigned char> jpeg;
    std::string err;
    // The return value is the quality used: a flat picture fits without being lowered from 90.
    EXPECT_EQ(encode_fitting_jpeg(flat_rgb(kScreenSide, kScreenSide, 10, 120, 240), kPayloadLen, &jpeg, &err), 90);
    EXPECT_EQ(jpeg_size(jpeg), std::make_pair(kScreenSide, kScreenSide));

    std::vector<unsigned char> noise = noise_rgb(kScreenSide, kScreenSide, 2);
    int q = encode_fitting_jpeg(noise, kPayloadLen, &jpeg, &err);
    EXPECT_GT(q, 0) << err;
    EXPECT_LT(q, 90);
    EXPECT_LE(jpeg.size(), size_t(kPayloadLen));
    EXPECT_EQ(jpeg_size(jpeg), std::make_pair(kScreenSide, kScreenSide));


    // Three marker bytes show whether the failing call below touches its output.
    jpeg = {1, 2, 3};
    err.clear();
    // 160000 pixels of noise cannot fit in 600 bytes, so the search has to run down to its lowest
    // quality and give up.
    EXPECT_EQ(encode_fitting_jpeg(noise, 600, &jpeg, &err), -1);
    EXPECT_EQ(jpeg, (std::vector<unsigned char>{1, 2, 3})) << "a failed encoding changed the output";
    EXPECT_EQ(err, "the picture does not fit in 600 bytes even at quality 10");
}

// square.jpg meets every condition and must come back byte for byte. The other three each miss
// one: wide.jpg the size, huge.jpg the byte limit, square.png the format.
TEST(Picture, ScreenPicturesAreSentAsTheyStandOnlyWhenTheyFitTheScreenAndTheBlock)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string square = jpeg_file(flat_rgb(kScreenSide, kScreenSide, 200, 30, 30), kScreenSide, kScreenSide, 90);
    ScratchDir::put("square.jpg", square);
    // Red, grey and blue bands across a wide picture.
    std::vector<unsigned char> bands = flat_rgb(800, 200, 128, 128, 128);
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 800; x++) {
            // Rows are packed without padding: x = 200, y = 1 starts at byte (800 + 200) * 3 =
            // 3000.
            unsigned char *p = &bands[(size_t(y) * 800 + x) * 3];
            if (x < 200)
                p[0] = 240, p[1] = p[2] = 10;
            else if (x >= 600)
                p[0] = p[1] = 10, p[2] = 240;
        }
    ScratchDir::put("wide.jpg", jpeg_file(bands, 800, 200, 90));
    // A 400 x 400 JPEG too large for the block.
    std::string huge = jpeg_file(noise_rgb(kScreenSide, kScreenSide, 3), kScreenSide, kScreenSide, 100);
    // If this file fitted the block it would be sent as it stands, and the loop below would no
    // longer cover the byte limit.
    ASSERT_GT(huge.size(), size_t(kPayloadLen));
    ScratchDir::put("huge.jpg", huge);
    ASSERT_TRUE(write_png("square.png", flat_rgb(kScreenSide, kScreenSide, 1, 2, 3), kScreenSide, kScreenSide));

    std::vector<unsigned char> jpeg;
    std::string note, err;
    ASSERT_TRUE(picture_for_screen("square.jpg", &jpeg, &note, &err)) << err;
    EXPECT_EQ(std::string(jpeg.begin(), jpeg.end()), square);
    EXPECT_EQ(note, "sent as it stands");

    for (const char *name : {"wide.jpg", "huge.jpg", "square.png"}) {
        SCOPED_TRACE(name);
        // Cleared so that the previous file's picture cannot satisfy the checks.
        jpeg.clear();
        ASSERT_TRUE(picture_for_screen(name, &jpeg, &note, &err)) << err;
        // Position 0 means the note starts with this text; the quality after it depends on the
        // picture and is left open.
        EXPECT_EQ(note.find("scaled to 400x400, JPEG quality "), 0u) << note;
        EXPECT_EQ(jpeg_size(jpeg), std::make_pair(kScreenSide, kScreenSide));
        EXPECT_LE(jpeg.size(), size_t(kPayloadLen));
    }

    // The wide picture is squeezed whole, not cropped: red on the left, blue on the right.
    ASSERT_TRUE(picture_for_screen("wide.jpg", &jpeg, &note, &err));
    std::vector<unsigned char> rgb(size_t(kScreenSide) * kScreenSide * 3);
    tjhandle tj = tjInitDecompress();
    // Pitch 0 means tightly packed rows, which matches the buffer of 400 * 400 * 3 bytes.
    ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), kScreenSide, 0, kScreenSide, TJPF_RGB, 0), 0);
    tjDestroy(tj);
    // The first and last rows would show bars if the picture had been letterboxed. A centred
    // square crop would take columns 300 to 499, all grey. The bounds are loose because JPEG is
    // lossy.
    for (int y : {0, kScreenSide - 1}) {
        const unsigned char *left = &rgb[size_t(y) * kScreenSide * 3];
        const unsigned char *right = left + (kScreenSide - 1) * 3;
        EXPECT_GT(left[0], 200);
        EXPECT_LT(left[2], 50);
        EXPECT_LT(right[0], 50);
        EXPECT_GT(right[2], 200);
    }

    ScratchDir::put("text.jpg", "not a picture at all");
    for (const char *name : {"missing.jpg", "text.jpg"}) {
        SCOPED_TRACE(name);
        err.clear();
        EXPECT_FALSE(picture_for_screen(name, &jpeg, &note, &err));
        // The message must begin with the file's name, both for a file that is absent and for one
        // that is not a picture.
        EXPECT_EQ(err.find(std::string(name) + ": "), 0u) << err;
    }
}

}  // namespace
