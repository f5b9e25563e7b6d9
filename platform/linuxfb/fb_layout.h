// How the application's fixed frame memory (400 x 400 pixels of B, G, R, A bytes, rows of 1600
// bytes) is put on a Linux framebuffer of another mode: the arithmetic of the mode and the pixel
// conversion of a row, kept apart from the device so that they can be tested without one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/fb.h>

// The frame memory that the application draws into, whatever the screen.
constexpr int FB_FRAME_WIDTH = 400;
constexpr int FB_FRAME_HEIGHT = 400;
constexpr int FB_FRAME_ROW_BYTES = FB_FRAME_WIDTH * 4;
constexpr int FB_FRAME_BYTES = FB_FRAME_ROW_BYTES * FB_FRAME_HEIGHT;

// How one colour channel of 8 bits goes into a pixel value: its top `length` bits, moved up
// by `offset`. A length of 0 leaves the channel out.
struct fb_channel {
    int offset;
    int length;
};

struct fb_layout {
    // The frame memory is the screen's own memory (a 400 x 400 screen of 4-byte B, G, R, A or
    // B, G, R, X pixels with 1600-byte rows); otherwise the application draws into a shadow
    // frame that fb_present_frame copies onto the screen.
    bool direct;
    int bytes_per_pixel;          // 2 or 4
    // The screen's pixels have the frame's byte order (B, G, R, then A or unused): a row is
    // copied as it stands.
    bool same_bytes;
    fb_channel red, green, blue, alpha;
    size_t stride;                // bytes per screen row
    size_t map_bytes;             // bytes of screen memory to map
    // The part of the frame that is shown and where: frame pixels (src_x, src_y) onwards,
    // width x height of them, land at screen pixel (dst_x, dst_y). A screen larger than the
    // frame shows it centred, a smaller one shows the frame's centre.
    int src_x, src_y, dst_x, dst_y, width, height;
    int screen_width, screen_height;   // the visible area, in pixels
};

// Works out the layout for the mode the kernel reports. Returns null and fills *layout, or a
// short reason why the mode cannot be used (a text of static storage).
const char *fb_layout_for(const fb_var_screeninfo &var, const fb_fix_screeninfo &fix,
                          fb_layout *layout);

// Converts `pixels` B, G, R, A pixels at src into the screen's pixel layout at dst.
// The buffers do not overlap; neither needs any alignment.
void fb_convert_row(const fb_layout &layout, const unsigned char *src, unsigned char *dst,
                    int pixels);

// Copies the shown part of the frame memory onto the screen memory (the top-left pixel of the
// mode's visible area at screen), converting each row.
void fb_present_frame(const fb_layout &layout, const unsigned char *frame, unsigned char *screen);

// Clears the visible area around the shown frame to black, so that whatever the screen showed
// before (a console, a boot splash) does not stay beside the pictures.
void fb_clear_border(const fb_layout &layout, unsigned char *screen);
