// JPEG decoder stand-in on libjpeg-turbo's libjpeg API.
//
// A stream is decoded straight into the lent picture when it has the requested size; otherwise
// it is decoded at the library's nearest scaling factor that covers the requested size and
// resampled (nearest pixel) row by row as the rows come out. Anything the library complains
// about, warnings of a truncated or damaged stream included, is a refusal, and the first
// complaint ends the decode: the hardware decoder gives no picture for such a stream either.
//
// A stream's cost is bounded, as the library's advice for untrusted input has it, so that a
// few bytes cannot hold the display for seconds or claim tens of megabytes:
// - MAX_SCANS: the scans of a progressive stream. Each scan is a pass over the whole picture's
//   coefficients, and a stream of a hundred kilobytes can hold thousands of them. libjpeg's own
//   progressive script has 10 scans (6 for grey); sending each of a grey picture's 64
//   coefficients in a scan of its own takes 64.
// - MAX_WORKING_BYTES: the library's working memory. A progressive (or multi-scan) stream keeps
//   every coefficient of the picture until its last scan, 2 bytes each, whatever the output
//   scale: 128 bytes per 8 x 8 block of each component, 0.96 MB for a 400 x 400 picture at
//   4:4:4. The bound takes such streams up to 2.7 megapixels at 4:4:4, 5.5 at 4:2:0 and 8 in
//   grey; a single-scan (baseline) stream needs a few rows only, at any size up to
//   MAX_DECODE_PIXELS. The library checks it before it allocates the coefficients, so a header
//   that claims more is refused without memory being taken.
// A stream that sends again what earlier scans sent is refused at that scan, as the library
// warns of it. With both bounds the worst stream costs 64 passes over 16 MB of coefficients,
// a few tenths of a second on a PC, and the decoder's memory stays near the picture it lends.
#include "jpegd.h"
#include "standin.h"

#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include <jpeglib.h>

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

// The library's complaints end the decode through jump.
struct Complaints {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// Counts the scans of the stream being decoded and ends the decode past the limit.
struct ScanLimit {
    jpeg_progress_mgr mgr;
    int scans;
};

struct Decoder {
    jpeg_decompress_struct jpeg;
    Complaints complaints;
    ScanLimit limit;
    std::vector<unsigned char, PageAllocator<unsigned char>> picture;   // lent between get and put
    bool lent = false;
};

} // namespace

static std::atomic<int> open_count{0};   // decoders open, for tests

// Decoded sizes beyond this are refused rather than allocated. A header of a few bytes may
// claim 65500 x 65500 pixels.
static const size_t MAX_DECODE_PIXELS = size_t(16) << 20;
// Scans of one stream; see the top of this file.
static const int MAX_SCANS = 64;
// The library's working memory for one stream, coefficients included; see the top of this file.
static const long MAX_WORKING_BYTES = 16L << 20;

static void complaint_exit(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<Complaints *>(cinfo->err)->jump, 1);
}

// Warnings (level -1) refuse the stream; trace messages are ignored.
static void complaint_message(j_common_ptr cinfo, int level)
{
    if (level < 0)
        longjmp(reinterpret_cast<Complaints *>(cinfo->err)->jump, 1);
}

static void count_scans(j_common_ptr cinfo)
{
    ScanLimit *limit = reinterpret_cast<ScanLimit *>(cinfo->progress);
    int scan = reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number;
    if (scan > limit->scans)
        limit->scans = scan;
    if (scan > MAX_SCANS)
        longjmp(reinterpret_cast<Complaints *>(cinfo->err)->jump, 1);
}

void *jpegd_decoder_open(void)
{
    Decoder *d = new (std::nothrow) Decoder;
    if (d == nullptr)
        return nullptr;
    d->jpeg.err = jpeg_std_error(&d->complaints.mgr);
    d->complaints.mgr.error_exit = complaint_exit;
    d->complaints.mgr.emit_message = complaint_message;
    if (setjmp(d->complaints.jump) != 0) {
        jpeg_destroy_decompress(&d->jpeg);
        delete d;
        return nullptr;
    }
    jpeg_create_decompress(&d->jpeg);
    d->jpeg.mem->max_memory_to_use = MAX_WORKING_BYTES;
    d->limit.mgr.progress_monitor = count_scans;
    d->limit.scans = 0;
    d->jpeg.progress = &d->limit.mgr;
    open_count++;
    return d;
}

// The smallest scaled size that covers want_w x want_h, or the largest one when none does,
// as a factor num / 8.
static int pick_scale(int w, int h, int want_w, int want_h)
{
    long best = -1;
    bool best_covers = false;
    int best_num = 8;
    for (int num = 1; num <= 16; num++) {
        long cw = (long(w) * num + 7) / 8;
        long ch = (long(h) * num + 7) / 8;
        long area = cw * ch;
        bool covers = cw >= want_w && ch >= want_h;
        bool better = best < 0 || (covers && !best_covers) ||
                      (covers == best_covers && (covers ? area < best : area > best));
        if (better) {
            best = area;
            best_covers = covers;
            best_num = num;
        }
    }
    return best_num;
}

// Nearest-pixel resampling: the source row and column behind destination row or column k of n,
// out of a source of size s.
static inline long nearest(long k, long s, long n)
{
    return (2 * k + 1) * s / (2 * n);
}

// Decodes in into the picture at want_w x want_h; 0 or -1. Nothing with a destructor lives in
// this frame: a complaint of the library jumps back into it.
static int decode(Decoder *d, const unsigned char *in, unsigned long len, int want_w, int want_h)
{
    j_decompress_ptr jpeg = &d->jpeg;
    unsigned char *picture = d->picture.data();
    d->limit.scans = 0;
    if (setjmp(d->complaints.jump) != 0) {
        jpeg_abort_decompress(jpeg);
        return -1;
    }
    jpeg_mem_src(jpeg, in, len);
    jpeg_read_header(jpeg, TRUE);
    long w = long(jpeg->image_width), h = long(jpeg->image_height);
    if (w <= 0 || h <= 0 || size_t(w) * size_t(h) > MAX_DECODE_PIXELS) {
        jpeg_abort_decompress(jpeg);
        return -1;
    }
    int num = w == want_w && h == want_h ? 8 : pick_scale(int(w), int(h), want_w, want_h);
    jpeg->scale_num = unsigned(num);
    jpeg->scale_denom = 8;
    jpeg->out_color_space = JCS_EXT_BGRA;
    jpeg_calc_output_dimensions(jpeg);
    long sw = long(jpeg->output_width), sh = long(jpeg->output_height);
    if (size_t(sw) * size_t(sh) > MAX_DECODE_PIXELS || jpeg->output_components != 4) {
        jpeg_abort_decompress(jpeg);
        return -1;
    }
    jpeg_start_decompress(jpeg);

    if (sw == want_w && sh == want_h) {
        while (jpeg->output_scanline < jpeg->output_height) {
            JSAMPROW row = picture + size_t(jpeg->output_scanline) * size_t(sw) * 4;
            jpeg_read_scanlines(jpeg, &row, 1);
        }
    } else {
        // One source row at a time; each destination row takes the source row nearest to it.
        JSAMPARRAY row = (*jpeg->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(jpeg), JPOOL_IMAGE,
                                                    JDIMENSION(sw * 4), 1);
        long y = 0;
        while (jpeg->output_scanline < jpeg->output_height && y < want_h) {
            long source = long(jpeg->output_scanline);
            jpeg_read_scanlines(jpeg, row, 1);
            for (; y < want_h && nearest(y, sh, want_h) == source; y++) {
                unsigned char *out = picture + size_t(y) * size_t(want_w) * 4;
                for (long x = 0; x < want_w; x++) {
                    const unsigned char *p = row[0] + size_t(nearest(x, sw, want_w)) * 4;
                    out[4 * x] = p[0];
                    out[4 * x + 1] = p[1];
                    out[4 * x + 2] = p[2];
                    out[4 * x + 3] = p[3];
                }
            }
        }
        // The rows below the last one needed are still read: a damaged end refuses the stream.
        while (jpeg->output_scanline < jpeg->output_height)
            jpeg_read_scanlines(jpeg, row, 1);
    }
    jpeg_finish_decompress(jpeg);
    return 0;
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

    try {
        d->picture.resize(size_t(want_w) * want_h * 4);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    const unsigned char *in = reinterpret_cast<const unsigned char *>(config->input);
    if (decode(d, in, config->length, want_w, want_h) != 0)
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
    jpeg_destroy_decompress(&d->jpeg);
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
    return d == nullptr ? 0 : d->picture.capacity();
}

int jpegd_standin_scans_read(void *decoder)
{
    Decoder *d = static_cast<Decoder *>(decoder);
    return d == nullptr ? 0 : d->limit.scans;
}
