// Pictures through lcdctl to a simulated device's screen: what "shown" promises (a CMYK JPEG
// reaches the screen), the picture modes and formats, and streams of folders and animations.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <sys/stat.h>

#include "picture_files.h"
#include "sim_process.h"

namespace {

using nlohmann::json;

// The colour at screen point (x, y) of a B G R A framebuffer: r, g, b, w (white), k (black),
// y (grey) or ?.
char colour_at(const std::vector<unsigned char> &fb, int x, int y)
{
    const unsigned char *p = &fb[(size_t(y) * kSide + x) * 4];
    int r = p[2], g = p[1], b = p[0];
    auto hi = [](int v) { return v > 180; };
    auto lo = [](int v) { return v < 70; };
    if (hi(r) && lo(g) && lo(b))
        return 'r';
    if (lo(r) && hi(g) && lo(b))
        return 'g';
    if (lo(r) && lo(g) && hi(b))
        return 'b';
    if (hi(r) && hi(g) && hi(b))
        return 'w';
    if (lo(r) && lo(g) && lo(b))
        return 'k';
    if (std::abs(r - 128) < 30 && std::abs(g - 128) < 30 && std::abs(b - 128) < 30)
        return 'y';
    return '?';
}

std::vector<unsigned char> flat(int w, int h, unsigned char r, unsigned char g, unsigned char b)
{
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = r;
        rgb[i + 1] = g;
        rgb[i + 2] = b;
    }
    return rgb;
}

// A red disc on grey, w x h: fitted it stays round, stretched it does not.
std::vector<unsigned char> disc(int w, int h)
{
    std::vector<unsigned char> rgb = flat(w, h, 128, 128, 128);
    int r = std::min(w, h) / 2 - 2;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int dx = x - w / 2, dy = y - h / 2;
            if (dx * dx + dy * dy <= r * r) {
                unsigned char *p = &rgb[(size_t(y) * w + x) * 3];
                p[0] = 230, p[1] = p[2] = 20;
            }
        }
    return rgb;
}

class LcdctlPictures : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(sim_start(&s, &err)) << err;
    }
    void TearDown() override { sim_stop(&s, HasFailure()); }

    std::string put(const std::string &name, const std::string &data)
    {
        EXPECT_FALSE(data.empty()) << name;
        write_file(s.dir + "/" + name, data);
        return s.dir + "/" + name;
    }
    // Colours along the screen's middle row and middle column, at fixed points.
    std::string screen_points()
    {
        std::vector<unsigned char> fb = sim_framebuffer(s);
        std::string t;
        for (auto [x, y] : {std::pair{200, 5}, {5, 200}, {60, 200}, {200, 200}, {340, 200}, {395, 200}, {200, 395}})
            t += colour_at(fb, x, y);
        return t;
    }
    Sim s;
};

TEST_F(LcdctlPictures, ACmykJpegIsShownNotSentAsItStands)
{
    // No ink on the left half, full black on the right.
    std::vector<unsigned char> cmyk(size_t(kSide) * kSide * 4, 0);
    for (size_t i = 0; i < cmyk.size(); i += 4)
        if ((i / 4) % kSide >= size_t(kSide / 2))
            cmyk[i + 3] = 255;
    std::string file = put("print.jpg", cmyk_jpeg_file(cmyk, kSide, kSide));
    RunResult r = lcdctl(s, {"show", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("show: shown " + file + " (JPEG 400x400, CMYK, re-encoded to 400x400, JPEG quality "), 0u)
        << r.out;
    std::vector<unsigned char> fb = sim_framebuffer(s);
    EXPECT_EQ(std::string({colour_at(fb, 100, 200), colour_at(fb, 300, 200)}), "wk");
    EXPECT_EQ(count_of(sim_log(s), "jpeg decoder acquire failed."), 0) << sim_log(s);
}

// A phone's Display P3 photo of red, green and blue bars shows the colours its profile gives, not
// its numbers read as sRGB (pure green is stored as about 117,251,76); read from a pipe as well.
TEST_F(LcdctlPictures, ColoursComeFromTheEmbeddedProfileAndAPictureCanComeFromAPipe)
{
    std::vector<unsigned char> bars = flat(300, 300, 255, 0, 0);
    for (int y = 0; y < 300; y++)
        for (int x = 100; x < 300; x++) {
            unsigned char *p = &bars[(size_t(y) * 300 + x) * 3];
            p[0] = 0, p[1] = x < 200 ? 255 : 0, p[2] = x < 200 ? 0 : 255;
        }
    std::string file = put("phone.jpg", profiled_file(bars, 300, 300, "jpg", "p3"));
    auto near = [](const unsigned char *bgra, int r, int g, int b) {
        return std::abs(bgra[2] - r) <= 12 && std::abs(bgra[1] - g) <= 12 && std::abs(bgra[0] - b) <= 12;
    };
    auto bars_shown = [&](std::string *seen) {
        std::vector<unsigned char> fb = sim_framebuffer(s);
        const unsigned char *red = &fb[(size_t(200) * kSide + 100) * 4], *green = &fb[(size_t(200) * kSide + 200) * 4],
                            *blue = &fb[(size_t(200) * kSide + 300) * 4];
        *seen = "";
        for (const unsigned char *p : {red, green, blue})
            *seen += std::to_string(p[2]) + "," + std::to_string(p[1]) + "," + std::to_string(p[0]) + " ";
        return near(red, 255, 0, 0) && near(green, 0, 255, 0) && near(blue, 0, 0, 255);
    };
    RunResult r = lcdctl(s, {"show", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("show: shown " + file + " (JPEG 300x300, colours converted from its profile ("), 0u) << r.out;
    std::string seen;
    EXPECT_TRUE(bars_shown(&seen)) << seen;

    ASSERT_EQ(lcdctl(s, {"show", put("black.png", picture_file(flat(4, 4, 0, 0, 0), 4, 4, "png"))}).status, 0);
    r = run_program({"/bin/sh", "-c", "cat '" + file + "' | exec '" + LCDCTL_PATH + "' --port '" + s.port + "' show -"},
                    s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("show: shown standard input (JPEG 300x300, "), 0u) << r.out;
    EXPECT_TRUE(bars_shown(&seen)) << seen;

    // Nothing piped in is no picture; a damaged profile shows the numbers as stored, with a
    // warning.
    r = run_program({"/bin/sh", "-c", std::string("exec '") + LCDCTL_PATH + "' --port '" + s.port + "' show - < /dev/null"}, s.dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lcdctl: show: standard input: not a picture lcdctl reads (PNG, JPEG, GIF, BMP, WebP)\n");
    std::string damaged = put("damaged.jpg", profiled_file(bars, 300, 300, "jpg", "damaged"));
    r = lcdctl(s, {"show", damaged});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "lcdctl: show: " + damaged +
                         ": its colour profile is damaged; its colours are shown as they are stored\n");
    EXPECT_TRUE(bars_shown(&seen)) << seen;
}

TEST_F(LcdctlPictures, PicturesOfAnotherShapeAreFittedFilledOrStretched)
{
    // A red disc on grey, twice as wide as high.
    std::string file = put("wide.png", picture_file(disc(800, 400), 800, 400, "png"));
    struct Case {
        std::vector<std::string> opts;
        std::string points;  // top, far left, left, centre, right, far right, bottom
        const char *how;
    };
    const Case cases[] = {
        // The disc stays round: 200 across in the middle, bars above and below.
        {{}, "kyyryyk", "fitted"},
        {{"--fit", "--background", "#ffffff"}, "wyyryyw", "fitted"},
        // The middle 400 x 400: the disc fills it, grey only in the corners' reach.
        {{"--fill"}, "rrrrrrr", "cropped"},
        // Squeezed: the disc becomes an upright ellipse, top to bottom but half as wide.
        {{"--stretch"}, "ryyryyr", "stretched"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        std::vector<std::string> args = {"show", file};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        RunResult r = lcdctl(s, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("show: shown " + file + " (PNG 800x400, " + c.how + " to 400x400, JPEG quality "), 0u)
            << r.out;
        EXPECT_EQ(screen_points(), c.points);
    }
}

TEST_F(LcdctlPictures, EveryFormatIsShownUprightAndNamed)
{
    // Green on the left third, blue on the rest, 300 x 150; the JPEG stored turned with EXIF
    // orientation 8.
    std::vector<unsigned char> upright = flat(300, 150, 20, 220, 20);
    for (int y = 0; y < 150; y++)
        for (int x = 100; x < 300; x++) {
            unsigned char *p = &upright[(size_t(y) * 300 + x) * 3];
            p[0] = p[1] = 20, p[2] = 230;
        }
    // Orientation 8: turn the stored picture a quarter left to show it; stored, it is the
    // upright one turned a quarter right.
    std::vector<unsigned char> stored(size_t(150) * 300 * 3);
    for (int y = 0; y < 300; y++)
        for (int x = 0; x < 150; x++)
            memcpy(&stored[(size_t(y) * 150 + x) * 3], &upright[(size_t(149 - x) * 300 + y) * 3], 3);
    const struct {
        const char *name, *format;
        std::string data;
    } cases[] = {
        {"a.gif", "GIF", picture_file(upright, 300, 150, "gif")},
        {"a.bmp", "BMP", picture_file(upright, 300, 150, "bmp")},
        {"a.webp", "WebP", picture_file(upright, 300, 150, "webp")},
        {"turned.jpg", "JPEG", picture_file(stored, 150, 300, "jpg", 8)},
        {"really-a-png.jpg", "PNG", picture_file(upright, 300, 150, "png")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = put(c.name, c.data);
        RunResult r = lcdctl(s, {"show", file});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("show: shown " + file + " (" + c.format + " 300x150, "), 0u) << r.out;
        // Bars above and below, green left, blue right.
        EXPECT_EQ(screen_points(), "kggbbbk");
        ASSERT_EQ(lcdctl(s, {"show", put("black.png", picture_file(flat(4, 4, 0, 0, 0), 4, 4, "png"))}).status, 0);
    }

    std::string notes = put("notes.png", "shopping list");
    std::vector<unsigned char> before = sim_framebuffer(s);
    RunResult r = lcdctl(s, {"show", notes});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lcdctl: show: " + notes + ": not a picture lcdctl reads (PNG, JPEG, GIF, BMP, WebP)\n");
    EXPECT_TRUE(sim_framebuffer(s) == before);
}

// A picture is refused from what its header claims, before a byte is decoded, in every format;
// memory bounded so that one decoded at its claimed size fails the test rather than the machine.
// A large real photo is still shown.
TEST_F(LcdctlPictures, PicturesClaimingMorePixelsThanLcdctlReadsAreRefusedFromTheirHeaders)
{
    const std::string more = " pixels, more than lcdctl reads (at most ", sides = ", and 16384 a side)",
                      png = more + "33554432 pixels, 8192x4096" + sides;
    const struct {
        const char *name;
        std::string data, claim;  // what the header claims, and the refusal after the file's name
    } cases[] = {
        {"rgba8.png", png_claiming(1000000, 1000000, 8), "a PNG picture of 1000000x1000000" + png},
        {"rgba16.png", png_claiming(1000000, 1000000, 16), "a PNG picture of 1000000x1000000" + png},
        {"long-side.png", png_claiming(65535, 64, 16), "a PNG picture of 65535x64" + png},
        {"frame.gif", gif_claiming(16000, 16000),
         "a GIF picture of 16000x16000" + more + "16777216 pixels, 4096x4096" + sides},
        {"header.bmp", bmp_claiming(1000000, -1000000),
         "a BMP picture of 1000000x1000000" + more + "8388608 pixels, 4096x2048" + sides},
        {"canvas.webp", webp_claiming(16000, 16000), "a WebP picture of 16000x16000" + png},
        {"lossless.webp", webp_lossless_claiming(16384, 16384), "a WebP picture of 16384x16384" + png},
        {"frame.jpg", jpeg_claiming(65500, 65500),
         "a JPEG picture of 65500x65500" + more + "268435456 pixels, 16384x16384)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = put(c.name, c.data);
        EXPECT_LT(c.data.size(), 1000u);
        RunResult r = run_program(memory_bounded({LCDCTL_PATH, "--port", s.port, "show", file}), s.dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "lcdctl: show: " + file + ": " + c.claim + "\n");
    }
    // A camera's 6000 x 4000, shrunk while it is decoded.
    std::string photo = put("photo.jpg", as_string(jpeg_of_rgb(disc(6000, 4000), 6000, 4000)));
    RunResult r = run_program(memory_bounded({LCDCTL_PATH, "--port", s.port, "show", photo}), s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("show: shown " + photo + " (JPEG 6000x4000, fitted to 400x400, JPEG quality "), 0u) << r.out;
    EXPECT_EQ(screen_points(), "kyyryyk");
}

TEST_F(LcdctlPictures, StreamOfAFolderSkipsWhatIsNotAPictureAndPlaysAnimations)
{
    std::string dir = s.dir + "/pics";
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/b-folder").c_str(), 0755);
    write_file(dir + "/a-red.png", picture_file(flat(50, 50, 230, 20, 20), 50, 50, "png"));
    write_file(dir + "/c-readme.txt", "these are my pictures");
    // Three frames, green, blue, white, 300 ms each.
    std::vector<unsigned char> frames = flat(40, 40, 20, 220, 20);
    for (auto f : {flat(40, 40, 20, 20, 230), flat(40, 40, 250, 250, 250)})
        frames.insert(frames.end(), f.begin(), f.end());
    write_file(dir + "/d-anim.gif", picture_file(frames, 40, 40, "gif", 1, 3, 300));

    RunResult r = lcdctl(s, {"stream", dir, "--frames", "4", "--json-lines"}, 60000);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "lcdctl: stream: skipped " + dir + "/b-folder: a folder, not a picture\n" +
                         "lcdctl: stream: skipped " + dir +
                         "/c-readme.txt: not a picture lcdctl reads (PNG, JPEG, GIF, BMP, WebP)\n");
    std::istringstream lines(r.out);
    std::string line;
    std::vector<json> pics;
    while (std::getline(lines, line))
        pics.push_back(json::parse(line));
    ASSERT_EQ(pics.size(), 5u) << r.out;
    const char *files[] = {"/a-red.png", "/d-anim.gif", "/d-anim.gif", "/d-anim.gif"};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(pics[i]["file"], dir + files[i]);
        EXPECT_EQ(pics[i]["format"], i == 0 ? "PNG" : "GIF");
    }
    // Each frame stays for its own delay before the next one is sent.
    EXPECT_GE(pics[3]["seconds"].get<double>() - pics[1]["seconds"].get<double>(), 0.5) << r.out;
    EXPECT_EQ(pics[4]["set"], 4);
    EXPECT_EQ(pics[4]["warnings"].size(), 2u);
    EXPECT_EQ(colour_at(sim_framebuffer(s), 200, 200), 'w') << "the last frame is not on the screen";

    // --fps paces a folder of still pictures: 5 pictures at 10 a second take 0.4 s at least.
    r = lcdctl(s, {"stream", dir, "--frames", "5", "--fps", "10", "--json"}, 60000);
    ASSERT_EQ(r.status, 0) << r.err;
    json sum = json::parse(r.out);
    EXPECT_GE(sum["seconds"].get<double>(), 0.4) << r.out;

    std::string empty = s.dir + "/nothing";
    mkdir(empty.c_str(), 0755);
    write_file(empty + "/x.txt", "x");
    r = lcdctl(s, {"stream", empty});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lcdctl: stream: skipped " + empty +
                         "/x.txt: not a picture lcdctl reads (PNG, JPEG, GIF, BMP, WebP)\n"
                         "lcdctl: stream: no pictures in " +
                         empty + "\n");
}

// The pictures are prepared on several cores at once; what reaches the device keeps the names'
// order, slow large files first or not, and a broken file is reported once, at its place among
// the warnings, however often the set goes round.
TEST_F(LcdctlPictures, StreamOfAFolderPreparedAheadKeepsTheOrder)
{
    std::string dir = s.dir + "/many";
    mkdir(dir.c_str(), 0755);
    std::vector<std::string> names;
    for (int i = 0; i < 12; i++) {
        char name[16];
        snprintf(name, sizeof name, "p%02d.png", i);
        // Every third file large, so that later small ones are ready before it.
        int side = i % 3 == 0 ? 1600 : 60;
        write_file(dir + "/" + name,
                   picture_file(flat(side, side, static_cast<unsigned char>(20 * i), 40, 200), side, side, "png"));
        names.push_back(name);
        if (i == 5)
            write_file(dir + "/p05b.png", picture_file(flat(60, 60, 1, 2, 3), 60, 60, "png").substr(0, 80));
    }
    write_file(dir + "/p07b.txt", "notes");

    RunResult r = lcdctl(s, {"stream", dir, "--frames", "30", "--json-lines"}, 60000);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.err, std::regex("lcdctl: stream: skipped " + dir + "/p05b.png: a damaged PNG [^\n]*\n" +
                                                   "lcdctl: stream: skipped " + dir + "/p07b.txt: not a picture [^\n]*\n")))
        << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::vector<json> pics;
    while (std::getline(lines, line))
        pics.push_back(json::parse(line));
    ASSERT_EQ(pics.size(), 31u) << r.out;
    for (size_t i = 0; i < 30; i++)
        EXPECT_EQ(pics[i]["file"], dir + "/" + names[i % names.size()]) << "picture " << i + 1;
    EXPECT_EQ(pics[30]["set"], 12);
    EXPECT_EQ(pics[30]["warnings"].size(), 2u);
}

// A photo frame: --loop reads the folder again each pass, so that a picture added counts and one
// removed no longer does; --recursive walks subfolders in their place; a single file (an
// animated GIF) streams as a folder of one.
TEST_F(LcdctlPictures, StreamLoopsOverAFolderReadEachPassItsSubfoldersOrOneFile)
{
    auto pictures_of = [](const std::string &out) {
        std::istringstream lines(out);
        std::string line;
        std::vector<json> pics;
        while (std::getline(lines, line))
            pics.push_back(json::parse(line));
        return pics;
    };
    std::string dir = s.dir + "/frame";
    mkdir(dir.c_str(), 0755);
    write_file(dir + "/a-red.png", picture_file(flat(50, 50, 230, 20, 20), 50, 50, "png"));
    write_file(dir + "/b-green.png", picture_file(flat(50, 50, 20, 220, 20), 50, 50, "png"));
    pid_t pid = start_program({LCDCTL_PATH, "--port", s.port, "stream", dir, "--loop", "--fps", "20", "--frames",
                               "80", "--json-lines"},
                              s.dir, "loop");
    ASSERT_TRUE(wait_until([&] { return line_count(read_file(s.dir + "/loop.out")) >= 3; }, 30000))
        << read_file(s.dir + "/loop.err");
    // Between passes a picture goes and another comes, written whole under a hidden name first.
    unlink((dir + "/a-red.png").c_str());
    write_file(dir + "/.c-blue.png", picture_file(flat(50, 50, 20, 20, 230), 50, 50, "png"));
    ASSERT_EQ(rename((dir + "/.c-blue.png").c_str(), (dir + "/c-blue.png").c_str()), 0);
    ASSERT_EQ(wait_program(pid, 60000), 0) << read_file(s.dir + "/loop.err");
    std::vector<json> pics = pictures_of(read_file(s.dir + "/loop.out"));
    ASSERT_EQ(pics.size(), 81u);
    size_t first_blue = pics.size();
    for (size_t i = 0; i < 80; i++)
        if (pics[i]["file"] == dir + "/c-blue.png" && first_blue == pics.size())
            first_blue = i;
    ASSERT_LT(first_blue, 80u) << "the picture added was never sent";
    for (size_t i = first_blue; i < 80; i++)
        EXPECT_NE(pics[i]["file"], dir + "/a-red.png") << "picture " << i + 1 << " is of a file removed";
    EXPECT_GT(pics[80]["passes"].get<int>(), 2);

    // Subfolders in their place, by name.
    std::string tree = s.dir + "/tree";
    for (const char *sub : {"", "/m-sub", "/m-sub/deeper"})
        mkdir((tree + sub).c_str(), 0755);
    const char *files[] = {"/a.png", "/m-sub/b.png", "/m-sub/deeper/c.png", "/z.png"};
    for (const char *f : files)
        write_file(tree + f, picture_file(flat(30, 30, 20, 20, 230), 30, 30, "png"));
    RunResult r = lcdctl(s, {"stream", tree, "--recursive", "--frames", "5", "--json-lines"}, 60000);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    pics = pictures_of(r.out);
    ASSERT_EQ(pics.size(), 6u) << r.out;
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(pics[i]["file"], tree + files[i % 4]) << "picture " << i + 1;
    EXPECT_EQ(pics[5]["set"], 4);

    // One animated GIF: green, blue, white, 100 ms each.
    std::vector<unsigned char> frames = flat(40, 40, 20, 220, 20);
    for (auto f : {flat(40, 40, 20, 20, 230), flat(40, 40, 250, 250, 250)})
        frames.insert(frames.end(), f.begin(), f.end());
    std::string gif = put("anim.gif", picture_file(frames, 40, 40, "gif", 1, 3, 100));
    r = lcdctl(s, {"stream", gif, "--frames", "4", "--json-lines"}, 60000);
    ASSERT_EQ(r.status, 0) << r.err;
    pics = pictures_of(r.out);
    ASSERT_EQ(pics.size(), 5u) << r.out;
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(pics[i]["file"], gif);
    EXPECT_EQ(pics[4]["set"], 3);
    EXPECT_EQ(colour_at(sim_framebuffer(s), 200, 200), 'g') << "the fourth picture is not the first frame again";
}

}  // namespace
