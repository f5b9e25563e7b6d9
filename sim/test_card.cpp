// The test card is drawn in code so that no picture from elsewhere ships with the simulator.
// Everything on it is asymmetric on purpose: a turned or mirrored screen is obvious at a glance.
#include "test_card.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <turbojpeg.h>

#include "label_font.h"

namespace {

const int SIZE = 400;

// Borrows the caller's buffer, which must hold 400 * 400 * 3 bytes; nothing here allocates or
// checks it.
struct Canvas {
    unsigned char *rgb;

    // Drops pixels outside the screen, so shapes may overhang an edge without writing past the
    // buffer or wrapping into the next row.
    void put(int x, int y, unsigned char r, unsigned char g, unsigned char b)
    {
        if (x < 0 || y < 0 || x >= SIZE || y >= SIZE)
            return;
        unsigned char *p = rgb + (y * SIZE + x) * 3;
        p[0] = r;
        p[1] = g;
        p[2] = b;
    }

    void rect(int x0, int y0, int w, int h, unsigned char r, unsigned char g, unsigned char b)
    {
        for (int y = y0; y < y0 + h; y++)
            for (int x = x0; x < x0 + w; x++)
                put(x, y, r, g, b);
    }

    // Text of scale-sized dots, its top left corner at (x, y).
    void text(int x, int y, int scale, const char *s, unsigned char v)
    {
        // Text goes straight to draw_label and so bypasses the clipping in put().
        draw_label(rgb, SIZE, SIZE, x, y, s, scale, v, v, v);
    }
};

// Width in pixels, for centring: each character takes 6 dots, the last of them a gap that is not
// counted after the final letter. "UP" at scale 8 gives (12 - 1) * 8 = 88. Empty text gives 0
// instead of a negative width.
int text_width(const char *s, int scale)
{
    int n = int(strlen(s));
    return n > 0 ? (6 * n - 1) * scale : 0;
}

} // namespace

// Painted back to front: each step overwrites what lies under it, so the order of the calls
// decides what stays visible.
void test_card_pixels(unsigned char *rgb)
{
    Canvas c{rgb};
    // Background: red grows to the right, green downwards.
    for (int y = 0; y < SIZE; y++)
        for (int x = 0; x < SIZE; x++)
            c.put(x, y, static_cast<unsigned char>(x * 255 / (SIZE - 1)),
                  static_cast<unsigned char>(y * 255 / (SIZE - 1)), 96);
    // Grey ramp and a blue ramp across the bottom.
    for (int x = 0; x < SIZE; x++) {
        // Dividing by SIZE - 1 makes the ramp reach both ends: x = 0 gives 0, x = 200 gives 127
        // and x = 399 gives 255.
        unsigned char v = static_cast<unsigned char>(x * 255 / (SIZE - 1));
        c.rect(x, 340, 1, 14, v, v, v);
        c.rect(x, 354, 1, 14, 0, 0, v);
    }
    // Corner markers.
    c.rect(0, 0, 40, 40, 255, 0, 0);
    c.rect(SIZE - 40, 0, 40, 40, 0, 255, 0);
    // The two lower squares start at row 360 and cover the ends of the blue ramp, which fills rows
    // 354 to 367; they must come after it.
    c.rect(0, SIZE - 40, 40, 40, 0, 0, 255);
    c.rect(SIZE - 40, SIZE - 40, 40, 40, 255, 255, 255);
    // The arrow: a black outline, then the white head and shaft, tip at the top.
    const int tip = 50, base = 170, half = 90, shaft_half = 30, shaft_end = 250;
    // The first pass draws the whole arrow in black, 4 pixels larger; the second lays the white
    // one on top. The white shaft also covers the black rows under the head, so head and shaft
    // join without a line between them.
    for (int pass = 0; pass < 2; pass++) {
        int grow = pass == 0 ? 4 : 0;
        unsigned char v = pass == 0 ? 0 : 255;
        for (int y = tip - grow; y < base + grow; y++) {
            // Half the row's width, growing linearly from the tip. In the white pass row 50 gives
            // 0, a single pixel, and row 169 gives 119 * 90 / 120 = 89, a row of 179 pixels.
            int w = (y - tip + grow) * (half + grow) / (base - tip + grow);
            c.rect(SIZE / 2 - w, y, 2 * w + 1, 1, v, v, v);
        }
        c.rect(SIZE / 2 - shaft_half - grow, base, 2 * (shaft_half + grow) + 1,
               shaft_end - base + grow, v, v, v);
    }
    // A black plate keeps the letters readable over the gradient: 108 wide around 88 pixels of
    // text leaves 10 on each side.
    c.rect(SIZE / 2 - 54, 256, 108, 68, 0, 0, 0);
    c.text(SIZE / 2 - text_width("UP", 8) / 2, 262, 8, "UP", 255);
    c.rect(SIZE / 2 - 70, 369, 140, 31, 0, 0, 0);
    c.text(SIZE / 2 - text_width("400x400", 3) / 2, 374, 3, "400x400", 255);
}

namespace {

// Leaves *jpeg untouched on failure. rgb must hold the full screen, since its size is not checked.
int jpeg_of_pixels(const std::vector<unsigned char> &rgb, std::vector<unsigned char> *jpeg, std::string *err)
{
    tjhandle tj = tjInitCompress();
    if (tj == nullptr) {
        *err = "cannot start the JPEG encoder";
        return -1;
    }
    unsigned char *out = nullptr;
    unsigned long out_len = 0;
    // A null buffer lets the library allocate the output, which must then go back through tjFree.
    // Pitch 0 means rows without padding, and 4:4:4 keeps colour at full resolution, so the sharp
    // coloured edges do not bleed.
    int rc = tjCompress2(tj, rgb.data(), SIZE, 0, SIZE, TJPF_RGB, &out, &out_len, TJSAMP_444, 90, 0);
    if (rc != 0)
        *err = std::string("JPEG encoding failed: ") + tjGetErrorStr2(tj);
    else
        jpeg->assign(out, out + out_len);
    tjFree(out);
    tjDestroy(tj);
    return rc == 0 ? 0 : -1;
}

int write_jpeg_file(const std::string &path, const std::vector<unsigned char> &jpeg, std::string *err);

} // namespace

// Bars (rows 0 to 249), band (250 to 319) and checkerboard (320 to 399) together cover every
// pixel, so the buffer's earlier contents do not matter.
void test_picture_pixels(unsigned char *rgb)
{
    Canvas c{rgb};
    // Eight colour bars, full height down to the band.
    static const unsigned char bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                             {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    for (int k = 0; k < 8; k++)
        c.rect(k * SIZE / 8, 0, SIZE / 8, 250, bars[k][0], bars[k][1], bars[k][2]);
    c.rect(0, 250, SIZE, 70, 0, 0, 0);
    c.text(SIZE / 2 - text_width("TEST", 6) / 2, 258, 6, "TEST", 255);
    c.text(SIZE / 2 - text_width("PICTURE", 2) / 2, 302, 2, "PICTURE", 200);
    for (int y = 320; y < SIZE; y++)
        for (int x = 0; x < SIZE; x++) {
            // Squares of 20 pixels: (0, 320) gives 0 + 16, even, so dark; (20, 320) gives 17, odd,
            // so light.
            unsigned char v = ((x / 20) + (y / 20)) % 2 ? 230 : 25;
            c.put(x, y, v, v, v);
        }
}

int test_picture_jpeg(std::vector<unsigned char> *jpeg, std::string *err)
{
    std::vector<unsigned char> rgb(size_t(SIZE) * SIZE * 3);
    test_picture_pixels(rgb.data());
    return jpeg_of_pixels(rgb, jpeg, err);
}

int write_test_picture_jpeg(const std::string &path, std::string *err)
{
    std::vector<unsigned char> jpeg;
    // Encoding comes before the file is opened, so an encoder failure leaves an existing file as
    // it was.
    if (test_picture_jpeg(&jpeg, err) != 0)
        return -1;
    return write_jpeg_file(path, jpeg, err);
}

int test_card_jpeg(std::vector<unsigned char> *jpeg, std::string *err)
{
    std::vector<unsigned char> rgb(size_t(SIZE) * SIZE * 3);
    test_card_pixels(rgb.data());
    return jpeg_of_pixels(rgb, jpeg, err);
}

int write_test_card_jpeg(const std::string &path, std::string *err)
{
    std::vector<unsigned char> jpeg;
    if (test_card_jpeg(&jpeg, err) != 0)
        return -1;
    return write_jpeg_file(path, jpeg, err);
}

namespace {

int write_jpeg_file(const std::string &path, const std::vector<unsigned char> &jpeg, std::string *err)
{
    FILE *f = fopen(path.c_str(), "wbe");
    if (f == nullptr) {
        *err = path + ": " + strerror(errno);
        return -1;
    }
    bool ok = fwrite(jpeg.data(), 1, jpeg.size(), f) == jpeg.size();
    // fclose may change errno, so the reason for a failed write is kept first. fclose itself can
    // fail when it flushes buffered data, and its error counts only if the writes had succeeded.
    int saved = errno;
    if (fclose(f) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        *err = path + ": " + strerror(saved);
        return -1;
    }
    return 0;
}

} // namespace
