// Picture files of every format lcdctl reads, made with libvips for tests (the code under test
// reads them with libvips too, so each test also checks what it gets back pixel by pixel).
#pragma once

#include <string>
#include <turbojpeg.h>
#include <vector>
#include <vips/vips8>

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
