// One picture command as the device serves it, for the emulator to count the instructions of
// each part (bench/ratios.py): the frame read and deciphered, the picture's bytes and the
// block's tail read, the picture decoded by the stand-in, copied to the frame memory turned by
// the rotation, presented, and the reply written. The command loop's own code (src/mainapp.cpp,
// built in without its main, with the block read whole before the picture is drawn so that no
// second thread runs) does the work; the link, tty, decoder and framebuffer calls it makes are
// wrapped at link time (--wrap), and every change of part is marked by a close() of a
// descriptor that cannot exist, -1000 minus the part's number, which the emulator's log of
// system calls shows among the instructions it ran.
//
// Usage: picture_command BLOCK [ROTATION]
// BLOCK is the whole block a host sends for a picture (enciphered frame and payload block). The
// command runs twice in a device root made in the current folder, and only the second is marked:
// the link buffers, the decoder's and the frame memory's first use fall outside. The link is a
// socket pair that holds the whole block before each command, so each read brings all it asks
// for; what the kernel does to move the block is not on the emulator's count.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "crypto.h"
#include "disp.h"
#include "fb.h"
#include "jpegd.h"
#include "link_settings.h"
#include "mainapp.h"
#include "tty.h"

namespace {

// The parts, as ratios.py names them by number.
enum Part { kOutside = 0, kRead = 1, kDecipher = 2, kDecode = 3, kCopy = 4, kPresent = 5, kReply = 6, kCommand = 7 };

bool marking = false;      // the counted command runs
int part = kOutside;       // the part running now

// Enters part p; returns the part it leaves.
int enter(int p)
{
    int was = part;
    if (marking && p != part)
        close(-1000 - p);
    part = p;
    return was;
}

bool write_all(int fd, const unsigned char *data, size_t len)
{
    for (size_t done = 0; done < len;) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

} // namespace

// The calls the command loop makes into other modules, each run in its part. The tty calls are
// C++ functions, wrapped by their mangled names.
extern "C" {
int __real__Z9uart_readiPhiPi(int fd, unsigned char *buf, int len, int *got);
int __real__Z9safe_readiPhiPi(int fd, unsigned char *buf, int len, int *got);
int __real__Z10safe_writeiPKhi(int fd, const unsigned char *data, int len);
int __real_jpegd_decoder_get(void *decoder, struct jpegd_config *config, struct jpegd_output *output);
int __real_jpegd_decoder_put(void *decoder, struct jpegd_output *output);
int __real_fb_pan_display(int fd, struct fb_info *info, int offset);

int __wrap__Z9uart_readiPhiPi(int fd, unsigned char *buf, int len, int *got)
{
    int was = enter(kRead);
    int r = __real__Z9uart_readiPhiPi(fd, buf, len, got);
    enter(was);
    return r;
}

int __wrap__Z9safe_readiPhiPi(int fd, unsigned char *buf, int len, int *got)
{
    int was = enter(kRead);
    int r = __real__Z9safe_readiPhiPi(fd, buf, len, got);
    enter(was);
    return r;
}

int __wrap__Z10safe_writeiPKhi(int fd, const unsigned char *data, int len)
{
    int was = enter(kReply);
    int r = __real__Z10safe_writeiPKhi(fd, data, len);
    enter(was);
    return r;
}

// The reply waits for the line to drain on a terminal; on the socket pair there is nothing to
// wait for (and tcdrain would fail).
int __wrap_tcdrain(int)
{
    return 0;
}

// The decoder's picture comes back, and the copy into the frame memory starts, with its return.
int __wrap_jpegd_decoder_get(void *decoder, struct jpegd_config *config, struct jpegd_output *output)
{
    enter(kDecode);
    int r = __real_jpegd_decoder_get(decoder, config, output);
    enter(kCopy);
    return r;
}

// Presenting the frame, and handing the decoder its picture back.
int __wrap_fb_pan_display(int fd, struct fb_info *info, int offset)
{
    enter(kPresent);
    return __real_fb_pan_display(fd, info, offset);
}

int __wrap_jpegd_decoder_put(void *decoder, struct jpegd_output *output)
{
    enter(kPresent);
    int r = __real_jpegd_decoder_put(decoder, output);
    enter(kCommand);
    return r;
}
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: picture_command BLOCK [ROTATION]\n");
        return 2;
    }
    FILE *f = fopen(argv[1], "rb");
    std::vector<unsigned char> block(tty_buf_len);
    if (f == nullptr || fread(block.data(), 1, block.size(), f) != block.size()) {
        fprintf(stderr, "picture_command: %s is not a whole block\n", argv[1]);
        return 1;
    }
    fclose(f);
    if ((mkdir("dev", 0755) != 0 && errno != EEXIST) || init_disp() != 0) {
        fprintf(stderr, "picture_command: no display in a device root here\n");
        return 1;
    }
    set_rotation(argc > 2 ? atoi(argv[2]) : 0);
    int link[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) {
        perror("picture_command: socketpair");
        return 1;
    }
    int host = link[0], device = link[1];
    std::vector<unsigned char> frame(cmd_len), reply(reply_len);
    for (int run = 0; run < 2; run++) {
        if (!write_all(host, block.data(), block.size())) {
            perror("picture_command: the block does not fit the link");
            return 1;
        }
        marking = run == 1;
        // The link loop's pass over one frame.
        enter(kCommand);
        if (uart_read(device, frame.data(), cmd_len) != cmd_len)
            return 1;
        enter(kDecipher);
        int plain_len = 0;
        unsigned char *plain = des_decrypt(frame.data(), cmd_len, &plain_len);
        enter(kCommand);
        if (plain == nullptr || plain_len < 16 || plain[0] != 101 || plain[2] != FRAME_MARKER0 ||
            plain[3] != FRAME_MARKER1) {
            fprintf(stderr, "picture_command: the block's frame is not a picture's under this link key\n");
            return 1;
        }
        serve_plain_frame(device, plain, plain_len);
        free(plain);
        enter(kOutside);
        marking = false;
        size_t got = 0;
        while (got < reply.size()) {
            ssize_t n = read(host, reply.data() + got, reply.size() - got);
            if (n <= 0)
                return 1;
            got += size_t(n);
        }
        if (reply[0] != 101 || reply[1] != 200) {
            fprintf(stderr, "picture_command: the picture was not shown\n");
            return 1;
        }
    }
    de_init();
    return 0;
}
