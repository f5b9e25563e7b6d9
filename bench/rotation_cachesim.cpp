// Runs copies of a 400 x 400 picture, for cachegrind to count their misses and for the emulator
// to count the board's instructions.
// Usage: rotation_cachesim none|memcpy|per-pixel-1|per-pixel-3|<rotation code> [RUNS [OFFSET]]
// "none" only makes the buffers, so its counts are the baseline to take off the others. RUNS
// copies are made (default 4); OFFSET moves the source off its page boundary by that many bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disp.h"

// The C library's own memcpy, called: the compiler may not expand it in place.
static void *(*volatile library_memcpy)(void *, const void *, size_t) = memcpy;

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: rotation_cachesim none|memcpy|per-pixel-1|per-pixel-3|CODE [RUNS [OFFSET]]\n");
        return 2;
    }
    std::string what = argv[1];
    int runs = argc > 2 ? atoi(argv[2]) : 4;
    int offset = argc > 3 ? atoi(argv[3]) : 0;
    if (runs < 0 || offset < 0 || offset > 64) {
        fprintf(stderr, "rotation_cachesim: RUNS >= 0, OFFSET 0..64\n");
        return 2;
    }
    unsigned char *src_block = static_cast<unsigned char *>(aligned_alloc(4096, FRAME_BYTES + 4096));
    unsigned char *dst = static_cast<unsigned char *>(aligned_alloc(4096, FRAME_BYTES));
    if (src_block == nullptr || dst == nullptr)
        return 1;
    unsigned char *src = src_block + offset;
    // What the bytes are matters to nobody; the emulator counts every instruction of a fill.
    memset(src, 0x5a, FRAME_BYTES);
    memset(dst, 0, FRAME_BYTES);

    for (int run = 0; run < runs; run++) {
        if (what == "none") {
        } else if (what == "memcpy") {
            library_memcpy(dst, src, FRAME_BYTES);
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
    free(src_block);
    free(dst);
    return 0;
}
