/*
 * Fits the fixed 400 x 400 frame to whatever screen mode the kernel reports. fb_layout_for checks
 * the mode once and reduces it to shifts, sizes and a centred rectangle. The drawing functions
 * then take every offset and count from that layout without checking again, so they need one that
 * it accepted and screen memory of at least map_bytes. Nothing is kept between calls:
 * fb_present_frame walks the rows, and fb_convert_row picks the cheapest conversion for each.
 */
#include "fb_layout.h"

#include <cstring>

namespace {

// A length above 8 would make the 8 - length shifts in Packer negative. Only a channel that may be
// absent passes with length 0, and its offset is then not looked at.
bool channel_fits(const fb_bitfield &f, unsigned bits, bool may_be_absent)
{
    if (f.msb_right != 0 || f.length > 8 || (f.length == 0 && !may_be_absent))
        return false;
    return f.length == 0 || f.offset + f.length <= bits;
}

fb_channel channel(const fb_bitfield &f)
{
    return fb_channel{int(f.offset), int(f.length)};
}

// The bit offset at which a byte at address `index` of a 4-byte word lands in its value.
constexpr int byte_shift(int index)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return 8 * (3 - index);
#else
    // Byte 2 lands at bit 16 here, but at bit 8 on a big-endian machine.
    return 8 * index;
#endif
}

bool is_byte(const fb_channel &c, int index)
{
    return c.length == 8 && c.offset == byte_shift(index);
}

// Centres a frame of `frame` pixels on a screen of `screen` pixels along one axis.
void place(int frame, int screen, int *src, int *dst, int *count)
{
    // Frame 400 on screen 480 gives dst 40 and count 400; on screen 240 it gives src 80 and count
    // 240. An odd difference rounds down, so the spare pixel falls on the right or bottom.
    if (screen >= frame) {
        *src = 0;
        *dst = (screen - frame) / 2;
        *count = frame;
    } else {
        *src = (frame - screen) / 2;
        *dst = 0;
        *count = screen;
    }
}

} // namespace

const char *fb_layout_for(const fb_var_screeninfo &var, const fb_fix_screeninfo &fix,
                          fb_layout *layout)
{
    if (fix.type != FB_TYPE_PACKED_PIXELS)
        return "not a packed-pixel framebuffer";
    if (fix.visual != FB_VISUAL_TRUECOLOR)
        return "not a true-colour framebuffer";
    if (var.bits_per_pixel != 16 && var.bits_per_pixel != 32)
        return "only 16 and 32 bits per pixel are supported";
    if (!channel_fits(var.red, var.bits_per_pixel, false) ||
        !channel_fits(var.green, var.bits_per_pixel, false) ||
        !channel_fits(var.blue, var.bits_per_pixel, false) ||
        !channel_fits(var.transp, var.bits_per_pixel, true))
        return "colour channels that do not fit the pixel";
    // The upper bound also keeps the later conversions of both sizes to int in range.
    if (var.xres == 0 || var.yres == 0 || var.xres > 65536 || var.yres > 65536)
        return "no visible area";

    // Built in a local, so a mode refused further down leaves the caller's *layout untouched.
    fb_layout l{};
    l.bytes_per_pixel = int(var.bits_per_pixel / 8);
    size_t row = size_t(var.xres) * l.bytes_per_pixel;
    // A driver that leaves the line length out has rows as wide as the virtual screen.
    l.stride = fix.line_length != 0 ? fix.line_length
                                    : size_t(var.xres_virtual > var.xres ? var.xres_virtual : var.xres) *
                                          l.bytes_per_pixel;
    // With a shorter stride, the end of each row would be overwritten by the start of the next.
    if (l.stride < row)
        return "rows shorter than the visible area";
    // Counts the visible rows only, from the start of the memory, not those of a taller virtual
    // screen.
    l.map_bytes = l.stride * var.yres;
    // A reported length of 0 counts as unknown and skips this check.
    if (fix.smem_len != 0 && fix.smem_len < l.map_bytes)
        return "frame memory smaller than the visible area";

    l.red = channel(var.red);
    l.green = channel(var.green);
    l.blue = channel(var.blue);
    l.alpha = channel(var.transp);
    l.same_bytes = l.bytes_per_pixel == 4 && is_byte(l.blue, 0) && is_byte(l.green, 1) &&
                   is_byte(l.red, 2) && (l.alpha.length == 0 || is_byte(l.alpha, 3));
    // The stride must match too: an application drawing in place steps by 1600 bytes and would not
    // skip row padding.
    l.direct = l.same_bytes && var.xres == unsigned(FB_FRAME_WIDTH) &&
               var.yres == unsigned(FB_FRAME_HEIGHT) && l.stride == size_t(FB_FRAME_ROW_BYTES);
    place(FB_FRAME_WIDTH, int(var.xres), &l.src_x, &l.dst_x, &l.width);
    place(FB_FRAME_HEIGHT, int(var.yres), &l.src_y, &l.dst_y, &l.height);
    l.screen_width = int(var.xres);
    l.screen_height = int(var.yres);
    *layout = l;
    return nullptr;
}

namespace {

// One pixel value from B, G, R, A bytes. A channel of length 0 shifts its byte out entirely.
struct Packer {
    // Each channel has a right shift that drops its low bits and a left shift to its place. Red of
    // length 5 at offset 11 gives rd 3 and ro 11, so 200 becomes 25, then 51200.
    int bd, bo, gd, go, rd, ro, ad, ao;
    explicit Packer(const fb_layout &l)
        : bd(8 - l.blue.length), bo(l.blue.offset), gd(8 - l.green.length), go(l.green.offset),
          rd(8 - l.red.length), ro(l.red.offset), ad(8 - l.alpha.length), ao(l.alpha.offset)
    {
    }
    uint32_t operator()(const unsigned char *p) const
    {
        // The bytes are widened to unsigned first, because 255 shifted by 24 would overflow an
        // int.
        return (uint32_t(p[0]) >> bd) << bo | (uint32_t(p[1]) >> gd) << go |
               (uint32_t(p[2]) >> rd) << ro | (uint32_t(p[3]) >> ad) << ao;
    }
};

bool is_rgb565(const fb_layout &l)
{
    return l.red.offset == 11 && l.red.length == 5 && l.green.offset == 5 && l.green.length == 6 &&
           l.blue.offset == 0 && l.blue.length == 5 && l.alpha.length == 0;
}

// R, G, B, then A or unused, in memory order.
bool is_rgbx(const fb_layout &l)
{
    return is_byte(l.red, 0) && is_byte(l.green, 1) && is_byte(l.blue, 2) &&
           (l.alpha.length == 0 || is_byte(l.alpha, 3));
}

} // namespace

void fb_convert_row(const fb_layout &layout, const unsigned char *__restrict src,
                    unsigned char *__restrict dst, int pixels)
{
    if (layout.same_bytes) {
        memcpy(dst, src, size_t(pixels) * 4);
        return;
    }
    // The two most common other layouts, with constant shifts the compiler can widen.
    if (layout.bytes_per_pixel == 2 && is_rgb565(layout)) {
        for (int x = 0; x < pixels; x++, src += 4, dst += 2) {
            // B 64, G 128, R 255 gives 0xf800 | 0x0400 | 0x0008 = 0xfc08.
            uint16_t v = uint16_t((src[2] & 0xf8) << 8 | (src[1] & 0xfc) << 3 | src[0] >> 3);
            // memcpy because dst may be unaligned.
            memcpy(dst, &v, 2);
        }
        return;
    }
    if (layout.bytes_per_pixel == 4 && is_rgbx(layout)) {
        // Bytes 0 and 2 of each pixel change places; 1 stays, and 3 unless unused.
        const uint32_t keep = 0xffu << byte_shift(1) | (layout.alpha.length != 0 ? 0xffu << byte_shift(3) : 0);
        const int gap = byte_shift(2) - byte_shift(0);   // negative on a big-endian machine
        for (int x = 0; x < pixels; x++, src += 4, dst += 4) {
            uint32_t p;
            memcpy(&p, src, 4);
            uint32_t low = p & 0xffu << byte_shift(0), high = p & 0xffu << byte_shift(2);
            // Shifting by a negative count is undefined, so the sign of gap picks the direction.
            // On a little-endian machine bytes 1, 2, 3, 4 load as 0x04030201, keep leaves
            // 0x04000200, and the swapped pair makes 0x04010203, stored as 3, 2, 1, 4.
            uint32_t v = (p & keep) | (gap > 0 ? low << gap | high >> gap : low >> -gap | high << -gap);
            memcpy(dst, &v, 4);
        }
        return;
    }
    const Packer pack(layout);
    if (layout.bytes_per_pixel == 2) {
        for (int x = 0; x < pixels; x++, src += 4, dst += 2) {
            uint16_t v = uint16_t(pack(src));
            memcpy(dst, &v, 2);
        }
    } else {
        for (int x = 0; x < pixels; x++, src += 4, dst += 4) {
            uint32_t v = pack(src);
            memcpy(dst, &v, 4);
        }
    }
}

void fb_present_frame(const fb_layout &layout, const unsigned char *frame, unsigned char *screen)
{
    // A 240 x 240 screen has src_x and src_y 80, so copying starts at byte 80 * 1600 + 80 * 4 =
    // 128320 of the frame.
    const unsigned char *src = frame + size_t(layout.src_y) * FB_FRAME_ROW_BYTES + size_t(layout.src_x) * 4;
    unsigned char *dst = screen + size_t(layout.dst_y) * layout.stride +
                         size_t(layout.dst_x) * layout.bytes_per_pixel;
    for (int y = 0; y < layout.height; y++, src += FB_FRAME_ROW_BYTES, dst += layout.stride)
        fb_convert_row(layout, src, dst, layout.width);
}

void fb_clear_border(const fb_layout &layout, unsigned char *screen)
{
    // Only bytes outside the shown rectangle are written, so a picture already there survives;
    // padding past the visible width is left alone.
    size_t bpp = size_t(layout.bytes_per_pixel);
    size_t row = size_t(layout.screen_width) * bpp;
    size_t left = size_t(layout.dst_x) * bpp;
    size_t shown = size_t(layout.width) * bpp;
    for (int y = 0; y < layout.screen_height; y++) {
        unsigned char *line = screen + size_t(y) * layout.stride;
        if (y < layout.dst_y || y >= layout.dst_y + layout.height) {
            memset(line, 0, row);
        } else {
            memset(line, 0, left);
            // For 480 pixels of 4 bytes, left is 160, shown 1600 and row 1920, which leaves 160
            // bytes here. On a screen no wider than the frame both side strips are empty.
            memset(line + left + shown, 0, row - left - shown);
        }
    }
}
