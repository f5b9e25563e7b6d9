/*
 * Turns the controller's state text into 1, 0 or -1, and a sequence of such numbers into panel
 * actions. The reader keeps nothing between calls; the memory lies in the caller's usb_watch.
 */
#include "usb_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include "device_paths.h"
#include "root_path.h"
#include "util.h"

int get_usb_state()
{
    char path[128];
    snprintf(path, sizeof path, "%s/state", UDC_DIR);
    std::string why;
    int fd = device_open(path, O_RDONLY, 0, &why);
    if (fd < 0) {
        if (!why.empty() && errno != ENOENT)
            printf("refused: %s\n", printable_text(why.c_str()).c_str());
        printf("open %s fail\n", path);
        return -1;
    }
    // A sysfs attribute flags its exceptional condition at once when freshly opened; a plain
    // file never does. Either way the wait is short and the attribute is read.
    fd_set ex;
    FD_ZERO(&ex);
    FD_SET(fd, &ex);
    timeval tv{0, 100000};
    int r;
    do {
        // Linux leaves the unspent time in tv, so a retry after a signal waits only for the
        // remainder.
        r = select(fd + 1, nullptr, nullptr, &ex, &tv);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        fprintf(stderr, "select error\n");
        close(fd);
        return -1;
    }
    char buf[128];
    memset(buf, 0, sizeof buf);
    // A failed or empty read leaves buf all zeros, which compares as not configured and gives 0,
    // not -1.
    ssize_t n = read(fd, buf, sizeof buf - 1);
    (void)n;
    lseek(fd, 0, SEEK_SET);
    char *end = strchr(buf, '\n');
    if (end != nullptr)
        *end = '\0';
    int state = strcmp(buf, "configured") == 0 ? 1 : 0;
    close(fd);
    return state;
}

usb_action usb_watch_step(usb_watch *w, int s)
{
    if (s == w->last)
        return usb_none;
    w->count++;
    if (s == 1) {
        w->count = 0;
        w->last = 1;
        return usb_light;
    }
    // With last at 1, nine 0s return usb_none and the tenth darkens. 0 and -1 share the count.
    if (w->count >= 10) {
        w->count = 0;
        w->last = s;
        return usb_darken;
    }
    return usb_none;
}
