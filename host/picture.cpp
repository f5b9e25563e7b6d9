/*
 * Reads a JPEG or PNG file, brings it to the screen's size and compresses it until it fits one
 * payload. picture_for_screen first tries to pass a suitable JPEG through untouched; otherwise
 * load_picture_rgb picks a decoder by the file's first bytes and scales, and encode_fitting_jpeg
 * compresses the result. prepare_picture and prepare_frames wrap that path for callers that want a
 * ScreenPicture. Pixels travel as packed RGB, three bytes each, in rows without padding, and no
 * function keeps state between calls.
 */
#include "picture.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <png.h>
#include <sstream>
#include <turbojpeg.h>

#include "link.h"

static bool read_all(const std::string &path, std::string *data, std::string *err)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *err = path + ": " + strerror(errno);
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    *data = ss.str();
    return true;
}

// png_sig_cmp returns 0 on a match and needs all 8 bytes, hence the size test. Data that fails
// here is tried as a JPEG, whatever the file is called.
static bool is_png(const std::string &d)
{
    return d.size() >= 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(d.data()), 0, 8) == 0;
}

static bool decode_png(const std::string &data, std::vector<unsigned char> *rgb, int *w, int *h, std::string *err)
{
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) {
        *err = std::string("not a readable PNG: ") + img.message;
        return false;
    }
    // Must be set before PNG_IMAGE_SIZE, which works out the buffer from it: at 3 bytes a pixel,
    // 400 x 400 gives 480000.
    img.format = PNG_FORMAT_RGB;
    rgb->resize(PNG_IMAGE_SIZE(img));
    // Transparent parts are shown over black, as the panel would show them.
    png_color black = {0, 0, 0};
    if (!png_image_finish_read(&img, &black, rgb->data(), 0, nullptr)) {
        *err = std::string("not a readable PNG: ") + img.message;
        png_image_free(&img);
        return false;
    }
    *w = static_cast<int>(img.width);
    *h = static_cast<int>(img.height);
    return true;
}

static bool decode_jpeg(const std::string &data, std::vector<unsigned char> *rgb, int *w, int *h, std::string *err)
{
    tjhandle tj = tjInitDecompress();
    int sub = 0, cs = 0;
    const unsigned char *src = reinterpret_cast<const unsigned char *>(data.data());
    // The sides are bounded before the buffer is sized: at the limit, 16384 x 16384 x 3 is about
    // 805 MB.
    bool ok = tjDecompressHeader3(tj, src, data.size(), w, h, &sub, &cs) == 0 && *w > 0 && *h > 0 &&
              *w <= 16384 && *h <= 16384;
    if (ok) {
        rgb->resize(size_t(*w) * size_t(*h) * 3);
        ok = tjDecompress2(tj, src, data.size(), rgb->data(), *w, 0, *h, TJPF_RGB, TJFLAG_ACCURATEDCT) == 0;
    }
    // The reason belongs to the handle, so it is read before tjDestroy.
    if (!ok)
        *err = std::string("not a readable JPEG: ") + tjGetErrorStr2(tj);
    tjDestroy(tj);
    return ok;
}

// Each destination pixel covers a rectangle of the source, in fractions of a pixel, and takes the
// mean of what lies under it, weighted by overlap. From 600 to 400 wide, x = 1 covers 1.5 to 3:
// column 1 counts half, column 2 whole, and the sum is divided by 1.5. rgb must hold w x h x 3
// bytes.
std::vector<unsigned char> scale_rgb(const std::vector<unsigned char> &rgb, int w, int h, int dw, int dh)
{
    std::vector<unsigned char> out(size_t(dw) * dh * 3);
    for (int y = 0; y < dh; y++) {
        double y0 = double(y) * h / dh, y1 = double(y + 1) * h / dh;
        for (int x = 0; x < dw; x++) {
            double x0 = double(x) * w / dw, x1 = double(x + 1) * w / dw;
            double acc[3] = {0, 0, 0}, area = 0;
            for (int sy = int(y0); sy < h && sy < y1; sy++) {
                double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
                for (int sx = int(x0); sx < w && sx < x1; sx++) {
                    double wx = std::min<double>(sx + 1, x1) - std::max<double>(sx, x0);
                    const unsigned char *p = &rgb[(size_t(sy) * w + sx) * 3];
                    for (int c = 0; c < 3; c++)
                        acc[c] += p[c] * wx * wy;
                    area += wx * wy;
                }
            }
            unsigned char *q = &out[(size_t(y) * dw + x) * 3];
            for (int c = 0; c < 3; c++)
                q[c] = static_cast<unsigned char>(std::lround(area > 0 ? acc[c] / area : 0));
        }
    }
    return out;
}

bool load_picture_rgb(const std::string &path, std::vector<unsigned char> *rgb, std::string *err)
{
    std::string data;
    if (!read_all(path, &data, err))
        return false;
    std::vector<unsigned char> pix;
    int w = 0, h = 0;
    std::string why;
    bool ok = is_png(data) ? decode_png(data, &pix, &w, &h, &why) : decode_jpeg(data, &pix, &w, &h, &why);
    if (!ok) {
        *err = path + ": " + why;
        return false;
    }
    *rgb = (w == kScreenSide && h == kScreenSide) ? pix : scale_rgb(pix, w, h, kScreenSide, kScreenSide);
    return true;
}

int encode_fitting_jpeg(const std::vector<unsigned char> &rgb, size_t limit, std::vector<unsigned char> *jpeg,
                        std::string *err)
{
    tjhandle tj = tjInitCompress();
    int used = -1;
    // Stops at the first quality that fits, after nine encodings at most. turbojpeg allocates buf
    // in each round, so it is freed whether or not the result was kept.
    for (int q = 90; q >= 10 && used < 0; q -= 10) {
        unsigned char *buf = nullptr;
        unsigned long size = 0;
        if (tjCompress2(tj, rgb.data(), kScreenSide, 0, kScreenSide, TJPF_RGB, &buf, &size, TJSAMP_420, q, 0) == 0 &&
            size <= limit) {
            jpeg->assign(buf, buf + size);
            used = q;
        }
        tjFree(buf);
    }
    tjDestroy(tj);
    if (used < 0)
        *err = "the picture does not fit in " + std::to_string(limit) + " bytes even at quality 10";
    return used;
}

bool picture_for_screen(const std::string &path, std::vector<unsigned char> *jpeg, std::string *note,
                        std::string *err)
{
    std::string data;
    if (!read_all(path, &data, err))
        return false;
    // A JPEG whose header says 400 x 400 is sent unchanged, which spares it a second lossy
    // encoding. Anything else, an unreadable header included, goes on to the full decode below,
    // which reports the reason if it fails.
    if (!is_png(data) && data.size() <= static_cast<size_t>(kPayloadLen)) {
        tjhandle tj = tjInitDecompress();
        int w = 0, h = 0, sub = 0, cs = 0;
        bool as_is = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char *>(data.data()), data.size(), &w,
                                         &h, &sub, &cs) == 0 &&
                     w == kScreenSide && h == kScreenSide;
        tjDestroy(tj);
        if (as_is) {
            jpeg->assign(data.begin(), data.end());
            *note = "sent as it stands";
            return true;
        }
    }
    std::vector<unsigned char> rgb;
    if (!load_picture_rgb(path, &rgb, err))
        return false;
    int q = encode_fitting_jpeg(rgb, kPayloadLen, jpeg, err);
    if (q < 0)
        return false;
    *note = "scaled to 400x400, JPEG quality " + std::to_string(q);
    return true;
}

std::vector<unsigned char> pattern_frame_rgb(int frame)
{
    std::vector<unsigned char> rgb(size_t(kScreenSide) * kScreenSide * 3);
    // Moves 8 pixels a frame and starts over after 50 frames. At the right edge the bar is cut
    // off: at 392 only 8 of its 24 columns are drawn.
    int bar = (frame * 8) % kScreenSide;
    for (int y = 0; y < kScreenSide; y++)
        for (int x = 0; x < kScreenSide; x++) {
            unsigned char *p = &rgb[(size_t(y) * kScreenSide + x) * 3];
            int t = x + y + frame * 6;
            // The sine keeps each channel within 1 to 255; different periods and phases keep the
            // three apart, so that the bands have colour.
            p[0] = static_cast<unsigned char>(128 + 127 * std::sin(t * 0.021));
            p[1] = static_cast<unsigned char>(128 + 127 * std::sin(t * 0.017 + 2.0));
            p[2] = static_cast<unsigned char>(128 + 127 * std::sin(t * 0.013 + 4.0));
            if (x >= bar && x < bar + 24)
                p[0] = p[1] = p[2] = 255;
        }
    return rgb;
}

bool prepare_picture(const std::string &path, const PictureOptions &, ScreenPicture *p, std::string *err)
{
    p->source = path;
    p->format = "JPEG";
    if (!picture_for_screen(path, &p->jpeg, &p->note, err))
        return false;
    return true;
}

// Appends exactly one frame on success and leaves *frames as it was on failure.
bool prepare_frames(const std::string &path, const PictureOptions &opts, std::vector<ScreenPicture> *frames,
                    std::string *err)
{
    ScreenPicture p;
    if (!prepare_picture(path, opts, &p, err))
        return false;
    frames->push_back(std::move(p));
    return true;
}

bool parse_colour(const std::string &text, unsigned char rgb[3], std::string *err)
{
    static const struct {
        const char *name;
        unsigned char rgb[3];
    } names[] = {{"black", {0, 0, 0}},     {"white", {255, 255, 255}}, {"grey", {128, 128, 128}},
                 {"gray", {128, 128, 128}}, {"red", {255, 0, 0}},       {"green", {0, 128, 0}},
                 {"blue", {0, 0, 255}}};
    for (const auto &n : names)
        if (text == n.name) {
            memcpy(rgb, n.rgb, 3);
            return true;
        }
    // The digits are checked before std::stoi, which throws on text that is no number. #1E90ff
    // gives 30, 144, 255.
    if (text.size() == 7 && text[0] == '#' && text.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos) {
        for (int i = 0; i < 3; i++)
            rgb[i] = static_cast<unsigned char>(std::stoi(text.substr(1 + 2 * i, 2), nullptr, 16));
        return true;
    }
    *err = text + " is not a colour (a name such as black or white, or #RRGGBB)";
    return false;
}
