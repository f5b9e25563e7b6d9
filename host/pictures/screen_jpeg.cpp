// JPEGs for the screen, checked as the device's decoder takes them (pictures/screen_jpeg.h).
#include "pictures/screen_jpeg.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/file_read.h"
#include "device/link.h"
#include "pictures/turbojpeg_loaded.h"

// Decides whether a JPEG can go to the device byte for byte, and makes one small JPEG that can.
// For a file, screen_jpeg_as_it_stands bounds the read, has jpeg_marks walk the segments for
// turning and colour profile, and checks the size in the header. It then calls jpeg_as_it_stands
// for colour space and coding, which ends in device_decodes, a full trial decode. Each step opens
// and destroys its own TurboJPEG handle, so they share only the call table from turbojpeg().
bool device_decodes(const std::vector<unsigned char> &jpeg, std::string *why)
{
    const TurboJpeg *t = turbojpeg(why);
    tjhandle tj = t != nullptr ? t->init_decompress() : nullptr;
    if (tj == nullptr) {
        // When the library itself is unavailable, turbojpeg() has already put its reason in *why,
        // which this must not overwrite.
        if (t != nullptr)
            *why = "the decoder cannot start";
        return false;
    }
    int w = 0, h = 0, sub = 0, cs = 0;
    bool ok = false;
    if (t->decompress_header(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs) != 0) {
        *why = std::string("the decoder refuses it: ") + t->error_text(tj);
    } else if (w != kScreenSide || h != kScreenSide) {
        *why = std::to_string(w) + "x" + std::to_string(h) + ", not 400x400";
    } else {
        // The device's decoder: BGRA, default flags, any warning a refusal.
        std::vector<unsigned char> bgra(size_t(w) * h * 4);
        // Pitch 0 means rows packed without padding, which matches a buffer of w * h * 4 bytes.
        ok = t->decompress(tj, jpeg.data(), jpeg.size(), bgra.data(), w, 0, h, TJPF_BGRA, 0) == 0;
        if (!ok)
            *why = std::string("the decoder refuses it: ") + t->error_text(tj);
    }
    t->destroy(tj);
    return ok;
}

bool jpeg_as_it_stands(const std::string &data, int orientation, std::string *why_not)
{
    if (orientation != 1) {
        *why_not = "EXIF orientation " + std::to_string(orientation) + " applied";
        return false;
    }
    if (data.size() > size_t(kPayloadLen)) {
        *why_not = "larger than the block";
        return false;
    }
    const TurboJpeg *t = turbojpeg(why_not);
    tjhandle tj = t != nullptr ? t->init_decompress() : nullptr;
    if (tj == nullptr) {
        if (t != nullptr)
            *why_not = "the decoder cannot start";
        return false;
    }
    // The header call's result is not checked: if it fails without setting cs, the -1 matches no
    // colour space and the data is refused below.
    int w = 0, h = 0, sub = 0, cs = -1;
    t->decompress_header(tj, reinterpret_cast<const unsigned char *>(data.data()), data.size(), &w, &h, &sub, &cs);
    t->destroy(tj);
    if (cs == TJCS_CMYK || cs == TJCS_YCCK) {
        *why_not = "CMYK";
        return false;
    }
    if (cs != TJCS_YCbCr && cs != TJCS_GRAY) {
        *why_not = "colour space not YCbCr";
        return false;
    }
    // The frame header: only SOF0, baseline Huffman, is plain.
    for (size_t i = 2; i + 3 < data.size();) {
        if (static_cast<unsigned char>(data[i]) != 0xff) {
            i++;
            continue;
        }
        unsigned char m = static_cast<unsigned char>(data[i + 1]);
        // Fill bytes, TEM and the restart markers carry no length field, so reading one would jump
        // to a meaningless place; the search moves on by a byte instead.
        if (m == 0xff || m == 0x01 || (m >= 0xd0 && m <= 0xd7)) {
            i++;
            continue;
        }
        // C4, C8 and CC lie in the same range but are not frame headers: they are Huffman tables,
        // a reserved code and arithmetic conditioning.
        if (m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc) {
            if (m != 0xc0) {
                *why_not = m == 0xc2 || m == 0xc6 || m == 0xca ? "progressive" : "not baseline";
                return false;
            }
            break;
        }
        if (m == 0xda)
            break;
        // The length counts its own two bytes but not the marker: FF E0 00 10 moves i by 2 + 16 =
        // 18. Even a length of 0 advances by 2, so the loop ends.
        i += 2 + (size_t(static_cast<unsigned char>(data[i + 2])) << 8 | static_cast<unsigned char>(data[i + 3]));
    }
    std::vector<unsigned char> v(data.begin(), data.end());
    return device_decodes(v, why_not);
}

namespace {

// What the segments before a JPEG's scan say about turning and colour. known is false for
// anything this reading does not follow (then prepare_picture decides).
struct JpegMarks {
    // Set only once the walk reaches the start of scan; until then the other fields may be
    // incomplete.
    bool known = false;
    int orientation = 1;  // EXIF orientation of the first IFD, 1 without EXIF
    bool icc = false;     // an embedded colour profile
};

unsigned read16(const unsigned char *p, bool big)
{
    return big ? unsigned(p[0]) << 8 | p[1] : unsigned(p[1]) << 8 | p[0];
}

// The caller guarantees four bytes at p. The casts come before the shifts because a byte of 0x80
// or more, promoted to int, would overflow when shifted by 24.
uint32_t read32(const unsigned char *p, bool big)
{
    return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
               : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// The orientation in a TIFF block's first IFD; 0 when the block has no such entry or is not read.
int tiff_orientation(const unsigned char *t, size_t n)
{
    if (n < 8 || !(memcmp(t, "II", 2) == 0 || memcmp(t, "MM", 2) == 0))
        return 0;
    bool big = t[0] == 'M';
    if (read16(t + 2, big) != 42)
        return 0;
    uint32_t ifd = read32(t + 4, big);
    // Testing ifd > n first keeps the unsigned n - ifd from wrapping.
    if (ifd > n || n - ifd < 2)
        return 0;
    unsigned entries = read16(t + ifd, big);
    // Entries take 12 bytes each after the two-byte count. With n = 26 and ifd = 8, (26 - 8 - 2) /
    // 12 = 1, so a count of 2 is refused.
    if ((n - ifd - 2) / 12 < entries)
        return 0;
    for (unsigned i = 0; i < entries; i++) {
        const unsigned char *e = t + ifd + 2 + 12 * i;
        // Only a single SHORT (type 3, count 1) is accepted; its value sits in the first two bytes
        // of the entry's value field.
        if (read16(e, big) == 0x0112)
            return read16(e + 2, big) == 3 && read32(e + 4, big) == 1 ? int(read16(e + 8, big)) : 0;
    }
    return 0;
}

// Stricter than the frame search in jpeg_as_it_stands: a byte out of place ends the walk with
// known false instead of being skipped. The caller has already checked the opening FF D8.
JpegMarks jpeg_marks(const std::string &data)
{
    JpegMarks m;
    const unsigned char *d = reinterpret_cast<const unsigned char *>(data.data());
    const size_t n = data.size();
    int exif = 0;
    size_t i = 2;
    for (;;) {
        if (i + 1 >= n || d[i] != 0xff)
            return m;
        unsigned char k = d[i + 1];
        if (k == 0xff) {
            i++;
            continue;
        }
        if (k == 0xda)
            break;
        if (k == 0x01 || (k >= 0xd0 && k <= 0xd7)) {
            i += 2;
            continue;
        }
        if (i + 3 >= n)
            return m;
        size_t len = size_t(d[i + 2]) << 8 | d[i + 3];
        // A length below 2 would make len - 2 wrap, and one past the end would let the comparisons
        // below read outside data.
        if (len < 2 || len > n - i - 2)
            return m;
        const unsigned char *seg = d + i + 4;
        size_t seg_len = len - 2;
        if (k == 0xe1 && seg_len >= 6 && memcmp(seg, "Exif\0\0", 6) == 0) {
            // Two Exif blocks could disagree about the orientation, so neither is relied on.
            if (++exif > 1)
                return m;
            // An Exif block without a readable orientation gives 0 and leaves known false, whereas
            // a file with no Exif at all keeps 1.
            m.orientation = tiff_orientation(seg + 6, seg_len - 6);
            if (m.orientation == 0)
                return m;
        }
        if (k == 0xe2 && seg_len >= 12 && memcmp(seg, "ICC_PROFILE\0", 12) == 0)
            m.icc = true;
        i += 2 + len;
    }
    m.known = true;
    return m;
}

}  // namespace

bool screen_jpeg_as_it_stands(const std::string &path, ScreenPicture *p)
{
    // Larger than the block is never sent as it stands.
    static const FileKind kScreenJpeg = {"a picture", size_t(kPayloadLen)};
    std::string data, err;
    if (read_whole_file(path, kScreenJpeg, &data, &err) != 0 || data.size() < 4 ||
        memcmp(data.data(), "\xff\xd8\xff", 3) != 0)
        return false;
    JpegMarks m = jpeg_marks(data);
    if (!m.known || m.icc || m.orientation != 1)
        return false;
    std::string why;
    const TurboJpeg *t = turbojpeg(&why);
    tjhandle tj = t != nullptr ? t->init_decompress() : nullptr;
    int w = 0, h = 0, sub = 0, cs = 0;
    bool square = tj != nullptr &&
                  t->decompress_header(tj, reinterpret_cast<const unsigned char *>(data.data()), data.size(), &w, &h,
                                       &sub, &cs) == 0 &&
                  w == kScreenSide && h == kScreenSide;
    if (tj != nullptr)
        t->destroy(tj);
    // The orientation is passed as 1 because the marks were checked above. The reason in why is
    // dropped; *p is still untouched here.
    if (!square || !jpeg_as_it_stands(data, 1, &why))
        return false;
    p->source = path;
    p->format = "JPEG";
    p->width = p->height = kScreenSide;
    p->jpeg.assign(data.begin(), data.end());
    p->quality = 0;
    p->delay_ms = 0;
    p->note = "sent as it stands";
    return true;
}

std::vector<unsigned char> check_picture_jpeg()
{
    // A grey ramp: some hundreds of bytes, yet every block decodes to something.
    std::vector<unsigned char> grey(size_t(kScreenSide) * kScreenSide);
    // The sum x + y runs from 0 to 798, so the grey goes from 0 at the top left to 798 * 255 / 798
    // = 255 at the bottom right.
    for (int y = 0; y < kScreenSide; y++)
        for (int x = 0; x < kScreenSide; x++)
            grey[size_t(y) * kScreenSide + x] = static_cast<unsigned char>((x + y) * 255 / (2 * kScreenSide - 2));
    std::vector<unsigned char> jpeg;
    std::string why;
    const TurboJpeg *t = turbojpeg(&why);
    tjhandle tj = t != nullptr ? t->init_compress() : nullptr;
    if (tj == nullptr)
        return jpeg;
    // A null buf makes the encoder allocate the output, so it must go back through the library's
    // own free, after the bytes are copied out.
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    if (t->compress(tj, grey.data(), kScreenSide, 0, kScreenSide, TJPF_GRAY, &buf, &size, TJSAMP_GRAY, 75, 0) == 0)
        jpeg.assign(buf, buf + size);
    t->free(buf);
    t->destroy(tj);
    return jpeg;
}
