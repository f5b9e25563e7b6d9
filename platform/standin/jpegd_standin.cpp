// JPEG decoder stand-in on libjpeg-turbo's TurboJPEG API.
//
// A stream is decoded straight into the lent picture when it has the requested size; otherwise
// it is decoded at the library's nearest scaling factor that covers the requested size and
// resampled (nearest pixel) from there. Anything the library complains about, warnings of a
// truncated or damaged stream included, is a refusal: the hardware decoder gives no picture
// for such a stream either.
//
// The working buffer of a scaled decode is as large as the stream's scaled size, up to 64 MB.
// One that fits SCRATCH_KEEP_BYTES is kept for the next picture; a larger one is mapped for the
// one decode and unmapped before get returns, so that a single huge stream does not raise the
// process's memory for good (a heap allocator may keep a freed block of that size).
#include "jpegd.h"
#include "standin.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <vector>

namespace {

// Pictures are lent page-aligned, as a hardware decoder's buffers are: where a picture falls
// in memory then never decides how fast it is decoded or copied.
template <class T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() = default;
    template <class U>
    PageAllocator(const PageAllocator<U> &) {}
    T *allocate(size_t n)
    {
        size_t bytes = (n * sizeof(T) + 4095) & ~size_t(4095);
        void *p = aligned_alloc(4096, bytes);
        if (p == nullptr)
            throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t) { free(p); }
    template <class U>
    bool operator==(const PageAllocator<U> &) const { return true; }
    template <class U>
    bool operator!=(const PageAllocator<U> &) const { return false; }
};

struct Decoder {
    tjhandle tj = nullptr;
    std::vector<unsigned char, PageAllocator<unsigned char>> picture;   // lent between get and put
    unsigned char *scratch = nullptr;     // a stream of another size, decoded before resampling
    size_t scratch_bytes = 0;             // mapped at scratch
    bool lent = false;
};

} // namespace

static std::atomic<int> open_count{0};   // decoders open, for tests

// Decoded sizes beyond this are refused rather than allocated. It bounds the stream's own size
// too: the library's working memory for a progressive stream grows with it whatever the scale,
// and a header of a few bytes may claim 65535 x 65535 pixels.
static const size_t MAX_DECODE_PIXELS = size_t(16) << 20;
// Working buffers up to this size stay with the decoder between pictures.
static const size_t SCRATCH_KEEP_BYTES = size_t(1) << 20;

static void scratch_release(Decoder *d)
{
    if (d->scratch != nullptr)
        munmap(d->scratch, d->scratch_bytes);
    d->scratch = nullptr;
    d->scratch_bytes = 0;
}

// A working buffer of at least bytes, or null.
static unsigned char *scratch_get(Decoder *d, size_t bytes)
{
    if (bytes <= d->scratch_bytes)
        return d->scratch;
    scratch_release(d);
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    d->scratch = static_cast<unsigned char *>(p);
    d->scratch_bytes = bytes;
    return d->scratch;
}

void *jpegd_decoder_open(void)
{
    Decoder *d = new (std::nothrow) Decoder;
    if (d == nullptr)
        return nullptr;
    d->tj = tjInitDecompress();
    if (d->tj == nullptr) {
        delete d;
        return nullptr;
    }
    open_count++;
    return d;
}

// The smallest scaled size that covers want_w x want_h, or the largest one when none does.
static void pick_scale(int w, int h, int want_w, int want_h, int *sw, int *sh)
{
    int n = 0;
    tjscalingfactor *f = tjGetScalingFactors(&n);
    long best = -1;
    bool best_covers = false;
    *sw = w;
    *sh = h;
    for (int k = 0; f != nullptr && k < n; k++) {
        int cw = TJSCALED(w, f[k]);
        int ch = TJSCALED(h, f[k]);
        long area = long(cw) * ch;
        bool covers = cw >= want_w && ch >= want_h;
        bool better = best < 0 || (covers && !best_covers) ||
                      (covers == best_covers && (covers ? area < best : area > best));
        if (better) {
            best = area;
            best_covers = covers;
            *sw = cw;
            *sh = ch;
        }
    }
}

static void resample(const unsigned char *src, int sw, int sh, unsigned char *dst, int dw, int dh)
{
    for (int y = 0; y < dh; y++) {
        const unsigned char *row = src + size_t(long(2 * y + 1) * sh / (2 * dh)) * sw * 4;
        unsigned char *out = dst + size_t(y) * dw * 4;
        for (int x = 0; x < dw; x++) {
            const unsigned char *p = row + size_t(long(2 * x + 1) * sw / (2 * dw)) * 4;
            out[4 * x] = p[0];
            out[4 * x + 1] = p[1];
            out[4 * x + 2] = p[2];
            out[4 * x + 3] = p[3];
        }
    }
}

int jpegd_decoder_get(void *decoder, struct jpegd_config *config, struct jpegd_output *output)
{
    Decoder *d = static_cast<Decoder *>(decoder);
    if (d == nullptr || config == nullptr || output == nullptr || d->lent)
        return -1;
    int want_w = int(config->width);
    int want_h = int(config->height);
    if (config->format != JPEGD_FORMAT_BGRA || want_w <= 0 || want_h <= 0 ||
        size_t(want_w) * size_t(want_h) > MAX_DECODE_PIXELS || config->length == 0 ||
        config->input == 0)
        return -1;

    const unsigned char *in = reinterpret_cast<const unsigned char *>(config->input);
    unsigned long len = config->length;
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(d->tj, in, len, &w, &h, &subsamp, &colorspace) != 0 || w <= 0 || h <= 0 ||
        size_t(w) * size_t(h) > MAX_DECODE_PIXELS)
        return -1;

    int sw = want_w, sh = want_h;
    if (w != want_w || h != want_h)
        pick_scale(w, h, want_w, want_h, &sw, &sh);
    if (size_t(sw) * size_t(sh) > MAX_DECODE_PIXELS)
        return -1;

    unsigned char *target = nullptr;
    try {
        d->picture.resize(size_t(want_w) * want_h * 4);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    target = d->picture.data();
    if (sw != want_w || sh != want_h)
        target = scratch_get(d, size_t(sw) * sh * 4);
    int rc = target == nullptr ? -1 : tjDecompress2(d->tj, in, len, target, sw, 0, sh, TJPF_BGRA, 0);
    if (rc == 0 && target != d->picture.data())
        resample(target, sw, sh, d->picture.data(), want_w, want_h);
    if (d->scratch_bytes > SCRATCH_KEEP_BYTES)
        scratch_release(d);
    if (rc != 0)
        return -1;

    output->picture = reinterpret_cast<uintptr_t>(d->picture.data());
    for (uint32_t &word : output->unread)
        word = 0;
    d->lent = true;
    return 0;
}

int jpegd_decoder_put(void *decoder, struct jpegd_output *output)
{
    Decoder *d = static_cast<Decoder *>(decoder);
    if (d == nullptr || output == nullptr || !d->lent ||
        output->picture != reinterpret_cast<uintptr_t>(d->picture.data()))
        return -1;
    d->lent = false;
    output->picture = 0;
    return 0;
}

int jpegd_decoder_close(void *decoder)
{
    Decoder *d = static_cast<Decoder *>(decoder);
    if (d == nullptr)
        return 0;
    tjDestroy(d->tj);
    scratch_release(d);
    delete d;
    open_count--;
    return 0;
}

int jpegd_standin_open_count(void)
{
    return open_count.load();
}

size_t jpegd_standin_retained_bytes(void *decoder)
{
    Decoder *d = static_cast<Decoder *>(decoder);
    return d == nullptr ? 0 : d->picture.capacity() + d->scratch_bytes;
}
