// Header reading for the budget (pictures/budget.h): each reader walks the file's structure once,
// never allocating what a header claims.
#include "pictures/budget.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <zlib.h>

namespace {

using budget::kMostDecodedPixels;
using budget::kMostPictureBytes;
using budget::kMostScans;

uint32_t be16(std::string_view d, size_t at)
{
    return uint32_t(static_cast<unsigned char>(d[at])) << 8 | static_cast<unsigned char>(d[at + 1]);
}

uint32_t be32(std::string_view d, size_t at)
{
    return be16(d, at) << 16 | be16(d, at + 2);
}

uint32_t le(std::string_view d, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | static_cast<unsigned char>(d[at + size_t(i)]);
    return v;
}

std::string mib(size_t bytes)
{
    return std::to_string((bytes + (size_t(1) << 20) - 1) >> 20) + " MiB";
}

std::string size_text(long long w, long long h)
{
    return std::to_string(w) + "x" + std::to_string(h);
}

// --- JPEG: the frame header, and the scans counted by skipping their entropy-coded data.

bool jpeg_header(std::string_view d, PictureCost *c, std::string *why)
{
    auto damaged = [&](const std::string &what) {
        *why = "a damaged JPEG picture (" + what + ")";
        return false;
    };
    if (d.size() < 4 || static_cast<unsigned char>(d[0]) != 0xFF || static_cast<unsigned char>(d[1]) != 0xD8)
        return damaged("no start of image");
    bool frame = false;
    int first_scan_components = 0;
    size_t at = 2;
    for (;;) {
        // Fill bytes (0xFF) may come before a marker.
        while (at < d.size() && static_cast<unsigned char>(d[at]) != 0xFF)
            at++;
        while (at < d.size() && static_cast<unsigned char>(d[at]) == 0xFF)
            at++;
        if (at >= d.size())
            break;  // cut: libvips refuses it as truncated; nothing more to count
        unsigned m = static_cast<unsigned char>(d[at++]);
        if (m == 0xD9)
            break;
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7))
            continue;
        if (at + 2 > d.size())
            break;
        size_t len = be16(d, at);
        if (len < 2 || at + len > d.size())
            return damaged("a segment runs past the end of the file");
        std::string_view seg = d.substr(at + 2, len - 2);
        at += len;
        bool sof = (m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof) {
            if (frame)
                return damaged("two frame headers");
            if (seg.size() < 6)
                return damaged("a short frame header");
            frame = true;
            c->height = be16(seg, 1);
            c->width = be16(seg, 3);
            c->components = static_cast<unsigned char>(seg[5]);
            c->progressive = m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE;
            c->arithmetic = m >= 0xC9;
            if (c->components < 1 || c->components > 4 || seg.size() < 6 + size_t(c->components) * 3)
                return damaged("a frame header of " + std::to_string(c->components) + " components");
            // Coefficients kept for a picture of several scans: 64 of 2 bytes per 8 x 8 block of
            // each component, at its sampling.
            int hmax = 1, vmax = 1;
            for (int k = 0; k < c->components; k++) {
                unsigned s = static_cast<unsigned char>(seg[6 + size_t(k) * 3 + 1]);
                hmax = std::max<int>(hmax, int(s >> 4));
                vmax = std::max<int>(vmax, int(s & 15));
            }
            size_t coefficients = 0;
            for (int k = 0; k < c->components; k++) {
                unsigned s = static_cast<unsigned char>(seg[6 + size_t(k) * 3 + 1]);
                int hs = std::max(1, int(s >> 4)), vs = std::max(1, int(s & 15));
                size_t bw = (size_t(c->width) * size_t(hs) + size_t(hmax) * 8 - 1) / (size_t(hmax) * 8);
                size_t bh = (size_t(c->height) * size_t(vs) + size_t(vmax) * 8 - 1) / (size_t(vmax) * 8);
                coefficients += (bw + 1) * (bh + 1) * 128;
            }
            c->bytes = coefficients;  // counted below only when the picture keeps them
            continue;
        }
        if (m != 0xDA)
            continue;
        if (!frame)
            return damaged("a scan before the frame header");
        if (seg.empty())
            return damaged("a short scan header");
        if (++c->scans == 1)
            first_scan_components = static_cast<unsigned char>(seg[0]);
        if (c->scans > kMostScans) {
            // Counting stops here: the file is refused whatever follows.
            *why = std::string("a JPEG picture of more than ") + std::to_string(kMostScans) +
                   " scans, more than lcdctl decodes (each scan is a pass over the whole picture)";
            return false;
        }
        // The scan's data: up to the next marker that is not a stuffed 0x00 or a restart.
        for (;;) {
            const void *ff = memchr(d.data() + at, 0xFF, d.size() - at);
            if (ff == nullptr) {
                at = d.size();
                break;
            }
            at = size_t(static_cast<const char *>(ff) - d.data());
            if (at + 1 >= d.size()) {
                at = d.size();
                break;
            }
            unsigned n = static_cast<unsigned char>(d[at + 1]);
            if (n == 0x00 || (n >= 0xD0 && n <= 0xD7) || n == 0xFF) {
                at += n == 0xFF ? 1 : 2;
                continue;
            }
            break;
        }
    }
    if (!frame)
        return damaged("no frame header");
    if (c->width == 0 || c->height == 0)
        return damaged("a frame of " + size_text(c->width, c->height) + " pixels");
    c->progressive = c->progressive || c->scans > 1 || (first_scan_components > 0 && first_scan_components < c->components);
    if (!c->progressive)
        c->bytes = 0;
    return true;
}

// --- PNG: every chunk within the file, those beside the picture bounded, inflated ones too.

// The bytes that z inflates to, stopping past limit.
size_t inflated_size(std::string_view z, size_t limit)
{
    z_stream s = {};
    if (inflateInit(&s) != Z_OK)
        return limit + 1;
    unsigned char out[16384];
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(z.data()));
    s.avail_in = static_cast<uInt>(z.size());
    size_t total = 0;
    int r = Z_OK;
    while (r == Z_OK && total <= limit) {
        s.next_out = out;
        s.avail_out = sizeof out;
        r = inflate(&s, Z_NO_FLUSH);
        total += sizeof out - s.avail_out;
        if (r == Z_BUF_ERROR || (r == Z_OK && s.avail_out != 0 && s.avail_in == 0))
            break;
    }
    inflateEnd(&s);
    return total;
}

bool png_header(std::string_view d, PictureCost *c, std::string *why)
{
    auto damaged = [&](const std::string &what) {
        *why = "a damaged PNG picture (" + what + ")";
        return false;
    };
    size_t at = 8, chunks = 0, beside = 0;
    bool ihdr = false;
    while (at < d.size()) {
        if (d.size() - at < 12)
            return damaged("a chunk cut short at byte " + std::to_string(at));
        uint32_t len = be32(d, at);
        std::string type(d.substr(at + 4, 4));
        bool named = std::all_of(type.begin(), type.end(), [](char ch) {
            return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
        });
        if (!named)
            return damaged("a chunk without a name at byte " + std::to_string(at));
        size_t left = d.size() - at - 12;
        if (len > 0x7FFFFFFFu || len > left)
            return damaged("its " + type + " chunk claims " + std::to_string(len) + " bytes, " + std::to_string(left) +
                           " are left in the file");
        std::string_view body = d.substr(at + 8, len);
        at += 12 + size_t(len);
        if (!ihdr) {
            if (type != "IHDR" || len != 13)
                return damaged("it does not start with its header chunk");
            ihdr = true;
            c->width = be32(body, 0);
            c->height = be32(body, 4);
            continue;
        }
        if (type == "IEND")
            break;
        // A chunk beside the picture that libpng reads into memory: text, palettes, profiles and
        // the like. The picture's data (IDAT, and an animation's fdAT that libpng passes over)
        // and chunks it does not know, which it skips unread, cost nothing here.
        static const char *const kept[] = {"bKGD", "cHRM", "cICP", "eXIf", "gAMA", "hIST", "iCCP", "iTXt", "oFFs",
                                           "pCAL", "pHYs", "sBIT", "sCAL", "sPLT", "sRGB", "tEXt", "tIME", "tRNS",
                                           "zTXt"};
        if (std::none_of(std::begin(kept), std::end(kept), [&](const char *k) { return type == k; }))
            continue;
        if (++chunks > size_t(budget::kMostPngChunks)) {
            *why = "a PNG picture of more than " + std::to_string(budget::kMostPngChunks) +
                   " chunks beside its picture, more than lcdctl reads";
            return false;
        }
        size_t bytes = len;
        size_t room = budget::kMostPngChunkBytes - std::min(beside, budget::kMostPngChunkBytes);
        if (type == "zTXt" || type == "iCCP") {
            size_t nul = body.find('\0');
            if (nul != std::string_view::npos && nul + 2 <= body.size())
                bytes += inflated_size(body.substr(nul + 2), room);
        } else if (type == "iTXt") {
            // keyword NUL, compression flag, method, language NUL, translated keyword NUL, text
            size_t k = body.find('\0');
            if (k != std::string_view::npos && k + 2 < body.size() && body[k + 1] == 1) {
                size_t lang = body.find('\0', k + 3);
                size_t tr = lang == std::string_view::npos ? lang : body.find('\0', lang + 1);
                if (tr != std::string_view::npos)
                    bytes += inflated_size(body.substr(tr + 1), room);
            }
        }
        beside += bytes;
        if (beside > budget::kMostPngChunkBytes) {
            *why = "a PNG picture whose chunks beside its picture (" + type + " and others) hold more than " +
                   mib(budget::kMostPngChunkBytes) + ", more than lcdctl reads";
            return false;
        }
    }
    if (!ihdr)
        return damaged("no header chunk");
    return true;
}

// --- GIF: the frames counted by walking the blocks; the canvas as large as a frame reaches.

bool gif_header(std::string_view d, PictureCost *c, std::string *why)
{
    auto damaged = [&](const std::string &what) {
        *why = "a damaged GIF picture (" + what + ")";
        return false;
    };
    if (d.size() < 13)
        return damaged("a header cut short");
    c->width = le(d, 6, 2);
    c->height = le(d, 8, 2);
    size_t at = 13;
    unsigned flags = static_cast<unsigned char>(d[10]);
    if (flags & 0x80)
        at += 3 * (size_t(2) << (flags & 7));
    int frames = 0;
    auto skip_blocks = [&]() {
        while (at < d.size()) {
            size_t n = static_cast<unsigned char>(d[at]);
            at += 1 + n;
            if (n == 0)
                return true;
        }
        return false;
    };
    while (at < d.size()) {
        unsigned b = static_cast<unsigned char>(d[at++]);
        if (b == 0x3B)
            break;
        if (b == 0x21) {
            if (at >= d.size())
                break;
            at++;
            if (!skip_blocks())
                break;
        } else if (b == 0x2C) {
            if (d.size() - at < 9)
                break;
            long long x = le(d, at, 2), y = le(d, at + 2, 2), w = le(d, at + 4, 2), h = le(d, at + 6, 2);
            unsigned f = static_cast<unsigned char>(d[at + 8]);
            at += 9;
            if (f & 0x80)
                at += 3 * (size_t(2) << (f & 7));
            at++;  // the code size
            frames++;
            c->width = std::max(c->width, x + w);
            c->height = std::max(c->height, y + h);
            if (!skip_blocks())
                break;
        } else {
            break;  // what follows is not read by the decoder either
        }
    }
    c->frames = std::max(frames, 1);
    return true;
}

// --- WebP: the canvas from VP8X, the frames counted from its chunks.

bool webp_header(std::string_view d, PictureCost *c, std::string *why)
{
    auto damaged = [&](const std::string &what) {
        *why = "a damaged WebP picture (" + what + ")";
        return false;
    };
    if (d.size() < 20)
        return damaged("a header cut short");
    size_t at = 12;
    int frames = 0;
    bool canvas = false;
    while (d.size() - at >= 8) {
        std::string_view type = d.substr(at, 4);
        size_t len = le(d, at + 4, 4);
        size_t body = at + 8;
        if (len > d.size() - body)
            len = d.size() - body;  // cut: the loader says so
        if (type == "VP8X" && len >= 10) {
            c->width = le(d, body + 4, 3) + 1;
            c->height = le(d, body + 7, 3) + 1;
            canvas = true;
        } else if (type == "ANMF") {
            frames++;
        } else if (!canvas && (type == "VP8 " || type == "VP8L")) {
            if (type == "VP8 " && len >= 10) {
                c->width = le(d, body + 6, 2) & 0x3fff;
                c->height = le(d, body + 8, 2) & 0x3fff;
            } else if (type == "VP8L" && len >= 5) {
                c->width = (le(d, body + 1, 4) & 0x3fff) + 1;
                c->height = (le(d, body + 1, 4) >> 14 & 0x3fff) + 1;
            }
        }
        at = body + len + (len & 1);
        if (at > d.size())
            break;
    }
    c->frames = std::max(frames, 1);
    return true;
}

// --- BMP: the sides from the header.

bool bmp_header(std::string_view d, PictureCost *c, std::string *why)
{
    if (d.size() < 26) {
        *why = "a damaged BMP picture (a header cut short)";
        return false;
    }
    if (le(d, 14, 4) == 12) {
        c->width = le(d, 18, 2);
        c->height = le(d, 20, 2);
    } else {
        c->width = std::llabs(static_cast<int32_t>(le(d, 18, 4)));
        c->height = std::llabs(static_cast<int32_t>(le(d, 22, 4)));
    }
    return true;
}

std::mutex share_m;
std::condition_variable share_cv;
size_t share_held = 0, share_most = 0;
unsigned long long share_next = 0, share_serving = 0;

}  // namespace

bool picture_cost(const char *format, std::string_view data, int frames_decoded, bool full_size, PictureCost *c,
                  std::string *why)
{
    *c = PictureCost();
    const std::string f = format;
    bool ok = f == "JPEG"   ? jpeg_header(data, c, why)
              : f == "PNG"  ? png_header(data, c, why)
              : f == "GIF"  ? gif_header(data, c, why)
              : f == "WebP" ? webp_header(data, c, why)
              : f == "BMP"  ? bmp_header(data, c, why)
                            : (*why = "not a picture lcdctl reads", false);
    if (!ok)
        return false;
    const long long pixels = c->width * c->height;
    const int frames = std::max(1, std::min(frames_decoded, c->frames));
    if (pixels > 0 && frames > 1 && frames * pixels > kMostDecodedPixels) {
        *why = "a " + f + " animation of " + std::to_string(c->frames) + " frames over a " +
               size_text(c->width, c->height) + " canvas, more than lcdctl decodes (at most " +
               std::to_string(kMostDecodedPixels) + " pixels over the frames decoded, here " +
               std::to_string(frames) + " x " + std::to_string(pixels) + ")";
        return false;
    }
    // Bytes a pixel while decoded: a theme's image at full size in 4; libvips shrinks a JPEG
    // while it decodes it (a 200-megapixel photo costs about 100 MB), decodes PNG in strips that
    // grow with the width, WebP and GIF a canvas at a time beside the frame, BMP in 16-bit
    // channels beside its own copy. What libvips and its threads need whatever the picture is
    // outside this: it is part of the peak beside the share.
    double per_pixel = full_size ? 4 : f == "JPEG" ? 0.5 : f == "PNG" ? 6 : f == "BMP" ? 25 : 8;
    c->bytes += static_cast<size_t>(double(pixels) * per_pixel);
    // A picture decoded a strip at a time is bounded by the pixels its format may have, which
    // the callers check with their own words; one that keeps its coefficients is bounded here.
    if (c->progressive && c->bytes > kMostPictureBytes) {
        *why = std::string("a ") + (c->progressive ? "progressive " : "") + f + " picture of " +
               size_text(c->width, c->height) + (c->components == 4 ? " in CMYK" : "") + " that needs about " +
               mib(c->bytes) + " to decode, more than lcdctl decodes at once (" + mib(kMostPictureBytes) + ")";
        return false;
    }
    return true;
}

BudgetShare::BudgetShare(size_t bytes) : bytes_(std::min(bytes, budget::kPreparingBytes))
{
    std::unique_lock<std::mutex> l(share_m);
    const unsigned long long ticket = share_next++;
    share_cv.wait(l, [&] { return share_serving == ticket && share_held + bytes_ <= budget::kPreparingBytes; });
    share_serving++;
    share_held += bytes_;
    share_most = std::max(share_most, share_held);
    l.unlock();
    share_cv.notify_all();
}

BudgetShare::~BudgetShare()
{
    {
        std::lock_guard<std::mutex> l(share_m);
        share_held -= bytes_;
    }
    share_cv.notify_all();
}

size_t budget_share_held()
{
    std::lock_guard<std::mutex> l(share_m);
    return share_held;
}

size_t budget_share_most_held()
{
    std::lock_guard<std::mutex> l(share_m);
    return share_most;
}
