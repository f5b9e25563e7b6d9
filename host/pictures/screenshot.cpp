// The backlight scales the light the panel gives off, so the level is applied to linear light:
// each sRGB value is decoded, scaled by level / 100 and encoded again.
#include "pictures/screenshot.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <png.h>
#include <unistd.h>
#include <vector>

#include "device_paths.h"
#include "base/file_read.h"
#include "root_path.h"

static const int SHOT_WIDTH = 400;
static const int SHOT_HEIGHT = 400;
static const size_t SHOT_BYTES = size_t(SHOT_WIDTH) * SHOT_HEIGHT * 4;

// The frame memory is a file of exactly one frame; the backlight attribute holds a number.
static const FileKind frame_file = {"a frame", SHOT_BYTES};
static const FileKind backlight_file = {"a backlight level", 64};

// A file of the device root opened by the one path rule (no link on the way or as its last
// component, no folder that someone else could change) and read bounded by its kind, by the
// descriptor that rule gave. Messages name it as root/path.
static int read_root_file(const std::string &root, const char *device_path, const FileKind &kind, std::string *data,
                          std::string *err)
{
    const std::string shown = root + "/" + device_path;
    RootRules rules;
    rules.shown = root;
    rules.known_links.clear();
    int fd = root_open(root, std::string(device_path).substr(sizeof DEVICE_ROOT - 1), O_RDONLY | O_NONBLOCK, 0, rules,
                       err);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT)
            *err = shown + ": " + strerror(ENOENT);
        return -1;
    }
    int rc = read_open_file(fd, shown, kind, data, err);
    close(fd);
    return rc == 0 ? 0 : -1;
}

// The backlight level in percent, 100 when the attribute says nothing usable (or is missing, or
// is not a small regular file).
static int backlight_level(const std::string &root)
{
    std::string text, why;
    if (read_root_file(root, BACKLIGHT_PATH, backlight_file, &text, &why) != 0)
        return 100;
    const char *s = text.c_str();
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (end == s || errno != 0)
        return 100;
    return v < 0 ? 0 : v > 100 ? 100 : int(v);
}

static double srgb_to_linear(double c)
{
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

static double linear_to_srgb(double c)
{
    return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
}

int screen_rgb(const std::string &root, std::vector<unsigned char> *rgb, std::string *err)
{
    std::string fb_path = root + "/" + FB_PATH;
    std::string fb;
    if (read_root_file(root, FB_PATH, frame_file, &fb, err) != 0)
        return -1;
    if (fb.size() < SHOT_BYTES) {
        *err = fb_path + ": holds " + std::to_string(fb.size()) + " bytes, not a full frame";
        return -1;
    }

    int level = backlight_level(root);
    unsigned char lut[256];
    for (int v = 0; v < 256; v++) {
        if (level >= 100)
            lut[v] = static_cast<unsigned char>(v);
        else
            lut[v] = static_cast<unsigned char>(
                std::lround(255 * linear_to_srgb(srgb_to_linear(v / 255.0) * level / 100)));
    }

    rgb->resize(size_t(SHOT_WIDTH) * SHOT_HEIGHT * 3);
    const unsigned char *px = reinterpret_cast<const unsigned char *>(fb.data());
    for (size_t k = 0; k < size_t(SHOT_WIDTH) * SHOT_HEIGHT; k++) {
        (*rgb)[3 * k] = lut[px[4 * k + 2]];
        (*rgb)[3 * k + 1] = lut[px[4 * k + 1]];
        (*rgb)[3 * k + 2] = lut[px[4 * k]];
    }
    return 0;
}

int write_png_rgb(const std::string &path, const unsigned char *rgb, int width, int height, std::string *err)
{
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    if (png_image_write_to_file(&image, path.c_str(), 0, rgb, 0, nullptr) == 0) {
        *err = path + ": " + image.message;
        png_image_free(&image);
        return -1;
    }
    return 0;
}

int framebuffer_screenshot(const std::string &root, const std::string &out_png, std::string *err)
{
    std::vector<unsigned char> rgb;
    if (screen_rgb(root, &rgb, err) != 0)
        return -1;
    return write_png_rgb(out_png, rgb.data(), SHOT_WIDTH, SHOT_HEIGHT, err);
}
