// Runs one copy of a 400 x 400 picture, four times, for cachegrind to count its misses.
// Usage: rotation_cachesim none|memcpy|per-pixel-1|per-pixel-3|<rotation code>
// "none" only makes the buffers, so its counts are the baseline to take off the others.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disp.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: rotation_cachesim none|memcpy|per-pixel-1|per-pixel-3|CODE\n");
        return 2;
    }
    std::string what = argv[1];
    unsigned char *src = static_cast<unsigned char *>(aligned_alloc(4096, FRAME_BYTES));
    unsigned char *dst = static_cast<unsigned char *>(aligned_alloc(4096, FRAME_BYTES));
    if (src == nullptr || dst == nullptr)
        return 1;
    for (int k = 0; k < FRAME_BYTES; k++)
        src[k] = static_cast<unsigned char>(k * 7);
    memset(dst, 0, FRAME_BYTES);

    for (int run = 0; run < 4; run++) {
        if (what == "none") {
        } else if (what == "memcpy") {
            memcpy(dst, src, FRAME_BYTES);
        } else if (what == "per-pixel-1" || what == "per-pixel-3") {
            bool one = what == "per-pixel-1";
            for (int i = 0; i < FRAME_HEIGHT; i++)
                for (int j = 0; j < FRAME_WIDTH; j++) {
                    int si = one ? FRAME_WIDTH - 1 - j : j;
                    int sj = one ? i : FRAME_WIDTH - 1 - i;
                    memcpy(dst + i * FRAME_ROW_BYTES + 4 * j, src + si * FRAME_ROW_BYTES + 4 * sj, 4);
                }
        } else {
            rotate_copy(atoi(what.c_str()), src, dst);
        }
        // Keep the copy from being optimised away.
        __asm__ __volatile__("" : : "r"(dst) : "memory");
    }
    printf("%u\n", unsigned(dst[FRAME_BYTES / 2]));
    free(src);
    free(dst);
    return 0;
}
