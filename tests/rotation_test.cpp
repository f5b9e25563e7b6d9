// The turned copies against their per-pixel definition, on buffers of every alignment.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "disp.h"
#include "rotation_reference.h"

namespace {

const int N = FRAME_WIDTH;
const int ROW = FRAME_ROW_BYTES;
using rotation_reference::source_of;

void reference(int code, const unsigned char *s, unsigned char *d)
{
    rotation_reference::rotate(code, s, d);
}

// Every pixel different and nothing symmetric: the first three bytes number the pixel.
void fill_picture(unsigned char *p)
{
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++) {
            int n = i * N + j;
            unsigned char *px = p + i * ROW + 4 * j;
            px[0] = static_cast<unsigned char>(n);
            px[1] = static_cast<unsigned char>(n >> 8);
            px[2] = static_cast<unsigned char>(n >> 16);
            px[3] = static_cast<unsigned char>(i * 7 + j * 13);
        }
}

// The first pixel where two pictures differ, as "(row, column)", or "" when none does.
std::string first_difference(const unsigned char *a, const unsigned char *b)
{
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++)
            if (memcmp(a + i * ROW + 4 * j, b + i * ROW + 4 * j, 4) != 0)
                return "(" + std::to_string(i) + ", " + std::to_string(j) + ")";
    return "";
}

const int GUARD = 64;

// Two pictures in one block at chosen distances from a 64-byte boundary, with guard bytes
// around the destination.
struct Buffers {
    std::vector<unsigned char> block;
    unsigned char *src;
    unsigned char *dst;

    Buffers(int src_offset, int dst_offset) : block(2 * FRAME_BYTES + 6 * GUARD, 0xEE)
    {
        uintptr_t base = reinterpret_cast<uintptr_t>(block.data());
        unsigned char *aligned = block.data() + (GUARD - base % GUARD) % GUARD;
        src = aligned + GUARD + src_offset;
        dst = aligned + FRAME_BYTES + 3 * GUARD + dst_offset;
    }

    bool guards_intact() const
    {
        for (int k = 1; k <= GUARD; k++)
            if (dst[-k] != 0xEE || dst[FRAME_BYTES - 1 + k] != 0xEE)
                return false;
        return true;
    }
};

TEST(RotateCopy, MatchesTheDefinitionForEveryCodeAndAlignment)
{
    const int codes[] = {0, 1, 2, 3, 4, 5, 255, 256, -1};
    // (source offset, destination offset) from a 64-byte boundary: aligned, every pixel phase of
    // the destination's first band (the copy for 4-byte aligned buffers), then one or both
    // buffers off a 4-byte boundary, by 2 and odd (the copy that assumes nothing).
    const int offsets[][2] = {{0, 0},  {0, 4},  {0, 8},  {0, 12}, {0, 16}, {0, 36}, {0, 60},
                              {4, 0},  {16, 48}, {8, 20}, {1, 0},  {0, 1},  {3, 7},  {2, 0},
                              {0, 2},  {2, 6}};
    std::vector<unsigned char> want(FRAME_BYTES);
    for (const auto &off : offsets) {
        Buffers b(off[0], off[1]);
        fill_picture(b.src);
        for (int code : codes) {
            SCOPED_TRACE("code " + std::to_string(code) + ", source offset " +
                         std::to_string(off[0]) + ", destination offset " + std::to_string(off[1]));
            reference(code, b.src, want.data());
            memset(b.dst, 0, FRAME_BYTES);
            rotate_copy(code, b.src, b.dst);
            EXPECT_EQ(first_difference(want.data(), b.dst), "");
            EXPECT_TRUE(b.guards_intact());
        }
    }
}

// Where the source's top left pixel lands, as the display's owner describes it.
TEST(RotateCopy, TopLeftPixelLandsInTheNamedCorner)
{
    struct Case {
        int code, row, col;
    };
    const Case cases[] = {{1, 0, N - 1}, {2, N - 1, N - 1}, {3, N - 1, 0},
                          {0, 0, 0},     {4, 0, 0},         {255, 0, 0}};
    std::vector<unsigned char> src(FRAME_BYTES, 0), dst(FRAME_BYTES);
    const unsigned char marker[4] = {0x11, 0x22, 0x33, 0x44};
    memcpy(src.data(), marker, 4);
    for (const Case &c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        std::fill(dst.begin(), dst.end(), 0);
        rotate_copy(c.code, src.data(), dst.data());
        int found = 0;
        for (int k = 0; k < FRAME_BYTES; k += 4)
            if (memcmp(dst.data() + k, marker, 4) == 0) {
                EXPECT_EQ(k / ROW, c.row);
                EXPECT_EQ(k % ROW / 4, c.col);
                found++;
            }
        EXPECT_EQ(found, 1);
    }
}

TEST(RotateCopy, QuarterTurnMakesTheTopRowTheRightColumn)
{
    std::vector<unsigned char> src(FRAME_BYTES), dst(FRAME_BYTES);
    fill_picture(src.data());
    rotate_copy(1, src.data(), dst.data());
    for (int k = 0; k < N; k++)
        ASSERT_EQ(memcmp(dst.data() + k * ROW + 4 * (N - 1), src.data() + 4 * k, 4), 0) << "row " << k;
}

} // namespace
