// The Linux framebuffer layer's arithmetic: which modes it takes and how, the pixel conversion
// of a row, and where the frame lands on screens of other sizes. The modes are filled in as the
// kernel reports them; the ioctls themselves are exercised on the emulated board.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fb_layout.h"

namespace {

// A screen mode cut down to the fields these tests vary; layout_of spreads it over the two kernel
// structures. The tables fill it by position, so the order of the fields matters, and the last
// three have defaults so that most rows can leave them out.
struct Mode {
    unsigned xres, yres, bpp, line_length, smem_len;
    fb_bitfield red, green, blue, transp;
    unsigned visual = FB_VISUAL_TRUECOLOR;
    unsigned type = FB_TYPE_PACKED_PIXELS;
    // Zero stands for "same as xres"; layout_of makes the substitution.
    unsigned xres_virtual = 0;
};

// Each bitfield is offset, length, msb_right, with offsets counted from the low bit of the pixel
// word. R16, G8, B0 therefore lie in little-endian memory as B, G, R, the byte order of the frame
// itself. NONE has length 0, meaning the channel is absent.
const fb_bitfield R16{16, 8, 0}, G8{8, 8, 0}, B0{0, 8, 0}, A24{24, 8, 0}, NONE{0, 0, 0};
const fb_bitfield R0{0, 8, 0}, B16{16, 8, 0};
const fb_bitfield R565{11, 5, 0}, G565{5, 6, 0}, B565{0, 5, 0};

// The stride is given in bytes and separately from the width, so a caller can ask for padded rows
// (1664 for 400 pixels) or rows that are too short (1596). The memory length is exactly stride
// times height.
Mode xrgb(unsigned w, unsigned h, unsigned stride)
{
    return Mode{w, h, 32, stride, stride * h, R16, G8, B0, NONE};
}

Mode rgb565(unsigned w, unsigned h, unsigned stride)
{
    return Mode{w, h, 16, stride, stride * h, R565, G565, B565, NONE};
}

// Returns what fb_layout_for returns: null when the mode is taken, with the layout in l, or else
// the text of the reason for refusing it.
const char *layout_of(const Mode &m, fb_layout *l)
{
    // Value-initialised, so every kernel field that is not set below reads as zero.
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    var.xres = m.xres;
    var.yres = m.yres;
    var.xres_virtual = m.xres_virtual ? m.xres_virtual : m.xres;
    var.yres_virtual = m.yres;
    var.bits_per_pixel = m.bpp;
    var.red = m.red;
    var.green = m.green;
    var.blue = m.blue;
    var.transp = m.transp;
    fix.line_length = m.line_length;
    fix.smem_len = m.smem_len;
    fix.visual = m.visual;
    fix.type = m.type;
    return fb_layout_for(var, fix, l);
}

// Differences in size are halved on each axis separately: a larger screen gets a margin (dst), a
// smaller one cuts the frame (src). For 480 x 272 that is dst_x = (480 - 400) / 2 = 40 and src_y =
// (400 - 272) / 2 = 64, with 400 x 272 pixels shown.
TEST(FbLayout, ModesTakenAndWhereTheFrameLands)
{
    // In the table direct is true just where size, row length and byte order all equal the
    // frame's; padding of 64 bytes a row is enough to make it false. same_bytes depends on the
    // pixel layout alone, so it stays true for padded or larger screens. The row without a line
    // length expects 416 * 4 = 1664, and its zero memory length is accepted.
    struct Case {
        const char *what;
        Mode mode;
        bool direct, same_bytes;
        int bytes_per_pixel;
        size_t stride, map_bytes;
        int src_x, src_y, dst_x, dst_y, width, height;
    } cases[] = {
        {"the panel itself, with alpha", {400, 400, 32, 1600, 640000, R16, G8, B0, A24},
         true, true, 4, 1600, 640000, 0, 0, 0, 0, 400, 400},
        {"the panel itself, unused top byte", xrgb(400, 400, 1600), true, true, 4, 1600, 640000,
         0, 0, 0, 0, 400, 400},
        {"400 x 400 with padded rows", xrgb(400, 400, 1664), false, true, 4, 1664, 1664 * 400,
         0, 0, 0, 0, 400, 400},
        {"400 x 400 in R, G, B byte order", {400, 400, 32, 1600, 640000, R0, G8, B16, NONE},
         false, false, 4, 1600, 640000, 0, 0, 0, 0, 400, 400},
        {"a larger screen: centred", xrgb(1280, 800, 5120), false, true, 4, 5120, 5120 * 800,
         0, 0, 440, 200, 400, 400},
        {"an odd margin rounds down", xrgb(401, 403, 1604), false, true, 4, 1604, 1604 * 403,
         0, 0, 0, 1, 400, 400},
        {"16 bits, wider but lower: centre rows", rgb565(480, 272, 960), false, false, 2, 960,
         960 * 272, 0, 64, 40, 0, 400, 272},
        {"16 bits, smaller: the frame's centre", rgb565(320, 240, 640), false, false, 2, 640,
         640 * 240, 40, 80, 0, 0, 320, 240},
        {"no line length: rows of the virtual width",
         {400, 400, 32, 0, 0, R16, G8, B0, NONE, FB_VISUAL_TRUECOLOR, FB_TYPE_PACKED_PIXELS, 416},
         false, true, 4, 1664, 1664 * 400, 0, 0, 0, 0, 400, 400},
        {"frame memory larger than the screen maps the screen only", {400, 400, 32, 1600, 2 * 640000, R16, G8, B0, NONE},
         true, true, 4, 1600, 640000, 0, 0, 0, 0, 400, 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fb_layout l;
        const char *why = layout_of(c.mode, &l);
        // A failed ASSERT leaves the whole test, so the cases after it do not run; the message is
        // evaluated only on failure, when why is not null.
        ASSERT_EQ(why, nullptr) << why;
        EXPECT_EQ(l.direct, c.direct);
        EXPECT_EQ(l.same_bytes, c.same_bytes);
        EXPECT_EQ(l.bytes_per_pixel, c.bytes_per_pixel);
        EXPECT_EQ(l.stride, c.stride);
        EXPECT_EQ(l.map_bytes, c.map_bytes);
        EXPECT_EQ(std::vector<int>({l.src_x, l.src_y, l.dst_x, l.dst_y, l.width, l.height}),
                  std::vector<int>({c.src_x, c.src_y, c.dst_x, c.dst_y, c.width, c.height}));
    }
}

TEST(FbLayout, ModesRefusedWithTheirReason)
{
    // This mode is also 8 bits deep, so the expected text fixes an order too: the visual is judged
    // before the depth.
    Mode palette = {400, 400, 8, 400, 160000, {0, 8, 0}, {0, 8, 0}, {0, 8, 0}, NONE,
                    FB_VISUAL_PSEUDOCOLOR};
    Mode planes = xrgb(400, 400, 1600);
    planes.type = FB_TYPE_PLANES;
    Mode rgb24 = {400, 400, 24, 1200, 480000, R16, G8, B0, NONE};
    // One pixel short: 400 pixels of 4 bytes need 1600.
    Mode short_rows = xrgb(400, 400, 1596);
    Mode small_memory = xrgb(1280, 800, 5120);
    // One row short of the 800 that are visible.
    small_memory.smem_len = 5120 * 799;
    Mode reversed = xrgb(400, 400, 1600);
    reversed.green.msb_right = 1;
    Mode outside = rgb565(400, 400, 800);
    // Bits 12 to 16, one past the top of a 16-bit pixel.
    outside.red = {12, 5, 0};
    Mode no_blue = xrgb(400, 400, 1600);
    // A missing colour is refused, while a missing alpha, as in xrgb, is accepted.
    no_blue.blue = NONE;
    Mode nothing = xrgb(0, 0, 1600);
    struct Case {
        const char *what;
        Mode mode;
        const char *why;
    } cases[] = {
        {"palette", palette, "not a true-colour framebuffer"},
        {"planes", planes, "not a packed-pixel framebuffer"},
        {"24 bits", rgb24, "only 16 and 32 bits per pixel are supported"},
        {"rows shorter than the screen", short_rows, "rows shorter than the visible area"},
        {"memory short of the last row", small_memory, "frame memory smaller than the visible area"},
        {"bits in reverse", reversed, "colour channels that do not fit the pixel"},
        {"a channel past the pixel", outside, "colour channels that do not fit the pixel"},
        {"a colour missing", no_blue, "colour channels that do not fit the pixel"},
        {"no visible area", nothing, "no visible area"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fb_layout l;
        const char *why = layout_of(c.mode, &l);
        // Has to stop the test here, because building a std::string from a null pointer below is
        // undefined.
        ASSERT_NE(why, nullptr);
        EXPECT_EQ(std::string(why), c.why);
    }
}

// Two pixels, B, G, R, A each, converted; the result read as the screen's native pixel words.
TEST(FbLayout, RowConversionPerPixelLayout)
{
    // Each channel keeps its top bits. For R5 G6 B5 the first pixel gives R 0x56 >> 3 = 0x0a, G
    // 0x34 >> 2 = 0x0d, B 0x12 >> 3 = 0x02, packed as 0x5000 + 0x01a0 + 0x0002 = 0x51a2. The
    // second pixel's alpha 0x7f is just below half, so a single alpha bit comes out 0.
    const unsigned char src[8] = {0x12, 0x34, 0x56, 0xff, 0xff, 0x00, 0x80, 0x7f};
    struct Case {
        const char *what;
        Mode mode;
        uint32_t first, second;
    } cases[] = {
        {"B, G, R, unused", xrgb(400, 400, 1600), 0xff563412, 0x7f8000ff},
        {"R, G, B, unused", {400, 400, 32, 1600, 640000, R0, G8, B16, NONE}, 0x00123456, 0x00ff0080},
        {"R, G, B, A", {400, 400, 32, 1600, 640000, R0, G8, B16, A24}, 0xff123456, 0x7fff0080},
        {"R, G, B, A from the top", {400, 400, 32, 1600, 640000, {24, 8, 0}, {16, 8, 0}, {8, 8, 0}, {0, 8, 0}},
         0x563412ff, 0x8000ff7f},
        {"R5 G6 B5", rgb565(400, 400, 800), 0x51a2, 0x801f},
        {"B5 G6 R5", {400, 400, 16, 800, 320000, {0, 5, 0}, G565, {11, 5, 0}, NONE}, 0x11aa, 0xf810},
        {"R5 G5 B5", {400, 400, 16, 800, 320000, {10, 5, 0}, {5, 5, 0}, B565, NONE}, 0x28c2, 0x401f},
        {"A1 R5 G5 B5", {400, 400, 16, 800, 320000, {10, 5, 0}, {5, 5, 0}, B565, {15, 1, 0}},
         0xa8c2, 0x401f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fb_layout l;
        ASSERT_EQ(layout_of(c.mode, &l), nullptr);
        // Room for two 4-byte pixels at offset 1 with a marker byte on either side; the 0xee fill
        // shows any write before or past the converted pixels.
        unsigned char dst[12];
        memset(dst, 0xee, sizeof dst);
        fb_convert_row(l, src, dst + 1, 2);   // unaligned on purpose
        uint32_t first = 0, second = 0;
        // Copied with memcpy because dst + 1 is not aligned for a 16-bit or 32-bit read.
        if (l.bytes_per_pixel == 2) {
            uint16_t a, b;
            memcpy(&a, dst + 1, 2);
            memcpy(&b, dst + 3, 2);
            first = a;
            second = b;
        } else {
            memcpy(&first, dst + 1, 4);
            memcpy(&second, dst + 5, 4);
        }
        EXPECT_EQ(first, c.first) << std::hex << first;
        EXPECT_EQ(second, c.second) << std::hex << second;
        EXPECT_EQ(dst[0], 0xee);
        // The first byte after two pixels: dst[5] at 16 bits, dst[9] at 32.
        EXPECT_EQ(dst[1 + 2 * l.bytes_per_pixel], 0xee);
    }
}

// A frame whose pixels tell where they come from: B, G = column, R, A = row (low, high bytes).
std::vector<unsigned char> numbered_frame()
{
    // Column and row each need two bytes since they run to 399: column 399 is stored as 0x8f,
    // 0x01. Every pixel is thus different, and only pixel (0, 0) is all zero like the border.
    std::vector<unsigned char> f(FB_FRAME_BYTES);
    for (int y = 0; y < FB_FRAME_HEIGHT; y++)
        for (int x = 0; x < FB_FRAME_WIDTH; x++) {
            unsigned char *p = &f[size_t(y) * FB_FRAME_ROW_BYTES + 4 * x];
            p[0] = uint8_t(x);
            p[1] = uint8_t(x >> 8);
            p[2] = uint8_t(y);
            p[3] = uint8_t(y >> 8);
        }
    return f;
}

// After clearing the border and presenting, every visible pixel is black or the frame pixel
// the layout puts there, and the bytes past each visible row are left alone.
TEST(FbLayout, PresentedFrameAndBorderCoverTheScreenExactly)
{
    // All the modes here use the frame's own byte order, so screen pixels can be compared with
    // frame pixels byte for byte.
    struct Case {
        const char *what;
        Mode mode;
    } cases[] = {
        {"larger screen, padded rows", xrgb(1280, 800, 5376)},
        {"smaller screen", xrgb(320, 240, 1280)},
        {"wide and low", xrgb(640, 300, 2560)},
        {"the panel itself", xrgb(400, 400, 1600)},
    };
    const std::vector<unsigned char> frame = numbered_frame();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fb_layout l;
        ASSERT_EQ(layout_of(c.mode, &l), nullptr);
        // Filled with a value no correct pixel can have: black is zero, and a frame pixel's second
        // byte is 0 or 1. A visible pixel that nobody wrote is therefore caught.
        std::vector<unsigned char> screen(l.map_bytes, 0xaa);
        fb_clear_border(l, screen.data());
        fb_present_frame(l, frame.data(), screen.data());
        int wrong = 0;
        // Stops taking new rows after five failures, so that a wrong layout does not flood the
        // log.
        for (int y = 0; y < int(c.mode.yres) && wrong < 5; y++) {
            for (int x = 0; x < int(c.mode.xres); x++) {
                const unsigned char *p = &screen[size_t(y) * l.stride + 4 * x];
                // Maps a screen pixel back to the frame: on 320 x 240, screen (0, 0) is frame (40,
                // 80). In the border the result can lie outside the frame, so it is used only when
                // shown is true.
                int fx = x - l.dst_x + l.src_x, fy = y - l.dst_y + l.src_y;
                bool shown = x >= l.dst_x && x < l.dst_x + l.width && y >= l.dst_y &&
                             y < l.dst_y + l.height;
                unsigned char want[4] = {0, 0, 0, 0};
                if (shown)
                    memcpy(want, &frame[size_t(fy) * FB_FRAME_ROW_BYTES + 4 * fx], 4);
                if (memcmp(p, want, 4) != 0) {
                    ADD_FAILURE() << "screen pixel (" << x << ", " << y << ")";
                    wrong++;
                    break;
                }
            }
            // The larger screen has 5376 - 5120 = 256 such bytes a row; in the other modes the
            // rows have no padding and this loop does nothing.
            for (size_t b = size_t(c.mode.xres) * 4; b < l.stride; b++)
                if (screen[size_t(y) * l.stride + b] != 0xaa) {
                    ADD_FAILURE() << "padding of row " << y << " written";
                    wrong++;
                    break;
                }
        }
        // The frame's corners where the layout says, for a reader of the figures.
        if (l.width == FB_FRAME_WIDTH && l.height == FB_FRAME_HEIGHT) {
            const unsigned char *last = &screen[size_t(l.dst_y + 399) * l.stride + 4 * (l.dst_x + 399)];
            EXPECT_EQ(last[0] | last[1] << 8, 399);
            EXPECT_EQ(last[2] | last[3] << 8, 399);
        }
    }
}

// The frame is larger than the screen both ways, so it covers every pixel and no border has to be
// cleared first.
TEST(FbLayout, SixteenBitScreenShowsTheFrameCentre)
{
    fb_layout l;
    ASSERT_EQ(layout_of(rgb565(320, 240, 640), &l), nullptr);
    std::vector<unsigned char> frame(FB_FRAME_BYTES, 0);
    // One white pixel at the frame's centre-most shown corner, frame (40, 80).
    memset(&frame[80 * FB_FRAME_ROW_BYTES + 40 * 4], 0xff, 4);
    // Neither white nor black, so a pixel left unwritten fails both comparisons.
    std::vector<unsigned char> screen(l.map_bytes, 0x55);
    fb_present_frame(l, frame.data(), screen.data());
    uint16_t first, next;
    memcpy(&first, &screen[0], 2);
    memcpy(&next, &screen[2], 2);
    EXPECT_EQ(first, 0xffff);
    EXPECT_EQ(next, 0x0000);
    uint16_t last;
    // The last pixel of the screen, bytes 153598 and 153599 of 153600; it shows frame (359, 319),
    // which is black.
    memcpy(&last, &screen[239 * 640 + 319 * 2], 2);
    EXPECT_EQ(last, 0x0000);
}

} // namespace
