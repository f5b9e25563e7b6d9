// Framebuffer stand-in: the frame memory is a 640000-byte file mapped shared, so that a
// screenshot tool (or any reader of the file) sees what the panel would show.
#include "fb.h"
#include "root_path.h"
#include "standin.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

enum { PANEL_WIDTH = 400, PANEL_HEIGHT = 400, FRAME_BYTES = PANEL_WIDTH * PANEL_HEIGHT * 4 };

static std::atomic<int> open_count{0};   // framebuffers open, for tests

int fb_open(const char *path, struct fb_info *info)
{
    // Under the device root by its path rule: the frame file is never another file's second name
    // or a link to one.
    int fd = device_open(path, O_RDWR | O_CREAT, 0644);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || (st.st_size < FRAME_BYTES && ftruncate(fd, FRAME_BYTES) != 0)) {
        close(fd);
        return -1;
    }
    void *mem = mmap(nullptr, FRAME_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mem == MAP_FAILED) {
        close(fd);
        return -1;
    }
    memset(info, 0, sizeof *info);
    info->width = PANEL_WIDTH;
    info->height = PANEL_HEIGHT;
    info->addr = reinterpret_cast<uintptr_t>(mem);
    open_count++;
    return fd;
}

int fb_enable(int fd)
{
    return fcntl(fd, F_GETFD) < 0 ? -1 : 0;
}

// A shared mapping is already coherent with read(); MS_ASYNC marks the moment the picture is
// complete without forcing a write to storage for every frame.
int fb_pan_display(int fd, struct fb_info *info, int offset)
{
    if (fd < 0 || info->addr == 0 || offset != 0)
        return -1;
    return msync(reinterpret_cast<void *>(info->addr), FRAME_BYTES, MS_ASYNC);
}

int fb_close(int fd, struct fb_info *info)
{
    if (info->addr != 0)
        munmap(reinterpret_cast<void *>(info->addr), FRAME_BYTES);
    info->addr = 0;
    open_count--;
    return close(fd);
}

int fb_standin_open_count(void)
{
    return open_count.load();
}
