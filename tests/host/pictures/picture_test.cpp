// Pictures prepared on the host for the 400 x 400 screen and the 101888-byte payload block.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <sys/stat.h>
#include <turbojpeg.h>

#include "jpeg_util.h"
#include "picture_files.h"
#include "device/link.h"
#include "pictures/picture.h"
#include "pictures/screenshot.h"
#include "scratch_dir.h"

namespace {

// The generator is seeded by the caller, so a given seed gives the same bytes on every run. Random
// bytes compress badly, which makes this the source for JPEGs that press against the size limit.
std::vector<unsigned char> noise_rgb(int w, int h, unsigned seed)
{
    std::mt19937 rng(seed);
    // The cast comes first so that the whole product is computed in size_t rather than in int.
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    for (unsigned char &b : rgb)
        b = static_cast<unsigned char>(rng());
    return rgb;
}

// Interleaved R, G, B with no padding between rows, the layout that the other helpers here index
// into. One colour throughout compresses well and survives JPEG almost unchanged.
std::vector<unsigned char> flat_rgb(int w, int h, unsigned char r, unsigned char g, unsigned char b)
{
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = r;
        rgb[i + 1] = g;
        rgb[i + 2] = b;
    }
    return rgb;
}

std::string jpeg_file(const std::vector<unsigned char> &rgb, int w, int h, int quality)
{
    return as_string(jpeg_of_rgb(rgb, w, h, quality));
}

// Width and height of a JPEG, or 0 x 0 when it is not one.
std::pair<int, int> jpeg_size(const std::vector<unsigned char> &jpeg)
{
    // Only the header is parsed and no pixels are decoded, so a match proves the dimensions and
    // not that the image data is intact.
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    // Both are reset together, so a failed parse cannot leave a half-filled size that happens to
    // match. The handle is released on either path.
    if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs) != 0)
        w = h = 0;
    tjDestroy(tj);
    return {w, h};
}

TEST(Picture, ScaleAveragesTheAreaUnderEachPixel)
{
    // 4 x 2 to 2 x 1: each destination pixel is the mean of a 2 x 2 block.
    std::vector<unsigned char> src = {
        0, 10, 200, 4, 20, 200, 100, 0, 0, 101, 1, 255,  //
        8, 30, 200, 12, 40, 200, 102, 2, 0, 103, 3, 255,
    };
    // Left pixel: red (0+4+8+12)/4 = 6, green (10+20+30+40)/4 = 25, blue 200. Right pixel: the
    // means are 101.5, 1.5 and 127.5, expected as 102, 2 and 128, so halves must round up and not
    // be cut off.
    EXPECT_EQ(scale_rgb(src, 4, 2, 2, 1), (std::vector<unsigned char>{6, 25, 200, 102, 2, 128}));

    // 3 x 1 to 2 x 1: the middle pixel is split half and half (weights 1 and 0.5).
    std::vector<unsigned char> row = {0, 0, 0, 90, 150, 30, 255, 255, 255};
    // Each destination pixel covers 1.5 source pixels. Left red is (0 + 90 x 0.5) / 1.5 = 30 and
    // right red is (90 x 0.5 + 255) / 1.5 = 200; green and blue follow the same way.
    EXPECT_EQ(scale_rgb(row, 3, 1, 2, 1), (std::vector<unsigned char>{30, 50, 10, 200, 220, 180}));

    // Enlarging repeats; the same size is the identity.
    EXPECT_EQ(scale_rgb({7, 8, 9}, 1, 1, 2, 2), (std::vector<unsigned char>{7, 8, 9, 7, 8, 9, 7, 8, 9, 7, 8, 9}));
    // Noise makes neighbouring pixels differ, so a shift or a blend would show up here where a
    // flat picture would hide it.
    std::vector<unsigned char> n = noise_rgb(5, 3, 1);
    EXPECT_EQ(scale_rgb(n, 5, 3, 5, 3), n);
}

TEST(Picture, EncodingLowersTheQualityUntilThePictureFits)
{
    std::vector<unsigned char> jpeg;
    std::string err;
    // The return value is the JPEG quality used. A flat picture fits at the first try, so 90 is
    // the starting quality that the noise below has to fall under.
    EXPECT_EQ(encode_fitting_jpeg(flat_rgb(kScreenSide, kScreenSide, 10, 120, 240), kPayloadLen, &jpeg, &err), 90);
    EXPECT_EQ(jpeg_size(jpeg), std::make_pair(kScreenSide, kScreenSide));

    // Noise of 400 x 400 is 480000 raw bytes that hardly compress, so the encoder has to step down
    // from 90 to reach the block size. The dimensions must stay the same: bytes are saved through
    // quality, not by shrinking the picture.
    std::vector<unsigned char> noise = noise_rgb(kScreenSide, kScreenSide, 2);
    int q = encode_fitting_jpeg(noise, kPayloadLen, &jpeg, &err);
    EXPECT_GT(q, 0) << err;
    EXPECT_LT(q, 90);
    EXPECT_LE(jpeg.size(), size_t(kPayloadLen));
    EXPECT_EQ(jpeg_size(jpeg), std::make_pair(kScreenSide, kScreenSide));


    // A recognisable value goes in first, so the check after the failing call can tell an
    // untouched output from one that was cleared or partly written.
    jpeg = {1, 2, 3};
    err.clear();
    EXPECT_EQ(encode_fitting_jpeg(noise, 600, &jpeg, &err), -1);
    EXPECT_EQ(jpeg, (std::vector<unsigned char>{1, 2, 3})) << "a failed encoding changed the output";
    EXPECT_EQ(err, "the picture does not fit in 600 bytes even at quality 10");
}

// The screen's RGB of a prepared picture, decoded as the device decodes it.
std::vector<unsigned char> screen_of(const ScreenPicture &p)
{
    // The decoded screen has four bytes a pixel in the order B, G, R, A. The order is reversed and
    // the fourth byte dropped, so the result can be indexed like the RGB buffers made above.
    std::vector<unsigned char> bgra = bgra_of_jpeg(p.jpeg);
    std::vector<unsigned char> rgb;
    // Written as i + 3 < size so that an empty buffer gives an empty result and the unsigned size
    // is not subtracted from.
    for (size_t i = 0; i + 3 < bgra.size(); i += 4)
        rgb.insert(rgb.end(), {bgra[i + 2], bgra[i + 1], bgra[i]});
    return rgb;
}

// The colour at screen point (x, y): 'r', 'g', 'b', 'w' (white), 'k' (black), 'y' (grey) or '?'.
char colour_at(const std::vector<unsigned char> &rgb, int x, int y)
{
    // Point (200, 10) starts at byte (10 x 400 + 200) x 3 = 12600. There is no bounds check, so
    // rgb must hold a full screen and x and y must lie within it.
    const unsigned char *p = &rgb[(size_t(y) * kScreenSide + x) * 3];
    // The wide gap between below 70 and above 180 absorbs the small changes JPEG makes to a
    // colour.
    auto hi = [](int v) { return v > 180; };
    auto lo = [](int v) { return v < 70; };
    if (hi(p[0]) && lo(p[1]) && lo(p[2]))
        return 'r';
    if (lo(p[0]) && hi(p[1]) && lo(p[2]))
        return 'g';
    if (lo(p[0]) && lo(p[1]) && hi(p[2]))
        return 'b';
    if (hi(p[0]) && hi(p[1]) && hi(p[2]))
        return 'w';
    if (lo(p[0]) && lo(p[1]) && lo(p[2]))
        return 'k';
    // Grey takes 99 to 157 in each channel, which overlaps neither the low nor the high range, so
    // the order of these tests does not affect the answer.
    if (std::abs(p[0] - 128) < 30 && std::abs(p[1] - 128) < 30 && std::abs(p[2] - 128) < 30)
        return 'y';
    return '?';
}

// A picture of w x h in vertical bands: red, grey, blue, each a third of the width.
std::vector<unsigned char> bands_rgb(int w, int h)
{
    // The whole picture starts grey and the outer thirds are painted over it, so columns left over
    // when w is not a multiple of 3 stay grey. At w = 1200, red is columns 0 to 399, grey 400 to
    // 799 and blue 800 to 1199.
    std::vector<unsigned char> rgb = flat_rgb(w, h, 128, 128, 128);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned char *p = &rgb[(size_t(y) * w + x) * 3];
            if (x < w / 3)
                p[0] = 240, p[1] = p[2] = 10;
            else if (x >= w - w / 3)
                p[0] = p[1] = 10, p[2] = 240;
        }
    return rgb;
}

TEST(Picture, AScreenSizedPlainJpegIsSentAsItStandsAndNothingElseIs)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string square = jpeg_file(flat_rgb(kScreenSide, kScreenSide, 200, 30, 30), kScreenSide, kScreenSide, 90);
    ScratchDir::put("square.jpg", square);
    std::string huge = jpeg_file(noise_rgb(kScreenSide, kScreenSide, 3), kScreenSide, kScreenSide, 100);
    // If this file fitted the block, it could be sent unchanged and the huge.jpg case below would
    // no longer exercise the size limit.
    ASSERT_GT(huge.size(), size_t(kPayloadLen));
    ScratchDir::put("huge.jpg", huge);
    ScratchDir::put("square.png", picture_file(flat_rgb(kScreenSide, kScreenSide, 200, 30, 30), kScreenSide,
                                               kScreenSide, "png"));
    // Four inks, none on the left half, full black on the right.
    std::vector<unsigned char> cmyk(size_t(kScreenSide) * kScreenSide * 4, 0);
    // i / 4 is the pixel number and its remainder by the screen side is the column, so columns 200
    // to 399 get full black ink.
    for (size_t i = 0; i < cmyk.size(); i += 4)
        if ((i / 4) % kScreenSide >= size_t(kScreenSide / 2))
            cmyk[i + 3] = 255;
    std::string cmyk_file = cmyk_jpeg_file(cmyk, kScreenSide, kScreenSide);
    ASSERT_FALSE(cmyk_file.empty());
    ScratchDir::put("cmyk.jpg", cmyk_file);
    std::string why;
    ASSERT_FALSE(device_decodes(std::vector<unsigned char>(cmyk_file.begin(), cmyk_file.end()), &why))
        << "the device's decoder takes CMYK: the case tests nothing";
    tjhandle tj = tjInitCompress();
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    std::vector<unsigned char> flat = flat_rgb(kScreenSide, kScreenSide, 30, 200, 30);
    // With a null buffer and size 0 the library allocates the output itself, so it has to be
    // released with tjFree. The pitch of 0 means rows follow each other without padding.
    ASSERT_EQ(tjCompress2(tj, flat.data(), kScreenSide, 0, kScreenSide, TJPF_RGB, &buf, &size, TJSAMP_420, 90,
                          TJFLAG_PROGRESSIVE),
              0);
    // The length is given because JPEG data contains zero bytes, at which a plain C string would
    // end. The string holds its own copy, so the library's buffer can be freed right after.
    ScratchDir::put("progressive.jpg", std::string(reinterpret_cast<char *>(buf), size));
    tjFree(buf);
    tjDestroy(tj);
    ScratchDir::put("turned.jpg",
                    picture_file(flat_rgb(kScreenSide, kScreenSide, 200, 30, 30), kScreenSide, kScreenSide, "jpg", 3));

    ScreenPicture p;
    std::string err;
    ASSERT_TRUE(prepare_picture("square.jpg", PictureOptions(), &p, &err)) << err;
    // Byte equality is the proof that nothing was re-encoded; quality 0 goes with it, as no
    // encoding took place.
    EXPECT_EQ(as_string(p.jpeg), square);
    EXPECT_EQ(p.note, "sent as it stands");
    EXPECT_EQ(p.quality, 0);

    // Each file breaks one condition for being sent unchanged, and the note must name that reason.
    // The text for huge.jpg stops before the number because the quality it ends up with depends on
    // how well the noise compresses.
    const struct {
        const char *file, *note;
    } cases[] = {
        {"huge.jpg", "JPEG 400x400, larger than the block, re-encoded to 400x400, JPEG quality "},
        {"square.png", "PNG 400x400, re-encoded to 400x400, JPEG quality 90"},
        {"cmyk.jpg", "JPEG 400x400, CMYK, re-encoded to 400x400, JPEG quality 90"},
        {"progressive.jpg", "JPEG 400x400, progressive, re-encoded to 400x400, JPEG quality 90"},
        {"turned.jpg", "JPEG 400x400, EXIF orientation 3 applied, re-encoded to 400x400, JPEG quality 90"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(prepare_picture(c.file, PictureOptions(), &p, &err)) << err;
        EXPECT_EQ(p.note.substr(0, strlen(c.note)), c.note);
        // Whatever the reason for re-encoding, the result must be something the device's decoder
        // takes and must fit the block.
        EXPECT_TRUE(device_decodes(p.jpeg, &why)) << why;
        EXPECT_LE(p.jpeg.size(), size_t(kPayloadLen));
        EXPECT_GT(p.quality, 0);
    }
    // CMYK comes out as the colours it prints as: white where there is no ink, black under K.
    ASSERT_TRUE(prepare_picture("cmyk.jpg", PictureOptions(), &p, &err)) << err;
    // The ink boundary is at column 200; columns 50 and 350 are far enough from it that blur at
    // the edge cannot affect them.
    std::vector<unsigned char> rgb = screen_of(p);
    EXPECT_EQ(colour_at(rgb, 50, 200), 'w');
    EXPECT_EQ(colour_at(rgb, 350, 200), 'k');
}

// Colours are what the picture's embedded profile says they are: Display P3 numbers become the
// sRGB they stand for (the numbers as sRGB would be far off), in every format and in a 400 x 400
// JPEG that would otherwise be sent as it stands; without a profile the numbers stay; a damaged
// profile shows the numbers as stored, with a warning.
TEST(Picture, ColoursAreConvertedFromAnEmbeddedProfileToSrgb)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const unsigned char green[3] = {0, 255, 0}, orange[3] = {230, 120, 40};
    struct Case {
        const char *file;
        std::string data;
        const unsigned char *shown;  // the colour expected on the screen
        bool warned;
        const char *note;
    };
    // The green one is screen-sized on purpose: as a JPEG it meets the size condition for being
    // sent unchanged, so ignoring its profile would show. The orange one is small and has to be
    // fitted first.
    std::vector<unsigned char> g = flat_rgb(kScreenSide, kScreenSide, 0, 255, 0),
                               o = flat_rgb(64, 32, 230, 120, 40);
    // The colour expected on the screen is in each case the one handed to the file helper. Notes
    // that end in an open bracket leave the text after it unchecked.
    const Case cases[] = {
        {"p3.png", profiled_file(g, kScreenSide, kScreenSide, "png", "p3"), green, false,
         "PNG 400x400, colours converted from its profile ("},
        {"p3.jpg", profiled_file(g, kScreenSide, kScreenSide, "jpg", "p3"), green, false,
         "JPEG 400x400, colours converted from its profile ("},
        {"p3-small.jpg", profiled_file(o, 64, 32, "jpg", "p3"), orange, false,
         "JPEG 64x32, colours converted from its profile ("},
        {"plain.png", picture_file(o, 64, 32, "png"), orange, false, "PNG 64x32, fitted"},
        {"damaged.jpg", profiled_file(o, 64, 32, "jpg", "damaged"), orange, true, "JPEG 64x32, fitted"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_FALSE(c.data.empty());
        ScratchDir::put(c.file, c.data);
        // A fresh picture for each case, so a warning from an earlier file cannot be mistaken for
        // this one's.
        ScreenPicture p;
        std::string err;
        ASSERT_TRUE(prepare_picture(c.file, PictureOptions(), &p, &err)) << err;
        EXPECT_EQ(p.note.substr(0, strlen(c.note)), c.note) << p.note;
        if (c.warned)
            EXPECT_EQ(p.warning, std::string(c.file) +
                                     ": its colour profile is damaged; its colours are shown as they are stored");
        else
            EXPECT_EQ(p.warning, "");
        std::vector<unsigned char> rgb = screen_of(p);
        // The centre lies inside the picture for both sizes: 64 x 32 is fitted to 400 x 200, which
        // leaves bars above and below but covers the middle row.
        const unsigned char *px = &rgb[(size_t(200) * kScreenSide + 200) * 3];
        for (int ch = 0; ch < 3; ch++)
            EXPECT_NEAR(px[ch], c.shown[ch], 8) << "channel " << ch;
    }
}

TEST(Picture, ShapesAreFittedCroppedOrStretchedAsAsked)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ScratchDir::put("wide.png", picture_file(bands_rgb(1200, 300), 1200, 300, "png"));
    // fit and white keep the default mode, so the first two cases also pin down that the default
    // is to fit.
    PictureOptions fit, fill, stretch, white;
    fill.mode = FitMode::fill;
    stretch.mode = FitMode::stretch;
    std::string err;
    ASSERT_TRUE(parse_colour("white", white.background, &err)) << err;

    // Points: top middle, left middle, centre, right middle, bottom left.
    const struct {
        // opts is a reference and not a copy, so the option objects above must outlive this table.
        const char *name;
        const PictureOptions &opts;
        const char *colours;
        const char *how;
    } cases[] = {
        {"fit", fit, "krybk", "fitted"},        // bars above and below, the bands whole
        {"fit on white", white, "wrybw", "fitted"},
        {"fill", fill, "yyyyy", "cropped"},     // the middle third fills the screen
        {"stretch", stretch, "yrybr", "stretched"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScreenPicture p;
        ASSERT_TRUE(prepare_picture("wide.png", c.opts, &p, &err)) << err;
        std::vector<unsigned char> rgb = screen_of(p);
        // colour_at indexes without a check, so the size has to be asserted before any point is
        // read.
        ASSERT_EQ(rgb.size(), size_t(kScreenSide) * kScreenSide * 3);
        // For fit, 1200 x 300 becomes 400 x 100: points at rows 10 and 390 fall in the bars, and
        // row 200 crosses red, grey and blue. For fill, the middle 300 x 300 is kept, columns 450
        // to 749, which lie wholly in the grey band.
        std::string got = {colour_at(rgb, 200, 10), colour_at(rgb, 10, 200), colour_at(rgb, 200, 200),
                           colour_at(rgb, 390, 200), colour_at(rgb, 10, 390)};
        EXPECT_EQ(got, c.colours);
        EXPECT_EQ(p.note.find(std::string("PNG 1200x300, ") + c.how + " to 400x400"), 0u) << p.note;
    }
}

TEST(Picture, EveryFormatIsReadUprightAndNamedByItsContent)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // Red on the left, blue on the right, upright.
    std::vector<unsigned char> upright = bands_rgb(300, 150);
    // The same stored turned a quarter left, with orientation 6 (turn right to show it).
    std::vector<unsigned char> stored(size_t(150) * 300 * 3);
    // Stored pixel (x, y) comes from upright column 299 - y and row x. The stored top row is
    // therefore the upright right edge, blue, and turning the result a quarter right restores the
    // picture.
    for (int y = 0; y < 300; y++)
        for (int x = 0; x < 150; x++)
            memcpy(&stored[(size_t(y) * 150 + x) * 3], &upright[(size_t(x) * 300 + (299 - y)) * 3], 3);
    const struct {
        const char *file, *format;
        std::string data;
    } cases[] = {
        {"a.png", "PNG", picture_file(upright, 300, 150, "png")},
        {"a.gif", "GIF", picture_file(upright, 300, 150, "gif")},
        {"a.bmp", "BMP", picture_file(upright, 300, 150, "bmp")},
        {"a.webp", "WebP", picture_file(upright, 300, 150, "webp")},
        {"turned.jpg", "JPEG", picture_file(stored, 150, 300, "jpg", 6)},
        {"named-wrongly.jpg", "PNG", picture_file(upright, 300, 150, "png")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_FALSE(c.data.empty());
        ScratchDir::put(c.file, c.data);
        ScreenPicture p;
        std::string err;
        ASSERT_TRUE(prepare_picture(c.file, PictureOptions(), &p, &err)) << err;
        EXPECT_EQ(p.format, c.format);
        // The size reported is the one after turning: turned.jpg is stored as 150 x 300 and must
        // still give 300 x 150.
        EXPECT_EQ(std::make_pair(p.width, p.height), std::make_pair(300, 150));
        // Upright, the picture is fitted to 400 x 200, so the top point is in a black bar and the
        // sides are red and blue. Left unturned it would be 200 x 400 and both side points would
        // land in bars.
        std::vector<unsigned char> rgb = screen_of(p);
        EXPECT_EQ(std::string({colour_at(rgb, 200, 10), colour_at(rgb, 10, 200), colour_at(rgb, 390, 200)}), "krb");
    }
}

TEST(Picture, WhatIsNotAReadablePictureIsRefusedWithItsName)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string png = picture_file(bands_rgb(60, 60), 60, 60, "png");
    ScratchDir::put("notes.png", "not a picture at all");
    // Half the file keeps the PNG signature, so it is recognised as a PNG and fails later, in its
    // data.
    ScratchDir::put("cut.png", png.substr(0, png.size() / 2));
    // The explicit length 4 keeps the zero byte that belongs to the TIFF signature; without it the
    // string would stop after three characters.
    ScratchDir::put("scan.tif", std::string("II*\0", 4) + std::string(100, '\0'));
    ScratchDir::put("empty.jpg", "");
    mkdir("folder.jpg", 0755);
    const struct {
        const char *file, *err;
    } cases[] = {
        {"missing.jpg", "missing.jpg: No such file or directory"},
        {"notes.png", "notes.png: not a picture lcdctl reads (PNG, JPEG, GIF, BMP, WebP)"},
        {"empty.jpg", "empty.jpg: not a picture lcdctl reads (PNG, JPEG, GIF, BMP, WebP)"},
        {"scan.tif", "scan.tif: a TIFF file, not a picture lcdctl reads (PNG, JPEG, GIF, BMP, WebP)"},
        {"cut.png", "cut.png: a damaged PNG picture"},
        {"folder.jpg", "folder.jpg: a folder, not a picture"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        ScreenPicture p;
        std::string err;
        EXPECT_FALSE(prepare_picture(c.file, PictureOptions(), &p, &err));
        // Only the start is compared, which leaves room for further detail after it, but the whole
        // message must stay on one line.
        EXPECT_EQ(err.substr(0, strlen(c.err)), c.err);
        EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    }
}

TEST(Picture, AnAnimatedGifGivesEveryFrameWithItsDelay)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::vector<unsigned char> frames;
    // The first element spells out its type so that the plain braced lists after it are taken as
    // the same array type.
    for (auto c : {std::array<unsigned char, 3>{240, 10, 10}, {10, 240, 10}, {10, 10, 240}}) {
        std::vector<unsigned char> f = flat_rgb(80, 80, c[0], c[1], c[2]);
        // Frames are laid one after another in a single buffer: three of 80 x 80 x 3 = 19200
        // bytes, 57600 in total.
        frames.insert(frames.end(), f.begin(), f.end());
    }
    // The last arguments are the upright orientation, three frames and 250 ms each. GIF stores
    // delays in hundredths of a second, so 250 ms is exactly 25 and comes back without rounding.
    ScratchDir::put("anim.gif", picture_file(frames, 80, 80, "gif", 1, 3, 250));
    std::vector<ScreenPicture> all;
    std::string err;
    ASSERT_TRUE(prepare_frames("anim.gif", PictureOptions(), &all, &err)) << err;
    ASSERT_EQ(all.size(), 3u);
    std::string colours;
    for (const ScreenPicture &p : all) {
        // Letters are appended in the order the frames come back, so the final comparison checks
        // their order as well as their colours.
        colours += colour_at(screen_of(p), 200, 200);
        EXPECT_EQ(p.delay_ms, 250);
    }
    EXPECT_EQ(colours, "rgb");
    // show takes the first frame.
    ScreenPicture first;
    ASSERT_TRUE(prepare_picture("anim.gif", PictureOptions(), &first, &err)) << err;
    EXPECT_EQ(colour_at(screen_of(first), 200, 200), 'r');
    // A single picture has no delay, even when it is taken from a file whose frames each carry
    // one.
    EXPECT_EQ(first.delay_ms, 0);
}

TEST(Picture, ColoursAreNamesOrHex)
{
    // Hex digits may mix upper and lower case. The refused ones are a digit short, lack the
    // leading # or use a name that is not known.
    const struct {
        const char *text;
        bool ok;
        unsigned char rgb[3];
    } cases[] = {
        {"black", true, {0, 0, 0}}, {"white", true, {255, 255, 255}}, {"#20a0FF", true, {0x20, 0xa0, 0xff}},
        {"#20a0f", false, {}},      {"20a0ff", false, {}},            {"purple", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The starting bytes match none of the expected colours, so a call that reports success
        // without writing the result still fails the comparison.
        unsigned char rgb[3] = {1, 2, 3};
        std::string err;
        EXPECT_EQ(parse_colour(c.text, rgb, &err), c.ok) << err;
        if (c.ok)
            EXPECT_EQ(std::vector<unsigned char>(rgb, rgb + 3), std::vector<unsigned char>(c.rgb, c.rgb + 3));
        else
            EXPECT_NE(err.find("#RRGGBB"), std::string::npos) << err;
    }
}

}  // namespace
