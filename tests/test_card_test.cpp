// The default logo drawn by our own code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <turbojpeg.h>
#include <vector>

#include "scratch_dir.h"
#include "test_card.h"

namespace {

// Checks the drawn logo as raw pixels, as a JPEG in memory and as a file, and then checks that the
// test picture differs from it. The logo's colours are compared exactly because they come straight
// from test_card_pixels, while the test picture is decoded from its JPEG file and judged by
// thresholds. Picture buffers are N rows of N pixels, three bytes each, with no padding. Tests
// that write files first enter a ScratchDir, so their relative names land in a folder that is
// removed afterwards.
const int N = 400;

TEST(TestCard, IsASmallJpegOfTheScreenSize)
{
    std::vector<unsigned char> jpeg;
    std::string err;
    ASSERT_EQ(test_card_jpeg(&jpeg, &err), 0) << err;
    EXPECT_LT(jpeg.size(), 101888u / 2);

    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    ASSERT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &subsamp, &colorspace), 0);
    EXPECT_EQ(w, N);
    EXPECT_EQ(h, N);
    std::vector<unsigned char> rgb(N * N * 3);
    // The 0 after the width is the pitch: rows are packed at N * 3 = 1200 bytes, which is what the
    // size of rgb allows for.
    EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), N, 0, N, TJPF_RGB, 0), 0);
    tjDestroy(tj);
}

// Which way is up must be plain: the corners differ and the arrow narrows towards the top.
TEST(TestCard, ShowsWhichWayIsUp)
{
    std::vector<unsigned char> rgb(N * N * 3);
    test_card_pixels(rgb.data());
    // Returns the three channels as ints, so a failed comparison prints numbers. For example,
    // px(5, 395) reads from byte (5 * 400 + 395) * 3 = 7185.
    auto px = [&](int row, int col) {
        const unsigned char *p = &rgb[(row * N + col) * 3];
        return std::vector<int>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(px(5, 5), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(px(5, N - 5), (std::vector<int>{0, 255, 0}));
    EXPECT_EQ(px(N - 5, 5), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ(px(N - 5, N - 5), (std::vector<int>{255, 255, 255}));

    auto white_in_row = [&](int row) {
        int n = 0;
        for (int col = 0; col < N; col++)
            n += px(row, col) == std::vector<int>{255, 255, 255};
        return n;
    };
    EXPECT_GT(white_in_row(70), 0);
    // Row 160 must have more white than row 70 above it and row 220 below it, and row 30 must have
    // none.
    EXPECT_LT(white_in_row(70), white_in_row(160));
    EXPECT_LT(white_in_row(220), white_in_row(160));
    EXPECT_EQ(white_in_row(30), 0);
}

TEST(TestCard, WritesTheJpegToAFile)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::vector<unsigned char> jpeg;
    std::string err;
    ASSERT_EQ(test_card_jpeg(&jpeg, &err), 0) << err;
    ASSERT_EQ(write_test_card_jpeg("halvik.jpg", &err), 0) << err;
    // The file must match the earlier in-memory JPEG byte for byte, so drawing and encoding have
    // to give the same result on both calls.
    EXPECT_EQ(ScratchDir::get("halvik.jpg"), std::string(jpeg.begin(), jpeg.end()));

    // Emptied so that the path looked for below can only come from the failing call.
    err.clear();
    EXPECT_EQ(write_test_card_jpeg("no/such/folder/halvik.jpg", &err), -1);
    EXPECT_NE(err.find("no/such/folder/halvik.jpg"), std::string::npos) << err;
}

// The fan controller's test picture must not pass for the boot logo on a screen: most of it
// differs a lot, and none of the logo's corner markers is there.
TEST(TestCard, TheTestPictureIsPlainlyNotTheLogo)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string err;
    ASSERT_EQ(write_test_picture_jpeg("test.jpg", &err), 0) << err;
    std::string jpeg = ScratchDir::get("test.jpg");
    std::vector<unsigned char> shown(N * N * 3), card(N * N * 3);
    tjhandle tj = tjInitDecompress();
    ASSERT_EQ(tjDecompress2(tj, reinterpret_cast<const unsigned char *>(jpeg.data()), jpeg.size(), shown.data(), N, 0,
                            N, TJPF_RGB, 0),
              0);
    tjDestroy(tj);
    test_card_pixels(card.data());
    long far = 0;
    for (size_t i = 0; i < shown.size(); i += 3) {
        int d = 0;
        for (int c = 0; c < 3; c++)
            d += std::abs(int(shown[i + c]) - int(card[i + c]));
        // d adds up three channels and runs from 0 to 765; a pixel counts from 151 upwards.
        far += d > 150;
    }
    // More than 80000 of the 160000 pixels have to be far off.
    EXPECT_GT(far, long(N) * N / 2) << "pixels far from the logo's";
    // The first element names the pair type, which the bare braces after it need for the list's
    // type to be deduced.
    for (auto [row, col] : {std::pair{5, 5}, {5, N - 5}, {N - 5, 5}, {N - 5, N - 5}}) {
        const unsigned char *a = &shown[(row * N + col) * 3], *b = &card[(row * N + col) * 3];
        EXPECT_GT(std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]), 100) << row << "," << col;
    }
}

} // namespace
