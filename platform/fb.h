// The board's framebuffer operations, as the display code relies on them.
//
// The board links the vendor's display libraries; the host and emulated builds link our
// stand-in (platform/standin/fb_standin.cpp), which maps a 640000-byte file as frame memory.
#pragma once

#include <stdint.h>

// The framebuffer description that fb_open fills: a record of 32-bit words, of which the display
// code reads the width (first word), the height (second) and the address of the mapped frame
// memory (eighth). The address word is pointer-sized: on the 32-bit board it is the vendor's
// 32-bit word at the same place; on a 64-bit host it widens so that a real mapping fits.
// The tail keeps room for the words the vendor's library fills past the eighth.
struct fb_info {
    uint32_t width;
    uint32_t height;
    uint32_t unread[5];
    uintptr_t addr;
    uint32_t tail[56];
};

#ifdef __cplusplus
extern "C" {
#endif

// Opens the framebuffer device at path and fills *info. Returns a handle >= 0, or a negative
// value on failure (info is then undefined). The handle and the mapping live until fb_close.
int fb_open(const char *path, struct fb_info *info);
// Turns the panel's scan-out on. Returns >= 0 on success, negative on failure.
int fb_enable(int fd);
// Shows the frame memory on the panel, starting at line offset (0: the only frame).
int fb_pan_display(int fd, struct fb_info *info, int offset);
// Releases the handle and the frame memory mapping that fb_open made.
int fb_close(int fd, struct fb_info *info);

#ifdef __cplusplus
}
#endif
