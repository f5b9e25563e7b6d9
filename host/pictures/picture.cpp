// Pictures are read, turned upright and scaled by libvips (shrink-on-load where the format has
// it); the JPEG for the screen is encoded and then checked with libjpeg-turbo exactly as the
// device's decoder takes a stream, so that "shown" means what it says.
#include "pictures/picture.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <lcms2.h>
#include <memory>
#include <turbojpeg.h>
#include <vips/vips8>

#include "base/file_read.h"
#include "base/outside_text.h"
#include "device/link.h"
#include "pictures/budget.h"
#include "pictures/screen_jpeg.h"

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

int encode_fitting_jpeg(const std::vector<unsigned char> &rgb, size_t limit, std::vector<unsigned char> *jpeg,
                        std::string *err)
{
    tjhandle tj = tjInitCompress();
    int used = -1;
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

std::vector<unsigned char> pattern_frame_rgb(int frame)
{
    std::vector<unsigned char> rgb(size_t(kScreenSide) * kScreenSide * 3);
    int bar = (frame * 8) % kScreenSide;
    for (int y = 0; y < kScreenSide; y++)
        for (int x = 0; x < kScreenSide; x++) {
            unsigned char *p = &rgb[(size_t(y) * kScreenSide + x) * 3];
            int t = x + y + frame * 6;
            p[0] = static_cast<unsigned char>(128 + 127 * std::sin(t * 0.021));
            p[1] = static_cast<unsigned char>(128 + 127 * std::sin(t * 0.017 + 2.0));
            p[2] = static_cast<unsigned char>(128 + 127 * std::sin(t * 0.013 + 4.0));
            if (x >= bar && x < bar + 24)
                p[0] = p[1] = p[2] = 255;
        }
    return rgb;
}

namespace {

const FileKind kPictureFile = {"a picture", size_t(256) << 20};  // larger pictures are not read
constexpr int kMostFrames = 1000;                    // frames of an animation taken for a stream

// The largest picture (or frame of an animation) decoded, by format, checked against what the
// header claims before anything is decoded. libvips shrinks a JPEG while it decodes it: a
// 200-megapixel photo costs about 100 MB. The others are decoded at full size: PNG in strips
// that grow with the width and the scale (16-bit RGBA costs most), WebP and GIF a whole frame at
// a time (GIF some 8 bytes a pixel), BMP through a loader that keeps it in 16-bit channels beside
// libvips' copy (some 25 bytes a pixel). Each limit keeps lcdctl's peak near 200 MB; past
// kMostSide a PNG's strips alone cost more.
struct SizeLimit {
    const char *format;
    long long pixels;
    const char *example;
};
constexpr SizeLimit kSizeLimits[] = {
    {"JPEG", 1LL << 28, "16384x16384"},
    {"PNG", 1LL << 25, "8192x4096"},
    {"WebP", 1LL << 25, "8192x4096"},
    {"GIF", 1LL << 24, "4096x4096"},
    {"BMP", 1LL << 23, "4096x2048"},
};
constexpr long long kMostSide = 16384;  // but for JPEG

const char *const formats_read = "PNG, JPEG, GIF, BMP, WebP";

// What a picture read from standard input is called in messages.
const char *const kStandardInput = "standard input";

// An embedded ICC profile, as lcms reads it.
struct ColourProfile {
    bool present = false;      // the picture has one
    bool readable = false;     // lcms reads it
    cmsColorSpaceSignature space = cmsSigRgbData;
    std::string name;          // its description, "Display P3"
};

ColourProfile colour_profile_of(const vips::VImage &img)
{
    ColourProfile p;
    if (img.get_typeof(VIPS_META_ICC_NAME) == 0)
        return p;
    p.present = true;
    size_t n = 0;
    const void *data = img.get_blob(VIPS_META_ICC_NAME, &n);
    cmsHPROFILE h = cmsOpenProfileFromMem(data, static_cast<cmsUInt32Number>(n));
    if (h == nullptr)
        return p;
    p.readable = true;
    p.space = cmsGetColorSpace(h);
    char name[128] = "";
    if (cmsGetProfileInfoASCII(h, cmsInfoDescription, "en", "US", name, sizeof name) > 0)
        p.name = name;
    cmsCloseProfile(h);
    return p;
}

// img in sRGB when it carries a profile of its own colour space (RGB, or grey for a grey
// picture): its colours are what the profile says, not the numbers as sRGB. A picture without
// a profile, or whose profile describes what it no longer is (a CMYK picture the loader already
// brought to sRGB), stays as it is. A damaged profile is left unused, with *warning set;
// *done names the profile when the colours were converted.
vips::VImage colours_to_srgb(vips::VImage img, const std::string &path, std::string *done, std::string *warning)
{
    ColourProfile p = colour_profile_of(img);
    if (!p.present)
        return img;
    const std::string damaged = path + ": its colour profile is damaged; its colours are shown as they are stored";
    if (!p.readable) {
        *warning = damaged;
        return img;
    }
    if (!vips_icc_present()) {
        *warning = path + ": its colour profile is not used: the picture library was built without colour management";
        return img;
    }
    VipsInterpretation in = img.interpretation();
    bool grey = in == VIPS_INTERPRETATION_B_W || in == VIPS_INTERPRETATION_GREY16;
    bool rgb = in == VIPS_INTERPRETATION_sRGB || in == VIPS_INTERPRETATION_RGB16;
    if (!(grey && p.space == cmsSigGrayData) && !(rgb && p.space == cmsSigRgbData))
        return img;
    try {
        vips::VImage out = img.icc_transform("srgb", vips::VImage::option()
                                                         ->set("embedded", true)
                                                         ->set("intent", VIPS_INTENT_RELATIVE)
                                                         ->set("depth", 8));
        *done = "colours converted from its profile" + (p.name.empty() ? "" : " (" + p.name + ")") + " to sRGB";
        return out;
    } catch (const vips::VError &) {
        vips_error_clear();
        *warning = damaged;
        return img;
    }
}

}  // namespace

const char *sniff_format(std::string_view d, bool *readable)
{
    // Signatures hold NUL bytes: each is compared with its own length.
    auto starts = [&](std::string_view sig, size_t at = 0) {
        return d.size() >= at + sig.size() && d.compare(at, sig.size(), sig) == 0;
    };
    using namespace std::string_view_literals;
    *readable = true;
    if (starts("\xff\xd8\xff"sv))
        return "JPEG";
    if (starts("\x89PNG\r\n\x1a\n"sv))
        return "PNG";
    if (starts("GIF87a"sv) || starts("GIF89a"sv))
        return "GIF";
    if (starts("BM"sv) && d.size() >= 26)
        return "BMP";
    if (starts("RIFF"sv) && starts("WEBP"sv, 8))
        return "WebP";
    *readable = false;
    if (starts("II*\0"sv) || starts("MM\0*"sv) || starts("II+\0"sv) || starts("MM\0+"sv))  // BigTIFF too
        return "TIFF";
    if (starts("%PDF"sv))
        return "PDF";
    if (starts("\0\0\0"sv) && starts("ftyp"sv, 4))
        return "HEIF or MP4";
    return nullptr;
}

namespace {

// The size that the header of a BMP or WebP claims (its canvas, for an animation). Their loaders
// allocate the picture while libvips reads the header, so these headers are read here. False
// for another format or a header too short to say.
bool claimed_size(const char *format, const std::string &d, long long *w, long long *h)
{
    auto le = [&](size_t at, int n) {
        long long v = 0;
        for (int i = n - 1; i >= 0; i--)
            v = v << 8 | static_cast<unsigned char>(d[at + size_t(i)]);
        return v;
    };
    if (strcmp(format, "BMP") == 0 && d.size() >= 26) {
        if (le(14, 4) == 12) {  // the oldest header: 16-bit sides
            *w = le(18, 2);
            *h = le(20, 2);
        } else {  // 32-bit sides; a negative height is a picture stored top row first
            *w = std::llabs(static_cast<int32_t>(le(18, 4)));
            *h = std::llabs(static_cast<int32_t>(le(22, 4)));
        }
        return true;
    }
    if (strcmp(format, "WebP") == 0 && d.size() >= 30) {
        std::string chunk = d.substr(12, 4);
        if (chunk == "VP8X") {
            *w = le(24, 3) + 1;
            *h = le(27, 3) + 1;
        } else if (chunk == "VP8 ") {
            *w = le(26, 2) & 0x3fff;
            *h = le(28, 2) & 0x3fff;
        } else if (chunk == "VP8L") {
            *w = (le(21, 4) & 0x3fff) + 1;
            *h = (le(21, 4) >> 14 & 0x3fff) + 1;
        } else {
            return false;
        }
        return true;
    }
    return false;
}

// Whether lcdctl decodes a format picture of w x h (one frame); else false with the reason.
bool size_allowed(const char *format, long long w, long long h, std::string *why)
{
    const SizeLimit *limit = &kSizeLimits[0];
    for (const SizeLimit &l : kSizeLimits)
        if (strcmp(format, l.format) == 0)
            limit = &l;
    bool jpeg = strcmp(format, "JPEG") == 0;
    if (w * h <= limit->pixels && (jpeg || (w <= kMostSide && h <= kMostSide)))
        return true;
    *why = std::string("a ") + format + " picture of " + std::to_string(w) + "x" + std::to_string(h) +
           " pixels, more than lcdctl reads (at most " + std::to_string(limit->pixels) + " pixels, " +
           limit->example + (jpeg ? "" : ", and " + std::to_string(kMostSide) + " a side") + ")";
    return false;
}

// The loader libvips must pick for each format read, so that no other decoder is reached.
bool loader_matches(const char *format, const std::string &loader)
{
    static const struct {
        const char *format, *loader;
    } pairs[] = {{"JPEG", "Jpeg"}, {"PNG", "Png"}, {"GIF", "Gif"}, {"BMP", "Magick"}, {"WebP", "Webp"}};
    if (loader.rfind("VipsForeignLoad", 0) != 0)
        return false;
    for (const auto &p : pairs)
        if (strcmp(format, p.format) == 0)
            return strcasestr(loader.c_str(), p.loader) != nullptr;
    return false;
}

void drop_vips_warning(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

bool vips_ready(std::string *err)
{
    static const bool ok = [] {
        if (vips_init("lcdctl") != 0)
            return false;
        // Its warnings would break the one-line messages; what fails is reported as an error.
        g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, drop_vips_warning, nullptr);
        vips_cache_set_max(0);
        // One picture at a time runs as one sequential pipeline; worker threads only add their
        // hand-over (bench/picture_bench.cpp shows it).
        vips_concurrency_set(1);
        return true;
    }();
    if (!ok)
        *err = "the picture library did not start";
    return ok;
}

std::string vips_reason(const vips::VError &e)
{
    std::string t = e.what();
    while (!t.empty() && (t.back() == '\n' || t.back() == ' '))
        t.pop_back();
    // The first line that says something; libpng's and others' messages may start with a blank.
    size_t from = t.find_first_not_of("\n ");
    if (from == std::string::npos)
        return "the picture library gave no reason";
    size_t nl = t.find('\n', from);
    return outside_text(t.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
}

std::string size_text(int w, int h)
{
    return std::to_string(w) + "x" + std::to_string(h);
}

// One frame (or the picture) as 400 x 400 RGB over the background.
std::vector<unsigned char> screen_rgb_of(vips::VImage f, const PictureOptions &opts)
{
    using vips::VImage;
    std::vector<double> bg = {double(opts.background[0]), double(opts.background[1]), double(opts.background[2])};
    if (f.interpretation() != VIPS_INTERPRETATION_sRGB)
        f = f.colourspace(VIPS_INTERPRETATION_sRGB);
    if (f.has_alpha())
        f = f.flatten(VImage::option()->set("background", bg));
    if (f.bands() > 3)
        f = f.extract_band(0, VImage::option()->set("n", 3));
    if (f.format() != VIPS_FORMAT_UCHAR)
        f = f.cast(VIPS_FORMAT_UCHAR);
    if (f.width() > kScreenSide || f.height() > kScreenSide) {
        int w = std::min(f.width(), kScreenSide), h = std::min(f.height(), kScreenSide);
        f = f.crop((f.width() - w) / 2, (f.height() - h) / 2, w, h);
    }
    if (f.width() != kScreenSide || f.height() != kScreenSide)
        f = f.embed((kScreenSide - f.width()) / 2, (kScreenSide - f.height()) / 2, kScreenSide, kScreenSide,
                    VImage::option()->set("extend", VIPS_EXTEND_BACKGROUND)->set("background", bg));
    size_t n = 0;
    void *mem = f.write_to_memory(&n);
    std::vector<unsigned char> rgb(static_cast<unsigned char *>(mem), static_cast<unsigned char *>(mem) + n);
    g_free(mem);
    return rgb;
}

// The frames of path (only the first unless all_frames) for the screen.
bool prepare(const std::string &path, const PictureOptions &opts, bool all_frames, std::vector<ScreenPicture> *out,
             std::string *err)
{
    using vips::VImage;
    std::string data;
    const bool from_input = path == "-";
    if ((from_input ? read_standard_input(kPictureFile, &data, err) : read_whole_file(path, kPictureFile, &data, err)) !=
        0)
        return false;
    const std::string source = from_input ? kStandardInput : path;
    const std::string name = outside_text(source);  // as messages print it
    bool readable = false;
    const char *format = sniff_format(data, &readable);
    if (format == nullptr) {
        *err = name + ": not a picture lcdctl reads (" + formats_read + ")";
        return false;
    }
    if (!readable) {
        *err = name + ": a " + format + " file, not a picture lcdctl reads (" + formats_read + ")";
        return false;
    }
    // The budget (pictures/budget.h): what the header says the decode costs, refused when it is
    // too much, else held from the one share while it is decoded.
    PictureCost cost;
    std::string too_much;
    if (!picture_cost(format, data, all_frames ? kMostFrames : 1, false, &cost, &too_much)) {
        *err = name + ": " + too_much;
        return false;
    }
    long long cw = 0, ch = 0;
    std::string too_large;
    if (claimed_size(format, data, &cw, &ch) && !size_allowed(format, cw, ch, &too_large)) {
        *err = name + ": " + too_large;
        return false;
    }
    if (!vips_ready(err))
        return false;
    const char *loader = vips_foreign_find_load_buffer(data.data(), data.size());
    if (loader == nullptr || !loader_matches(format, loader)) {
        vips_error_clear();
        *err = name + ": a damaged " + format + " picture";
        return false;
    }
    std::unique_ptr<BudgetShare> share;
    try {
        VImage head = VImage::new_from_buffer(data.data(), data.size(), "",
                                              VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        int orientation = head.get_typeof(VIPS_META_ORIENTATION) ? head.get_int(VIPS_META_ORIENTATION) : 1;
        int pages = head.get_typeof(VIPS_META_N_PAGES) ? head.get_int(VIPS_META_N_PAGES) : 1;
        int w = head.width();
        int h = head.get_typeof(VIPS_META_PAGE_HEIGHT) ? head.get_int(VIPS_META_PAGE_HEIGHT) : head.height();
        // Only the header is read so far.
        if (!size_allowed(format, w, h, &too_large)) {
            *err = name + ": " + too_large;
            return false;
        }
        share = std::make_unique<BudgetShare>(cost.bytes);
        if (orientation >= 5 && orientation <= 8)
            std::swap(w, h);

        ScreenPicture base;
        base.source = source;
        base.format = format;
        base.width = w;
        base.height = h;
        std::string why;
        // A picture with a colour profile of its own is converted (or its damage reported).
        const bool profiled = head.get_typeof(VIPS_META_ICC_NAME) != 0;
        if (strcmp(format, "JPEG") == 0 && w == kScreenSide && h == kScreenSide && !profiled &&
            jpeg_as_it_stands(data, orientation, &why)) {
            base.jpeg.assign(data.begin(), data.end());
            base.note = "sent as it stands";
            out->push_back(std::move(base));
            return true;
        }

        bool animated = all_frames && pages > 1;
        VipsBlob *blob = vips_blob_new(nullptr, data.data(), data.size());
        vips::VOption *o = VImage::option()->set("height", kScreenSide);
        // A cut or damaged file is refused, not shown half grey.
        std::string load_options = "fail_on=truncated";
        if (animated)
            load_options += ",n=" + std::to_string(std::min(pages, kMostFrames));
        o->set("option_string", load_options.c_str());
        if (opts.mode == FitMode::fill)
            o->set("crop", VIPS_INTERESTING_CENTRE);
        else if (opts.mode == FitMode::stretch)
            o->set("size", VIPS_SIZE_FORCE);
        VImage thumb;
        try {
            thumb = VImage::thumbnail_buffer(blob, kScreenSide, o);
        } catch (...) {
            vips_area_unref(VIPS_AREA(blob));
            throw;
        }
        vips_area_unref(VIPS_AREA(blob));
        std::string converted, warning;
        thumb = colours_to_srgb(thumb, name, &converted, &warning);
        if (!converted.empty())
            why += (why.empty() ? "" : ", ") + converted;

        int frames = animated ? std::min(pages, kMostFrames) : 1;
        int page_h = thumb.height() / frames;
        std::vector<int> delays;
        if (animated && thumb.get_typeof("delay"))
            delays = thumb.get_array_int("delay");
        const char *how = w * kScreenSide == h * kScreenSide && w == h ? "scaled"
                          : opts.mode == FitMode::fill                 ? "cropped"
                          : opts.mode == FitMode::stretch              ? "stretched"
                                                                       : "fitted";
        if (w == kScreenSide && h == kScreenSide)
            how = "re-encoded";
        for (int i = 0; i < frames; i++) {
            ScreenPicture p = base;
            VImage f = frames > 1 ? thumb.crop(0, i * page_h, thumb.width(), page_h) : thumb;
            std::vector<unsigned char> rgb = screen_rgb_of(f, opts);
            p.quality = encode_fitting_jpeg(rgb, kPayloadLen, &p.jpeg, err);
            if (p.quality < 0) {
                *err = name + ": " + *err;
                return false;
            }
            std::string check;
            if (!device_decodes(p.jpeg, &check)) {
                *err = name + ": the JPEG made for the screen does not decode: " + check;
                return false;
            }
            // Browsers show delays under 20 ms as 100 ms; animations are made for that.
            if (animated)
                p.delay_ms = i < int(delays.size()) && delays[size_t(i)] >= 20 ? delays[size_t(i)] : 100;
            p.note = format + std::string(" ") + size_text(w, h) + (why.empty() ? "" : ", " + why) + ", " + how +
                     " to 400x400, JPEG quality " + std::to_string(p.quality);
            if (i == 0)
                p.warning = warning;
            if (frames > 1)
                p.note += ", frame " + std::to_string(i + 1) + " of " + std::to_string(frames);
            out->push_back(std::move(p));
        }
        return true;
    } catch (const vips::VError &e) {
        vips_error_clear();
        *err = name + ": a damaged " + format + " picture (" + vips_reason(e) + ")";
        return false;
    }
}

}  // namespace

bool prepare_picture(const std::string &path, const PictureOptions &opts, ScreenPicture *p, std::string *err)
{
    std::vector<ScreenPicture> frames;
    if (!prepare(path, opts, false, &frames, err))
        return false;
    *p = std::move(frames[0]);
    return true;
}

bool prepare_frames(const std::string &path, const PictureOptions &opts, std::vector<ScreenPicture> *frames,
                    std::string *err)
{
    return prepare(path, opts, true, frames, err);
}

bool load_picture_rgb(const std::string &path, std::vector<unsigned char> *rgb, std::string *err)
{
    ScreenPicture p;
    if (!prepare_picture(path, PictureOptions(), &p, err))
        return false;
    tjhandle tj = tjInitDecompress();
    rgb->resize(size_t(kScreenSide) * kScreenSide * 3);
    bool ok = tjDecompress2(tj, p.jpeg.data(), p.jpeg.size(), rgb->data(), kScreenSide, 0, kScreenSide, TJPF_RGB,
                            TJFLAG_ACCURATEDCT) == 0;
    tjDestroy(tj);
    if (!ok)
        *err = path + ": cannot decode the prepared picture";
    return ok;
}
