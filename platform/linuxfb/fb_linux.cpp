// The framebuffer operations over the Linux framebuffer device.
//
// The application draws a fixed 400 x 400 frame of B, G, R, A pixels and reads the size back
// from fb_info, so fb_info always reports that frame. When the screen is exactly such a frame
// (400 x 400, 32 bits in B, G, R order, 1600-byte rows) the application draws straight into the
// screen's memory. Any other mode gets a shadow frame that fb_pan_display converts onto the
// screen, centred (fb_layout.h); a centred picture is what a person expects on a larger panel,
// and on a smaller or round one the centre is the part worth keeping.
//
// A kernel console on the framebuffer would draw its text and cursor over the pictures, and
// redraw the whole screen when it scrolls: fb_enable puts the current virtual terminal in
// graphics mode, where the console leaves the screen alone. It stays so after fb_close, since
// the display code releases and reopens the framebuffer after a bad picture, and the console
// would flash up in between.
//
// The display code serialises every call, so the handle table needs no lock.
#include "fb.h"
#include "fb_layout.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct Screen {
    int fd = -1;
    fb_layout layout{};
    fb_var_screeninfo var{};
    bool can_pan = false;
    unsigned char *memory = nullptr;   // the screen's memory, layout.map_bytes mapped
    unsigned char *shadow = nullptr;   // the frame the application draws into, unless direct
};

Screen screens[4];   // open framebuffers, by handle

// The current virtual terminal, where the kernel has them.
const char *const CONSOLE_PATH = "/dev/tty0";

Screen *find(int fd)
{
    for (Screen &s : screens)
        if (fd >= 0 && s.fd == fd)
            return &s;
    return nullptr;
}

void complain(const char *path, const char *why)
{
    fprintf(stderr, "linuxfb: %s: %s\n", path, why);
}

} // namespace

int fb_open(const char *path, struct fb_info *info)
{
    Screen *s = nullptr;
    for (Screen &slot : screens)
        if (slot.fd < 0 && s == nullptr)
            s = &slot;
    if (s == nullptr) {
        complain(path, "too many framebuffers open");
        return -1;
    }

    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        complain(path, strerror(errno));
        return -1;
    }
    fb_fix_screeninfo fix{};
    fb_var_screeninfo var{};
    if (ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0 || ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0) {
        complain(path, "not a framebuffer device");
        close(fd);
        return -1;
    }
    fb_layout layout;
    if (const char *why = fb_layout_for(var, fix, &layout)) {
        fprintf(stderr, "linuxfb: %s: %ux%u, %u bits per pixel: %s\n", path, var.xres, var.yres,
                var.bits_per_pixel, why);
        close(fd);
        return -1;
    }
    void *memory = mmap(nullptr, layout.map_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        complain(path, strerror(errno));
        close(fd);
        return -1;
    }
    unsigned char *shadow = nullptr;
    if (!layout.direct) {
        shadow = static_cast<unsigned char *>(calloc(1, FB_FRAME_BYTES));
        if (shadow == nullptr) {
            complain(path, "no memory for the frame");
            munmap(memory, layout.map_bytes);
            close(fd);
            return -1;
        }
    }

    s->fd = fd;
    s->layout = layout;
    s->var = var;
    s->can_pan = fix.xpanstep != 0 || fix.ypanstep != 0 || fix.ywrapstep != 0;
    s->memory = static_cast<unsigned char *>(memory);
    s->shadow = shadow;
    if (layout.direct)
        printf("linuxfb: %s %ux%u, %u bits per pixel, rows of %zu bytes: frame drawn in place\n",
               path, var.xres, var.yres, var.bits_per_pixel, layout.stride);
    else
        printf("linuxfb: %s %ux%u, %u bits per pixel, rows of %zu bytes: frame copied to %d,%d\n",
               path, var.xres, var.yres, var.bits_per_pixel, layout.stride, layout.dst_x, layout.dst_y);
    memset(info, 0, sizeof *info);
    info->width = FB_FRAME_WIDTH;
    info->height = FB_FRAME_HEIGHT;
    info->addr = reinterpret_cast<uintptr_t>(layout.direct ? s->memory : s->shadow);
    return fd;
}

// Shows the start of the screen's memory, where the frame is drawn; a console may have left
// the display panned elsewhere.
static int pan_to_origin(const Screen *s)
{
    if (!s->can_pan)
        return 0;
    fb_var_screeninfo var = s->var;
    var.xoffset = 0;
    var.yoffset = 0;
    return ioctl(s->fd, FBIOPAN_DISPLAY, &var) == 0 ? 0 : -1;
}

int fb_enable(int fd)
{
    Screen *s = find(fd);
    if (s == nullptr)
        return -1;
    // A driver without blanking keeps its screen on.
    if (ioctl(fd, FBIOBLANK, FB_BLANK_UNBLANK) != 0 && errno != EINVAL && errno != ENOTTY &&
        errno != ENOSYS && errno != EOPNOTSUPP)
        return -1;
    int console = open(CONSOLE_PATH, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (console >= 0) {
        ioctl(console, KDSETMODE, KD_GRAPHICS);
        close(console);
    }
    if (!s->layout.direct)
        fb_clear_border(s->layout, s->memory);
    pan_to_origin(s);
    return 0;
}

int fb_pan_display(int fd, struct fb_info *info, int offset)
{
    Screen *s = find(fd);
    if (s == nullptr || info == nullptr || offset != 0)
        return -1;
    if (!s->layout.direct)
        fb_present_frame(s->layout, s->shadow, s->memory);
    return pan_to_origin(s);
}

int fb_close(int fd, struct fb_info *info)
{
    Screen *s = find(fd);
    if (s == nullptr)
        return -1;
    munmap(s->memory, s->layout.map_bytes);
    free(s->shadow);
    *s = Screen();
    if (info != nullptr)
        info->addr = 0;
    return close(fd);
}
