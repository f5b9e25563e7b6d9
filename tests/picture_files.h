// Picture files of every format lcdctl reads, made with libvips for tests (the code under test
// reads them with libvips too, so each test also checks what it gets back pixel by pixel).
#pragma once

#include <cstdint>
#include <string>
#include <turbojpeg.h>
#include <vector>
#include <vips/vips8>
#include <zlib.h>

// w x h RGB (3 bytes a pixel) as a file of format: "jpg", "png", "gif", "bmp", "webp". With
// frames > 1, rgb holds that many pictures one under the other and the file is an animated GIF
// showing each for delay_ms. orientation, when not 1, is stored as the EXIF tag of a JPEG.
// Returns the file's bytes, or "" when the library refuses.
inline std::string picture_file(const std::vector<unsigned char> &rgb, int w, int h, const std::string &format,
                                int orientation = 1, int frames = 1, int delay_ms = 100)
{
    static const bool ready = vips_init("tests") == 0;
    if (!ready)
        return "";
    try {
        vips::VImage img = vips::VImage::new_from_memory(const_cast<unsigned char *>(rgb.data()), rgb.size(), w,
                                                         h * frames, 3, VIPS_FORMAT_UCHAR)
                               .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        if (frames > 1) {
            img.set(VIPS_META_PAGE_HEIGHT, h);
            img.set("delay", std::vector<int>(size_t(frames), delay_ms));
            img.set("loop", 0);
        }
        if (orientation != 1)
            img.set(VIPS_META_ORIENTATION, orientation);
        VipsBlob *blob = format == "bmp"   ? img.magicksave_buffer(vips::VImage::option()->set("format", "bmp"))
                         : format == "jpg" ? img.jpegsave_buffer(vips::VImage::option()->set("Q", 92))
                                           : nullptr;
        if (blob != nullptr) {
            size_t len = 0;
            const void *data = vips_blob_get(blob, &len);
            std::string out(static_cast<const char *>(data), len);
            vips_area_unref(VIPS_AREA(blob));
            return out;
        }
        void *buf = nullptr;
        size_t len = 0;
        img.write_to_buffer(("." + format).c_str(), &buf, &len);
        std::string out(static_cast<char *>(buf), len);
        g_free(buf);
        return out;
    } catch (const vips::VError &) {
        return "";
    }
}

// w x h sRGB colours (3 bytes a pixel) as a file of format ("png", "jpg") whose numbers are in
// another colour space with its ICC profile embedded: "p3" (Display P3, the profile libvips
// carries), or "damaged": the numbers unchanged and a profile of 300 bytes of noise in its
// place (a JPEG whatever format says). Returns "" when the library refuses.
inline std::string profiled_file(const std::vector<unsigned char> &rgb, int w, int h, const std::string &format,
                                 const std::string &profile)
{
    static const bool ready = vips_init("tests") == 0;
    if (!ready)
        return "";
    try {
        vips::VImage img = vips::VImage::new_from_memory(const_cast<unsigned char *>(rgb.data()), rgb.size(), w, h,
                                                         3, VIPS_FORMAT_UCHAR)
                               .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        if (profile == "damaged") {
            // libvips drops a profile it cannot read before it saves: the segment is put in here.
            std::string noise(300, '\0');
            for (size_t i = 0; i < noise.size(); i++)
                noise[i] = static_cast<char>(i * 37 + 11);
            std::string body = std::string("ICC_PROFILE\0\x01\x01", 14) + noise;
            std::string segment = "\xff\xe2" + std::string(1, char((body.size() + 2) >> 8)) +
                                  std::string(1, char((body.size() + 2) & 0xff)) + body;
            VipsBlob *blob = img.jpegsave_buffer(vips::VImage::option()->set("Q", 92));
            size_t len = 0;
            const char *data = static_cast<const char *>(vips_blob_get(blob, &len));
            std::string out = std::string(data, 2) + segment + std::string(data + 2, len - 2);
            vips_area_unref(VIPS_AREA(blob));
            return out;
        }
        img = img.icc_transform(profile.c_str(), vips::VImage::option()->set("input_profile", "srgb"));
        void *buf = nullptr;
        size_t len = 0;
        img.write_to_buffer(("." + format).c_str(), &buf, &len);
        std::string out(static_cast<char *>(buf), len);
        g_free(buf);
        return out;
    } catch (const vips::VError &) {
        return "";
    }
}

// w x h CMYK (4 bytes a pixel, 0 = no ink) as a JPEG, stored inverted as print work flows store
// it (Adobe's convention: 255 = no ink).
inline std::string cmyk_jpeg_file(std::vector<unsigned char> cmyk, int w, int h)
{
    for (unsigned char &v : cmyk)
        v = static_cast<unsigned char>(255 - v);
    tjhandle tj = tjInitCompress();
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    std::string out;
    if (tjCompress2(tj, cmyk.data(), w, 0, h, TJPF_CMYK, &buf, &size, TJSAMP_444, 90, 0) == 0)
        out.assign(reinterpret_cast<char *>(buf), size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

// Files of a few dozen bytes whose headers claim a picture of w x h: a reader that trusts the
// header before the data shows it in its memory.

inline std::string be32(uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

inline std::string le16(uint32_t v)
{
    return {char(v), char(v >> 8)};
}

inline std::string le32(uint32_t v)
{
    return le16(v) + le16(v >> 16);
}

// RGBA of depth 8 or 16 bits a channel; the data is a few rows of zeros.
inline std::string png_claiming(uint32_t w, uint32_t h, int depth)
{
    auto chunk = [](const std::string &type, const std::string &data) {
        std::string td = type + data;
        uLong crc = crc32(0, reinterpret_cast<const Bytef *>(td.data()), static_cast<uInt>(td.size()));
        return be32(static_cast<uint32_t>(data.size())) + td + be32(static_cast<uint32_t>(crc));
    };
    std::string zeros(64, '\0');
    uLongf len = compressBound(zeros.size());
    std::string idat(len, '\0');
    compress(reinterpret_cast<Bytef *>(&idat[0]), &len, reinterpret_cast<const Bytef *>(zeros.data()), zeros.size());
    idat.resize(len);
    std::string ihdr = be32(w) + be32(h) + std::string({char(depth), 6, 0, 0, 0});
    return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

// One frame that fills the screen of w x h, with the data of one pixel.
inline std::string gif_claiming(uint16_t w, uint16_t h)
{
    std::string colours("\x00\x00\x00\xff\xff\xff", 6);
    return "GIF89a" + le16(w) + le16(h) + std::string("\x80\x00\x00", 3) + colours + "," + le32(0) + le16(w) +
           le16(h) + std::string("\x00\x02\x02\x44\x01\x00", 6) + ";";
}

// 24 bits a pixel, uncompressed, with a few bytes of data.
inline std::string bmp_claiming(int32_t w, int32_t h)
{
    std::string info = le32(40) + le32(uint32_t(w)) + le32(uint32_t(h)) + le16(1) + le16(24) + std::string(24, '\0');
    return "BM" + le32(14 + 40 + 16) + le32(0) + le32(14 + 40) + info + std::string(16, '\0');
}

// A 16 x 16 JPEG whose frame header says w x h.
inline std::string jpeg_claiming(uint16_t w, uint16_t h)
{
    std::vector<unsigned char> grey(16 * 16 * 3, 128);
    tjhandle tj = tjInitCompress();
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    std::string out;
    if (tjCompress2(tj, grey.data(), 16, 0, 16, TJPF_RGB, &buf, &size, TJSAMP_444, 90, 0) == 0)
        out.assign(reinterpret_cast<char *>(buf), size);
    tjFree(buf);
    tjDestroy(tj);
    size_t sof = out.find("\xff\xc0");
    if (sof == std::string::npos)
        return "";
    out.replace(sof + 5, 4, std::string({char(h >> 8), char(h), char(w >> 8), char(w)}));
    return out;
}

// An animation on a canvas of w x h: two frames of 16 x 16.
inline std::string webp_claiming(uint32_t w, uint32_t h)
{
    std::string still = picture_file(std::vector<unsigned char>(16 * 16 * 3, 128), 16, 16, "webp");
    size_t at = still.find("VP8 ");
    if (at == std::string::npos || at + 8 > still.size())
        return "";
    uint32_t n = 0;
    for (int i = 3; i >= 0; i--)
        n = n << 8 | static_cast<unsigned char>(still[at + 4 + size_t(i)]);
    std::string frame = still.substr(at, 8 + n + (n & 1));
    auto u24 = [](uint32_t v) { return std::string({char(v), char(v >> 8), char(v >> 16)}); };
    auto chunk = [](const std::string &type, const std::string &data) {
        return type + le32(static_cast<uint32_t>(data.size())) + data + (data.size() % 2 ? std::string(1, '\0') : "");
    };
    std::string anmf = chunk("ANMF", u24(0) + u24(0) + u24(15) + u24(15) + u24(100) + std::string(1, '\0') + frame);
    std::string body = "WEBP" + chunk("VP8X", std::string("\x02\x00\x00\x00", 4) + u24(w - 1) + u24(h - 1)) +
                       chunk("ANIM", std::string(6, '\0')) + anmf + anmf;
    return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

// A lossless WebP of w x h (at most 16384 a side) whose data stops after its header.
inline std::string webp_lossless_claiming(uint32_t w, uint32_t h)
{
    std::string vp8l = "\x2f" + le32((w - 1) | (h - 1) << 14) + std::string(9, '\0');
    std::string body = "WEBPVP8L" + le32(static_cast<uint32_t>(vp8l.size())) + vp8l;
    return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}
