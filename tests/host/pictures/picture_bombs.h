// Small files that claim far more work than their size: PNG chunks whose length is 1 GiB, JPEG
// frames of 16384 x 16384 behind a few hundred bytes, thousands of empty scans, GIF and WebP
// animations of a thousand frames over a large canvas. Made here from bytes and libjpeg, never
// fetched.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <string>
#include <vector>
#include <vips/vips8>
#include <zlib.h>

namespace bombs {

inline void put_be32(std::string *s, uint32_t v)
{
    for (int i = 3; i >= 0; i--)
        s->push_back(static_cast<char>(v >> (8 * i)));
}

inline void put_le(std::string *s, uint32_t v, int n)
{
    for (int i = 0; i < n; i++)
        s->push_back(static_cast<char>(v >> (8 * i)));
}

// A PNG chunk with its CRC.
inline std::string png_chunk(const std::string &type, const std::string &body)
{
    std::string c;
    put_be32(&c, static_cast<uint32_t>(body.size()));
    std::string tb = type + body;
    c += tb;
    put_be32(&c, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(tb.data()), uInt(tb.size()))));
    return c;
}

inline std::string png_signature()
{
    return std::string("\x89PNG\r\n\x1a\n", 8);
}

inline std::string png_ihdr(uint32_t w, uint32_t h)
{
    std::string b;
    put_be32(&b, w);
    put_be32(&b, h);
    b += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
    return png_chunk("IHDR", b);
}

// A w x h grey 8-bit RGB PNG, with extra chunks between IHDR and IDAT.
inline std::string png_file(uint32_t w, uint32_t h, const std::string &extra = "")
{
    std::string raw;
    for (uint32_t y = 0; y < h; y++) {
        raw.push_back('\0');
        raw.append(size_t(w) * 3, static_cast<char>(0x80));
    }
    uLongf n = compressBound(uLong(raw.size()));
    std::string z(n, '\0');
    compress2(reinterpret_cast<Bytef *>(&z[0]), &n, reinterpret_cast<const Bytef *>(raw.data()), uLong(raw.size()), 6);
    z.resize(n);
    return png_signature() + png_ihdr(w, h) + extra + png_chunk("IDAT", z) + png_chunk("IEND", "");
}

// As libpng's crashers/huge_TYPE_chunk.png: a signature, a 1 x 1 IHDR, then a chunk of TYPE whose
// length says 0x3FFFFFFF, with 16 bytes of it there: 57 bytes.
inline std::string png_huge_chunk(const std::string &type)
{
    std::string f = png_signature() + png_ihdr(1, 1);
    put_be32(&f, 0x3FFFFFFF);
    f += type;
    f += std::string(16, 'x');
    return f;
}

// A zTXt chunk whose text inflates to inflated bytes of 'a'.
inline std::string png_ztxt_inflating_to(size_t inflated)
{
    std::string text(inflated, 'a');
    uLongf n = compressBound(uLong(text.size()));
    std::string z(n, '\0');
    compress2(reinterpret_cast<Bytef *>(&z[0]), &n, reinterpret_cast<const Bytef *>(text.data()), uLong(text.size()), 9);
    z.resize(n);
    return png_chunk("zTXt", std::string("Comment\0\0", 9) + z);
}

// A flat grey w x h JPEG of components 1 (grey), 3 (YCbCr 4:4:4) or 4 (CMYK), progressive by
// libjpeg's script when progressive, arithmetic-coded when arithmetic.
inline std::string jpeg_file(int w, int h, int components, bool progressive, bool arithmetic = false)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&c);
    for (int k = 0; k < c.num_components; k++)
        c.comp_info[k].h_samp_factor = c.comp_info[k].v_samp_factor = 1;
    if (progressive)
        jpeg_simple_progression(&c);
    c.arith_code = arithmetic ? TRUE : FALSE;
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(size_t(w) * size_t(components), 128);
    while (c.next_scanline < c.image_height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<char *>(buf), size);
    free(buf);
    return out;
}

// A flat grey w x h progressive JPEG that sends every bit of every coefficient in a scan of its
// own, as libjpeg allows: 11 scans for the DC and for each of the 63 AC coefficients, 704
// scans, none of which libjpeg warns of. Arithmetic-coded when arithmetic.
inline std::string jpeg_every_bit_scans(int w, int h, bool arithmetic)
{
    std::vector<jpeg_scan_info> scans;
    for (int k = 0; k < 64; k++) {
        for (int ah = 0, al = 10; al >= 0; ah = al, al--) {
            jpeg_scan_info s = {};
            s.comps_in_scan = 1;
            s.Ss = k;
            s.Se = k;
            s.Ah = ah;
            s.Al = al;
            scans.push_back(s);
        }
    }
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    c.scan_info = scans.data();
    c.num_scans = int(scans.size());
    c.arith_code = arithmetic ? TRUE : FALSE;
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(size_t(w), 128);
    while (c.next_scanline < c.image_height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<char *>(buf), size);
    free(buf);
    return out;
}

inline size_t marker_at(const std::string &j, unsigned char m, size_t from = 0)
{
    for (size_t k = from; k + 1 < j.size(); k++)
        if (static_cast<unsigned char>(j[k]) == 0xFF && static_cast<unsigned char>(j[k + 1]) == m)
            return k;
    return std::string::npos;
}

// A small progressive JPEG whose frame header claims w x h: its first scan whole (the DC of a
// flat picture, a few bytes), then its end: a few hundred bytes for a picture of any size.
inline std::string jpeg_claiming(int w, int h, int components, bool arithmetic = false)
{
    std::string j = jpeg_file(16, 16, components, true, arithmetic);
    size_t frame = marker_at(j, arithmetic ? 0xCA : 0xC2);
    j[frame + 5] = static_cast<char>(h >> 8);
    j[frame + 6] = static_cast<char>(h);
    j[frame + 7] = static_cast<char>(w >> 8);
    j[frame + 8] = static_cast<char>(w);
    size_t scan = marker_at(j, 0xDA);
    size_t len = size_t(static_cast<unsigned char>(j[scan + 2]) << 8 | static_cast<unsigned char>(j[scan + 3]));
    size_t next = scan + 2 + len;
    while (next + 1 < j.size() &&
           !(static_cast<unsigned char>(j[next]) == 0xFF && static_cast<unsigned char>(j[next + 1]) != 0 &&
             (static_cast<unsigned char>(j[next + 1]) < 0xD0 || static_cast<unsigned char>(j[next + 1]) > 0xD7)))
        next++;
    j.resize(next);
    return j + "\xff\xd9";
}

// jpeg (progressive) with its last scan repeated times more before the end: many scans of a few
// bytes each, which libjpeg decodes one by one.
inline std::string with_scans_repeated(const std::string &jpeg, int times)
{
    size_t end = jpeg.size() - 2, last = std::string::npos;
    for (size_t p = marker_at(jpeg, 0xDA); p < end; p = marker_at(jpeg, 0xDA, p + 2))
        last = p;
    std::string scan = jpeg.substr(last, end - last);
    std::string out = jpeg.substr(0, end);
    out.reserve(out.size() + scan.size() * size_t(times) + 2);
    for (int k = 0; k < times; k++)
        out += scan;
    return out + "\xff\xd9";
}

// The bytes of a cw x ch black picture as libvips writes format (".gif", ".webp"), lossless.
inline std::string vips_file(int cw, int ch, const char *format)
{
    static const bool ready = vips_init("tests") == 0;
    if (!ready)
        return "";
    vips::VImage img = vips::VImage::black(cw, ch, vips::VImage::option()->set("bands", 3))
                           .cast(VIPS_FORMAT_UCHAR)
                           .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void *buf = nullptr;
    size_t len = 0;
    img.write_to_buffer(format, &buf, &len, vips::VImage::option()->set("lossless", true));
    std::string out(static_cast<char *>(buf), len);
    g_free(buf);
    return out;
}

// GIF's LZW data (with its code size and sub-blocks) for n pixels of colour 0, each sent as a
// clear code and a literal: 3-bit codes and a table that never grows, so any decoder reads it
// alike; 6 bits a pixel.
inline std::string gif_zero_pixels(size_t n)
{
    std::string bytes;
    uint32_t acc = 0;
    int bits = 0;
    auto emit = [&](uint32_t code) {
        acc |= code << bits;
        bits += 3;
        while (bits >= 8) {
            bytes.push_back(static_cast<char>(acc & 0xff));
            acc >>= 8;
            bits -= 8;
        }
    };
    for (size_t i = 0; i < n; i++) {
        emit(4);  // clear
        emit(0);
    }
    emit(5);  // end
    if (bits > 0)
        bytes.push_back(static_cast<char>(acc & 0xff));
    std::string out(1, '\x02');
    for (size_t at = 0; at < bytes.size(); at += 255) {
        size_t k = std::min<size_t>(255, bytes.size() - at);
        out.push_back(static_cast<char>(k));
        out.append(bytes, at, k);
    }
    out.push_back('\0');
    return out;
}

// An animated GIF over a cw x ch canvas: a black first frame covering it, then frames-1 frames
// of one pixel, each shown for 100 ms.
inline std::string gif_animation(int cw, int ch, int frames)
{
    std::string g = "GIF89a";
    put_le(&g, uint32_t(cw), 2);
    put_le(&g, uint32_t(ch), 2);
    g += std::string("\x80\x00\x00", 3);  // a global table of 2 colours
    g += std::string("\x00\x00\x00\xff\xff\xff", 6);
    g += std::string("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);  // loop for ever
    for (int i = 0; i < frames; i++) {
        g += std::string("\x21\xf9\x04\x00\x0a\x00\x00\x00", 8);  // 100 ms
        const int w = i == 0 ? cw : 1, h = i == 0 ? ch : 1;
        g.push_back(',');
        put_le(&g, 0, 4);  // at 0, 0
        put_le(&g, uint32_t(w), 2);
        put_le(&g, uint32_t(h), 2);
        g.push_back('\0');
        g += gif_zero_pixels(size_t(w) * size_t(h));
    }
    return g + ";";
}

// A RIFF chunk, padded to an even length.
inline std::string riff_chunk(const std::string &fourcc, const std::string &body)
{
    std::string c = fourcc;
    put_le(&c, uint32_t(body.size()), 4);
    c += body;
    if (body.size() % 2)
        c.push_back('\0');
    return c;
}

// The VP8L chunk's bytes of a lossless 1 x 1 WebP, as libvips writes it.
inline std::string vp8l_one_pixel()
{
    std::string w = vips_file(1, 1, ".webp");
    size_t at = w.find("VP8L");
    if (at == std::string::npos)
        return "";
    uint32_t n = uint32_t(static_cast<unsigned char>(w[at + 4])) | uint32_t(static_cast<unsigned char>(w[at + 5])) << 8 |
                 uint32_t(static_cast<unsigned char>(w[at + 6])) << 16 | uint32_t(static_cast<unsigned char>(w[at + 7])) << 24;
    return w.substr(at + 8, n);
}

// An animated WebP over a cw x ch canvas of frames one-pixel frames.
inline std::string webp_animation(int cw, int ch, int frames)
{
    std::string vp8x;
    vp8x.push_back(0x02);  // animation
    vp8x += std::string(3, '\0');
    put_le(&vp8x, uint32_t(cw - 1), 3);
    put_le(&vp8x, uint32_t(ch - 1), 3);
    std::string anim;
    put_le(&anim, 0xff000000u, 4);
    put_le(&anim, 0, 2);
    std::string body = "WEBP" + riff_chunk("VP8X", vp8x) + riff_chunk("ANIM", anim);
    for (int i = 0; i < frames; i++) {
        std::string f;
        put_le(&f, 0, 3);
        put_le(&f, 0, 3);
        put_le(&f, 0, 3);  // 1 x 1
        put_le(&f, 0, 3);
        put_le(&f, 100, 3);
        f.push_back('\0');
        f += riff_chunk("VP8L", vp8l_one_pixel());
        body += riff_chunk("ANMF", f);
    }
    return riff_chunk("RIFF", body);
}

}  // namespace bombs
