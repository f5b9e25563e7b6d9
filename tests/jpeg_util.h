// JPEG pictures for tests, made and read with TurboJPEG, independently of the code under test.
#pragma once

#include <string>
#include <turbojpeg.h>
#include <vector>

// w x h RGB encoded at quality (4:4:4). Empty when the encoder refuses.
inline std::vector<unsigned char> jpeg_of_rgb(const std::vector<unsigned char> &rgb, int w, int h, int quality = 90)
{
    tjhandle tj = tjInitCompress();
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    std::vector<unsigned char> out;
    if (tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_444, quality, 0) == 0)
        out.assign(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

// The first len bytes of jpeg decoded as a w x h picture in the framebuffer's order B, G, R, A.
// Empty when the decoder refuses.
inline std::vector<unsigned char> bgra_of_jpeg(const unsigned char *jpeg, size_t len, int w = 400, int h = 400)
{
    tjhandle tj = tjInitDecompress();
    std::vector<unsigned char> out(size_t(w) * h * 4);
    if (tjDecompress2(tj, jpeg, len, out.data(), w, 0, h, TJPF_BGRA, 0) != 0)
        out.clear();
    tjDestroy(tj);
    return out;
}

inline std::vector<unsigned char> bgra_of_jpeg(const std::vector<unsigned char> &jpeg)
{
    return bgra_of_jpeg(jpeg.data(), jpeg.size());
}

inline std::string as_string(const std::vector<unsigned char> &v)
{
    return std::string(v.begin(), v.end());
}
