// The display pipeline. One lock serialises drawing with the opening and releasing of the
// framebuffer and the decoder: there is one request record, one result record and one frame
// memory, shared by the main thread and the fan link thread.
//
// The turned copies walk the destination in bands of 16 columns that start on its 64-byte
// boundaries, in blocks of 4 x 4 pixels. The source rows behind a band stay in the cache while
// the band is walked down, and each destination line is filled in one visit, so a turned copy
// touches every cache line of both pictures once, as a plain copy does.
#include "disp.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "device_paths.h"
#include "fb.h"
#include "jpegd.h"
#include "root_path.h"
#include "util.h"

static_assert(sizeof(void *) != 4 || (offsetof(fb_info, addr) == 7 * 4 &&
                                      sizeof(jpegd_config) == 6 * 4 && sizeof(jpegd_output) == 6 * 4),
              "the vendor's records are 32-bit words on the board");

std::atomic<int> bright{60};

static std::mutex disp_lock;              // held while drawing, opening or releasing
static int fd = -1;                       // framebuffer handle, -1 while released
static fb_info fbinfo;                    // filled by fb_open
static int dev_width, dev_height;         // as the framebuffer reported them
static void *decoder = nullptr;           // decoder handle, null while released
static jpegd_config config;               // decode request; size and format set on opening
static jpegd_output output;               // decode result
static std::atomic<int> rotation{0};      // set by the host, read once per picture

// --- turned copies ---

namespace {

// Each copy comes in two forms: one that assumes nothing of the addresses, and one for buffers
// known to be 4-byte aligned. The board's core has no unaligned loads and stores: without the
// promise the compiler splits each word it moves into a left and a right half. The aligned
// words may alias anything, as bytes do.
typedef uint32_t __attribute__((may_alias, aligned(4))) word32;
typedef uint64_t __attribute__((may_alias, aligned(4))) word64;

template <bool A>
inline uint32_t load32(const unsigned char *p)
{
    if (A)
        return *reinterpret_cast<const word32 *>(p);
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

template <bool A>
inline void store32(unsigned char *p, uint32_t v)
{
    if (A)
        *reinterpret_cast<word32 *>(p) = v;
    else
        memcpy(p, &v, 4);
}

template <bool A>
inline uint64_t load64(const unsigned char *p)
{
    if (A)
        return *reinterpret_cast<const word64 *>(p);
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

template <bool A>
inline void store64(unsigned char *p, uint64_t v)
{
    if (A)
        *reinterpret_cast<word64 *>(p) = v;
    else
        memcpy(p, &v, 8);
}

// Two pixels in a 64-bit word: the one at the lower address (first) and the other (second).
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
inline uint64_t first(uint64_t w) { return w >> 32; }
inline uint64_t second(uint64_t w) { return w & 0xffffffffu; }
inline uint64_t pair(uint64_t a, uint64_t b) { return a << 32 | b; }
#else
inline uint64_t first(uint64_t w) { return w & 0xffffffffu; }
inline uint64_t second(uint64_t w) { return w >> 32; }
inline uint64_t pair(uint64_t a, uint64_t b) { return a | b << 32; }
#endif

const int ROW = FRAME_ROW_BYTES;
const int LAST = FRAME_WIDTH - 1;
const int BAND = 16;                      // columns per band: one 64-byte line of the destination

// Where destination pixel (i, j) comes from for the two quarter turns.
template <int CODE>
inline const unsigned char *source(const unsigned char *s, int i, int j)
{
    return CODE == 1 ? s + (LAST - j) * ROW + 4 * i : s + j * ROW + 4 * (LAST - i);
}

// Destination rows i..i+3, columns j..j+3.
template <int CODE, bool A>
inline void turn_block(const unsigned char *s, unsigned char *d, int i, int j)
{
    if (CODE == 1) {
        // Source rows 396-j..399-j (r0..r3) become destination columns j+3..j.
        const unsigned char *r = s + (LAST - 3 - j) * ROW + 4 * i;
        uint64_t a0 = load64<A>(r), a1 = load64<A>(r + 8);
        uint64_t b0 = load64<A>(r + ROW), b1 = load64<A>(r + ROW + 8);
        uint64_t c0 = load64<A>(r + 2 * ROW), c1 = load64<A>(r + 2 * ROW + 8);
        uint64_t e0 = load64<A>(r + 3 * ROW), e1 = load64<A>(r + 3 * ROW + 8);
        unsigned char *o = d + i * ROW + 4 * j;
        store64<A>(o, pair(first(e0), first(c0)));
        store64<A>(o + 8, pair(first(b0), first(a0)));
        store64<A>(o + ROW, pair(second(e0), second(c0)));
        store64<A>(o + ROW + 8, pair(second(b0), second(a0)));
        store64<A>(o + 2 * ROW, pair(first(e1), first(c1)));
        store64<A>(o + 2 * ROW + 8, pair(first(b1), first(a1)));
        store64<A>(o + 3 * ROW, pair(second(e1), second(c1)));
        store64<A>(o + 3 * ROW + 8, pair(second(b1), second(a1)));
    } else {
        // Source rows j..j+3, columns 396-i..399-i, read right to left, become destination rows.
        const unsigned char *r = s + j * ROW + 4 * (LAST - 3 - i);
        uint64_t a0 = load64<A>(r), a1 = load64<A>(r + 8);
        uint64_t b0 = load64<A>(r + ROW), b1 = load64<A>(r + ROW + 8);
        uint64_t c0 = load64<A>(r + 2 * ROW), c1 = load64<A>(r + 2 * ROW + 8);
        uint64_t e0 = load64<A>(r + 3 * ROW), e1 = load64<A>(r + 3 * ROW + 8);
        unsigned char *o = d + i * ROW + 4 * j;
        store64<A>(o, pair(second(a1), second(b1)));
        store64<A>(o + 8, pair(second(c1), second(e1)));
        store64<A>(o + ROW, pair(first(a1), first(b1)));
        store64<A>(o + ROW + 8, pair(first(c1), first(e1)));
        store64<A>(o + 2 * ROW, pair(second(a0), second(b0)));
        store64<A>(o + 2 * ROW + 8, pair(second(c0), second(e0)));
        store64<A>(o + 3 * ROW, pair(first(a0), first(b0)));
        store64<A>(o + 3 * ROW + 8, pair(first(c0), first(e0)));
    }
}

template <int CODE, bool A>
void turn_band(const unsigned char *s, unsigned char *d, int j0)
{
    for (int i = 0; i < FRAME_HEIGHT; i += 4)
        for (int j = j0; j < j0 + BAND; j += 4)
            turn_block<CODE, A>(s, d, i, j);
}

// A band narrower than BAND, at either edge.
template <int CODE, bool A>
void turn_edge(const unsigned char *s, unsigned char *d, int j0, int width)
{
    int blocks_end = j0 + (width & ~3);
    for (int i = 0; i < FRAME_HEIGHT; i += 4) {
        for (int j = j0; j < blocks_end; j += 4)
            turn_block<CODE, A>(s, d, i, j);
        for (int j = blocks_end; j < j0 + width; j++)
            for (int k = i; k < i + 4; k++)
                store32<A>(d + k * ROW + 4 * j, load32<A>(source<CODE>(s, k, j)));
    }
}

template <int CODE, bool A>
void turn(const unsigned char *s, unsigned char *d)
{
    // Bands start on the destination's 64-byte boundaries, so that no destination line is
    // shared by two bands; rows are 1600 bytes, a multiple of 64, so every row agrees.
    unsigned phase = unsigned(reinterpret_cast<uintptr_t>(d) % 64);
    int j = phase % 4 == 0 ? int((64 - phase) % 64 / 4) : 0;
    if (j > 0)
        turn_edge<CODE, A>(s, d, 0, j);
    for (; j + BAND <= FRAME_WIDTH; j += BAND)
        turn_band<CODE, A>(s, d, j);
    if (j < FRAME_WIDTH)
        turn_edge<CODE, A>(s, d, j, FRAME_WIDTH - j);
}

// The half turn reverses the order of the pixels. Both halves of the destination are filled
// side by side, each from its own end of the source: with two streams in flight the backward
// read keeps up with a forward copy. The buffers never overlap, which lets the compiler move
// several pixels per step where the machine has vector registers. Where it has none (the
// board's core), the compiler keeps the eight steps of a 32-byte stretch as a loop of their
// own; with whole words to move, unrolling it leaves little beside the loads and stores.
template <bool A>
void reverse(const unsigned char *__restrict s, unsigned char *__restrict d)
{
    const int HALF = FRAME_BYTES / 2;
    if (!A) {
        for (int k = 0; k < HALF; k += 32)
            for (int m = k; m < k + 32; m += 4) {
                store32<A>(d + m, load32<A>(s + FRAME_BYTES - 4 - m));
                store32<A>(d + HALF + m, load32<A>(s + HALF - 4 - m));
            }
        return;
    }
    for (int k = 0; k < HALF; k += 32)
#if defined(__mips__)
#pragma GCC unroll 8
#endif
        for (int m = k; m < k + 32; m += 4) {
            store32<A>(d + m, load32<A>(s + FRAME_BYTES - 4 - m));
            store32<A>(d + HALF + m, load32<A>(s + HALF - 4 - m));
        }
}

template <bool A>
void copy_turned(int code, const unsigned char *src, unsigned char *dst)
{
    switch (code) {
    case 1:
        turn<1, A>(src, dst);
        break;
    case 2:
        reverse<A>(src, dst);
        break;
    case 3:
        turn<3, A>(src, dst);
        break;
    default:
        if (A)
            memcpy(__builtin_assume_aligned(dst, 4), __builtin_assume_aligned(src, 4), FRAME_BYTES);
        else
            memcpy(dst, src, FRAME_BYTES);
        break;
    }
}

} // namespace

void rotate_copy(int code, const unsigned char *src, unsigned char *dst)
{
    // The frame memory is page-aligned and decoders hand out aligned pictures; anything else
    // takes the path that assumes nothing.
    if ((reinterpret_cast<uintptr_t>(src) | reinterpret_cast<uintptr_t>(dst)) % 4 == 0)
        copy_turned<true>(code, src, dst);
    else
        copy_turned<false>(code, src, dst);
}

// --- opening and releasing (disp_lock held) ---

static void release_display()
{
    if (decoder != nullptr)
        jpegd_decoder_close(decoder);
    decoder = nullptr;
    if (fd >= 0)
        fb_close(fd, &fbinfo);
    fd = -1;
}

static int open_fb_locked()
{
    fd = fb_open(FB_PATH, &fbinfo);
    if (fd < 0) {
        fputs("can`t open /dev/fb0.\n", stderr);
        fd = -1;
        return -1;
    }
    if (fb_enable(fd) < 0) {
        fputs("can`t enable fb.\n", stderr);
        fb_close(fd, &fbinfo);
        fd = -1;
        return -1;
    }
    dev_width = int(fbinfo.width);
    dev_height = int(fbinfo.height);
    printf("open_fb %d %d \n", dev_width, dev_height);
    return 0;
}

// The start-up sequence; a reopening after a release keeps the host's backlight level and
// frame rate.
static int open_display(bool at_start)
{
    if (open_fb_locked() != 0)
        return -1;
    if (at_start) {
        bright = 60;
        set_framerate(60);
    }
    decoder = jpegd_decoder_open();
    if (decoder == nullptr) {
        fputs("Unable to open jpeg decoder\n", stderr);
        release_display();
        return -1;
    }
    config = jpegd_config();
    config.width = uint32_t(dev_width);
    config.height = uint32_t(dev_height);
    config.format = JPEGD_FORMAT_BGRA;
    return 0;
}

// --- the interface ---

int open_fb()
{
    std::lock_guard<std::mutex> hold(disp_lock);
    return open_fb_locked();
}

int init_disp()
{
    std::lock_guard<std::mutex> hold(disp_lock);
    return open_display(true);
}

int show_jpg_buffer(const unsigned char *buf, int size)
{
    std::lock_guard<std::mutex> hold(disp_lock);
    if ((fd < 0 || decoder == nullptr) && open_display(false) != 0)
        return -1;

    config.length = size > 0 ? uint32_t(size) : 0;
    config.input = reinterpret_cast<uintptr_t>(buf);
    if (jpegd_decoder_get(decoder, &config, &output) != 0) {
        fputs("jpeg decoder acquire failed.\n", stderr);
        release_display();
        return -1;
    }
    rotate_copy(rotation.load(), reinterpret_cast<const unsigned char *>(output.picture),
                reinterpret_cast<unsigned char *>(fbinfo.addr));
    fb_pan_display(fd, &fbinfo, 0);
    jpegd_decoder_put(decoder, &output);
    return 0;
}

// A device file that could not be opened: the host build names what its path rule refused.
static void open_failed(const char *what, const std::string &why)
{
    if (!why.empty() && errno != ENOENT)
        fprintf(stderr, "%s: %s\n", what, printable_text(why.c_str()).c_str());
    else
        perror(what);
}

// The picture in the open file, which it closes; shown tells whether it reached the screen.
static void show_open_file(int file, bool *shown)
{
    // A size that cannot be read or passed on fails as an allocation of it would.
    off_t end = lseek(file, 0, SEEK_END);
    bool sized = end >= 0 && end <= INT32_MAX && lseek(file, 0, SEEK_SET) == 0;
    size_t size = sized ? size_t(end) : 0;
    unsigned char *buffer = sized ? static_cast<unsigned char *>(malloc(size > 0 ? size : 1)) : nullptr;
    if (buffer == nullptr) {
        fputs("Failed to alloc input_mem\n", stderr);
        close(file);
        return;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(file, buffer + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    *shown = show_jpg_buffer(buffer, int(got)) == 0;
    free(buffer);
    close(file);
}

// show_jpg_local, which passes on only whether the file could be opened; shown tells whether
// the picture reached the screen.
static int show_file(const char *path, bool *shown)
{
    *shown = false;
    std::string why;
    int file = device_open(path, O_RDONLY, 0, &why);
    if (file < 0) {
        open_failed("Failed to open src file", why);
        return -1;
    }
    show_open_file(file, shown);
    return 0;
}

int show_jpg_local(const char *path)
{
    bool shown = false;
    return show_file(path, &shown);
}

// A user logo that exists is tried first. One that does not reach the screen (it does not
// decode, or cannot be read) would leave the screen blank at every start: the default logo is
// shown instead. The refusal released the display; the next show opens it again.
void showLogo()
{
    bool shown = false;
    std::string why;
    int user = device_open(USER_LOGO_PATH, O_RDONLY, 0, &why);
    if (user >= 0 || errno != ENOENT) {
        if (user < 0)
            open_failed("Failed to open src file", why);
        else
            show_open_file(user, &shown);
        if (shown)
            return;
        fputs("user logo does not decode, showing the default logo\n", stderr);
    }
    show_file(DEFAULT_LOGO_PATH, &shown);
}

void set_rotation(int code)
{
    rotation = code;
}

void set_framerate(int rate)
{
    long period = rate != 0 ? long(1000000.0 / rate) : 0;
    printf("set  frameTime: %ld ms \n", period / 1000);
}

void de_init()
{
    std::lock_guard<std::mutex> hold(disp_lock);
    release_display();
}

// Backlight. Each update is one open-write-close of the attribute under one lock, so that the
// watcher's restore of the remembered level cannot read the old level, lose the processor to
// the host's command and then write the old level over the new one.

static std::mutex bright_lock;             // held while the attribute and `bright` change

static void set_brightness_locked(int level, int transient)
{
    if (level > 100)
        level = 100;
    printf("set_brightness %d\n", level);
    char text[8];
    int len = snprintf(text, sizeof text, "%d", level);
    printf("%s %d\n", text, len);
    // Truncation is what a shell's "echo 7 > brightness" does too: harmless on the attribute,
    // and it keeps a plain file standing in for it from holding "700" after "100".
    std::string why;
    int attr = device_open(BACKLIGHT_PATH, O_RDWR | O_TRUNC, 0, &why);
    if (attr < 0 && !why.empty() && errno != ENOENT)
        fprintf(stderr, "backlight not written: %s\n", printable_text(why.c_str()).c_str());
    if (attr >= 0) {
        ssize_t n = write(attr, text, static_cast<size_t>(len));
        (void)n;
        close(attr);
    }
    if (transient == 0)
        bright = level;
}

void set_brightness(int level, int transient)
{
    std::lock_guard<std::mutex> hold(bright_lock);
    set_brightness_locked(level, transient);
}

void active_brightness()
{
    std::lock_guard<std::mutex> hold(bright_lock);
    set_brightness_locked(bright, 0);
}

void inactive_brightness()
{
    std::lock_guard<std::mutex> hold(bright_lock);
    set_brightness_locked(0, 1);
}
