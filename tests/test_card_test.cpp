// The default logo drawn by our own code.
#include <gtest/gtest.h>

#include <string>
#include <turbojpeg.h>
#include <vector>

#include "scratch_dir.h"
#include "test_card.h"

namespace {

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
    EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), N, 0, N, TJPF_RGB, 0), 0);
    tjDestroy(tj);
}

// Which way is up must be plain: the corners differ and the arrow narrows towards the top.
TEST(TestCard, ShowsWhichWayIsUp)
{
    std::vector<unsigned char> rgb(N * N * 3);
    test_card_pixels(rgb.data());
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
    EXPECT_EQ(ScratchDir::get("halvik.jpg"), std::string(jpeg.begin(), jpeg.end()));

    err.clear();
    EXPECT_EQ(write_test_card_jpeg("no/such/folder/halvik.jpg", &err), -1);
    EXPECT_NE(err.find("no/such/folder/halvik.jpg"), std::string::npos) << err;
}

} // namespace
