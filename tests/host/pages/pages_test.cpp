// Pages drawn from a fixed, fake sample: what is drawn where. Each built-in theme draws inside
// its widgets' boxes only and puts something in every text box; bars are as long as their
// values; a graph's history moves; a missing source is a dash.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "pages/pages.h"
#include "scratch_dir.h"
#include "pictures/picture.h"
#include "pictures/screenshot.h"

namespace {

// The width and height of a page in pixels. Picture::at multiplies rows by it, so it must match
// the size PageRenderer draws.
constexpr int kSide = 400;

Sample fake_sample()
{
    Sample s;
    s.values = {{"cpu.total", 42}, {"cpu.count", 4}, {"cpu.0", 10}, {"cpu.1", 50}, {"cpu.2", 90}, {"cpu.3", 100},
                {"load.1", 1.5}, {"load.5", 1.25}, {"load.15", 0.75}, {"mem.total", 8e9}, {"mem.used", 2e9},
                {"mem.used_percent", 25}, {"swap.total", 1e9}, {"swap.used", 5e8}, {"swap.used_percent", 50},
                {"temp.max", 60}, {"net.rx", 125000}, {"net.tx", 5000}, {"disk./.used", 3e10},
                {"disk./.total", 1e11}, {"disk./.used_percent", 30}, {"page.count", 1}};
    // What a gaming PC adds: clocks, power, a graphics card, fans.
    for (const auto &[k, v] : std::map<std::string, double>{
             {"cpu.freq.avg", 4312}, {"cpu.freq.max", 5088}, {"cpu.temp", 71.5}, {"cpu.temp.max", 83},
             {"cpu.power", 118}, {"gpu.1.busy", 97}, {"gpu.1.temp", 76}, {"gpu.1.temp_hotspot", 92},
             {"gpu.1.clock", 2480}, {"gpu.1.power", 263}, {"gpu.1.vram_used", 11.2e9}, {"gpu.1.vram_percent", 70},
             {"gpu.1.fan", 1730}, {"fan.nct6798.fan1", 1140}, {"fan.nct6798.fan2", 1620},
             {"fan.nct6798.pwm1", 40}, {"fan.amdgpu.fan1", 1730}})
        s.values[k] = v;
    s.now = 1766480400;  // a fixed moment
    return s;
}

// A drawn page as rows of three bytes per pixel, top row first and without padding. Pixel (2, 1)
// starts at byte (1 * 400 + 2) * 3 = 1206. There is no bounds check, so callers keep x and y
// within 0 to 399, and a pointer from at() lasts only as long as rgb is left alone.
struct Picture {
    std::vector<unsigned char> rgb;
    const unsigned char *at(int x, int y) const { return &rgb[(size_t(y) * kSide + x) * 3]; }
    bool same(const Picture &o, int x, int y) const { return memcmp(at(x, y), o.at(x, y), 3) == 0; }
};

// Drawing is not free of side effects: the renderer remembers graph values from one call to the
// next, so the number and order of calls on one renderer matter.
Picture draw(PageRenderer &r, const Sample &s)
{
    Picture p;
    r.draw(s, &p.rgb);
    return p;
}

// ASSERT_TRUE needs a function returning void, so a failure is recorded here with its message and
// the result handed back for the caller to stop on. The name t.json is what later messages about
// the theme begin with.
bool parse(const std::string &text, Theme *t)
{
    std::string err;
    bool ok = parse_theme(text, "t.json", t, &err);
    EXPECT_TRUE(ok) << err;
    return ok;
}

// The right and bottom edges are exclusive: a box with x = 100 and w = 200 covers columns 100 to
// 299.
bool inside(const Widget &w, int x, int y)
{
    return x >= w.x && x < w.x + w.w && y >= w.y && y < w.y + w.h;
}

TEST(Pages, BuiltInThemesDrawInTheirBoxesOnly)
{
    for (const std::string &name : builtin_theme_names()) {
        SCOPED_TRACE(name);
        Theme theme;
        std::string err;
        ASSERT_TRUE(load_theme(name, &theme, &err)) << err;
        Theme bare = theme;
        // The same theme without widgets gives the background alone, so any pixel that differs
        // between the two pages was put there by a widget.
        bare.widgets.clear();
        PageRenderer page, background;
        ASSERT_TRUE(page.open(theme, &err)) << err;
        ASSERT_TRUE(background.open(bare, &err)) << err;
        Picture p = draw(page, fake_sample()), bg = draw(background, fake_sample());

        int strays = 0;
        for (int y = 0; y < kSide; y++)
            for (int x = 0; x < kSide; x++) {
                // Boxes may overlap, so a pixel counts as covered when at least one widget's box
                // holds it.
                bool covered = std::any_of(theme.widgets.begin(), theme.widgets.end(),
                                           [&](const Widget &w) { return inside(w, x, y); });
                strays += !covered && !p.same(bg, x, y);
            }
        EXPECT_EQ(strays, 0) << "pixels drawn outside every widget's box";

        for (size_t i = 0; i < theme.widgets.size(); i++) {
            const Widget &w = theme.widgets[i];
            int drawn = 0;
            for (int y = w.y; y < w.y + w.h; y++)
                for (int x = w.x; x < w.x + w.w; x++)
                    drawn += !p.same(bg, x, y);
            // Text is sparse, so more than 20 changed pixels are enough for it whatever its box.
            // Other widgets must change more than a tenth of their area, for example over 500
            // pixels in a box of 100 by 50.
            EXPECT_GT(drawn, w.type == WidgetType::text ? 20 : w.w * w.h / 10)
                << "widget " << i << " (" << w.id << ") left its box empty";
        }
    }
}

// Counts the pixels close to colour along n steps from (x0, y0). It is a total and not a run, so
// gaps go unnoticed and a caller that cares where the colour lies must check that separately. The
// three channel differences together must stay below 12, which leaves out the blended pixel at a
// bar's end.
int filled_length(const Picture &p, int x0, int y0, int dx, int dy, int n, const unsigned char colour[3])
{
    int len = 0;
    for (int k = 0; k < n; k++) {
        const unsigned char *px = p.at(x0 + dx * k, y0 + dy * k);
        len += std::abs(px[0] - colour[0]) + std::abs(px[1] - colour[1]) + std::abs(px[2] - colour[2]) < 12;
    }
    return len;
}

TEST(Pages, BarsAreAsLongAsTheirValues)
{
    Theme t;
    // The ranges make the lengths easy to work out: 200 pixels over 0 to 4 is 50 pixels per unit
    // of load, and 250 pixels over 50 to 100 is 5 pixels per percent, counted from 50.
    ASSERT_TRUE(parse(R"({"background": "black", "widgets": [
        {"type": "bar", "x": 100, "y": 20, "w": 200, "h": 20, "source": "load.1", "min": 0, "max": 4,
         "color": "#ff0000", "track": "#0000ff"},
        {"type": "bar", "x": 20, "y": 100, "w": 20, "h": 250, "source": "cpu.total", "direction": "vertical",
         "min": 50, "max": 100, "color": "#00ff00", "track": "#000000"}]})",
                      &t));
    PageRenderer page;
    std::string err;
    ASSERT_TRUE(page.open(t, &err)) << err;
    const unsigned char red[3] = {255, 0, 0}, blue[3] = {0, 0, 255}, green[3] = {0, 255, 0};
    // The last two numbers are the expected lengths in pixels: a load of 3 gives 3 * 50 = 150 and
    // a cpu of 90 gives (90 - 50) * 5 = 200. In the last row 9 lies above its maximum and fills
    // the bar, while 20 lies below its minimum and leaves it empty.
    struct {
        double load, cpu;
        int red, green;
    } cases[] = {{0, 50, 0, 0}, {1, 60, 50, 50}, {2, 75, 100, 125}, {3, 90, 150, 200}, {4, 100, 200, 250},
                 {9, 20, 200, 0}};  // out of range: clamped
    for (const auto &c : cases) {
        Sample s;
        s.values = {{"load.1", c.load}, {"cpu.total", c.cpu}};
        Picture p = draw(page, s);
        // Row 30 runs through the middle of the horizontal bar, away from its edges. One pixel of
        // slack allows for a blended end.
        EXPECT_NEAR(filled_length(p, 100, 30, 1, 0, 200, red), c.red, 1) << c.load;
        // The track must take up what the bar leaves, so a stretch in neither colour fails here.
        EXPECT_NEAR(filled_length(p, 100, 30, 1, 0, 200, blue), 200 - c.red, 1) << c.load;
        // Vertical bars fill from the bottom up.
        EXPECT_NEAR(filled_length(p, 30, 349, 0, -1, 250, green), c.green, 1) << c.cpu;
        // A count alone would also pass for a bar hanging from the top. Starting at the bottom
        // row, 100 + 250 - 1 = 349, the first c.green - 1 pixels must all be green. An empty bar
        // has no such stretch, and in a full one there is no direction to tell.
        if (c.green > 0 && c.green < 250) {
            EXPECT_EQ(filled_length(p, 30, 349, 0, -1, c.green - 1, green), c.green - 1) << "not from the bottom";
        }
    }
}

TEST(Pages, RingFillsClockwiseFromTheTop)
{
    Theme t;
    ASSERT_TRUE(parse(R"({"widgets": [{"type": "ring", "x": 100, "y": 100, "w": 200, "h": 200, "source": "cpu.total",
        "thickness": 20, "color": "#ffffff", "track": "#ff0000"}]})",
                      &t));
    PageRenderer page;
    std::string err;
    ASSERT_TRUE(page.open(t, &err)) << err;
    Sample s;
    // 30 percent of the circle is 108 degrees, so the probes at 100 and 120 stand close on either
    // side of the end.
    s.values = {{"cpu.total", 30}};
    Picture p = draw(page, s);
    // On the ring's middle circle (radius 90 around 200, 200), at clock angles.
    auto at_angle = [&](double deg) {
        // cos and sin count from three o'clock, so a quarter turn is taken off to start at the
        // top. With y growing downwards, rising angles run clockwise: 0 degrees is (200, 110) and
        // 90 degrees is (290, 200).
        double a = (deg - 90) * M_PI / 180;
        return p.at(static_cast<int>(200 + 90 * cos(a)), static_cast<int>(200 + 90 * sin(a)));
    };
    // White and the red track share a full red channel and differ in blue, so blue tells filled
    // from track.
    for (double deg : {10.0, 50.0, 100.0})
        EXPECT_EQ(at_angle(deg)[2], 255) << deg << " degrees should be filled";
    for (double deg : {120.0, 200.0, 350.0})
        EXPECT_EQ(at_angle(deg)[2], 0) << deg << " degrees should be track";
    // Both the fill and the track have red at 255, so a red of 0 means neither reaches the centre.
    EXPECT_EQ(p.at(200, 200)[0], 0) << "the middle stays empty";
}

TEST(Pages, GraphHistoryMovesLeftPageByPage)
{
    Theme t;
    // Five samples leave four gaps across 400 pixels, which gives the step of 100 used below.
    ASSERT_TRUE(parse(R"({"widgets": [{"type": "graph", "x": 0, "y": 100, "w": 400, "h": 101, "source": "cpu.total",
        "history": 5, "line_width": 2, "color": "#ffffff", "track": "#000000"}]})",
                      &t));
    PageRenderer page;
    std::string err;
    ASSERT_TRUE(page.open(t, &err)) << err;
    // The row of the line in column x: the brightest pixel's row, -1 when the column is empty.
    auto line_row = [](const Picture &p, int x) {
        // The starting value of 60 makes faint pixels count as empty. Between equally bright rows
        // the upper one wins, which the tolerance of 2 below absorbs.
        int best = -1, val = 60;
        for (int y = 100; y < 201; y++)
            if (p.at(x, y)[0] > val) {
                val = p.at(x, y)[0];
                best = y;
            }
        return best;
    };
    // The 2-pixel line is kept whole inside the box by a margin of 1 at the top and bottom: 100
    // percent lies at row 101, 0 at row 200 and 50 at 150.5.
    auto row_of = [](double v) { return 100 + 1 + (101 - 2) * (1 - v / 100); };
    // Six values for a history of five, so the last page must have dropped the leading 0.
    // Neighbours differ widely, so a graph that is off by one step misses the expected rows.
    const double values[] = {0, 100, 50, 25, 75, 10};
    std::vector<Picture> pages;
    for (double v : values) {
        Sample s;
        s.values = {{"cpu.total", v}};
        pages.push_back(draw(page, s));
    }
    // After the k-th page the newest value is at the right edge and each older one a step
    // (100 pixels) further left; only the last five are kept.
    for (size_t k = 1; k < pages.size(); k++) {
        // The first page is left out, since a single sample makes no line to look for.
        SCOPED_TRACE("page " + std::to_string(k + 1));
        for (size_t back = 0; back < 5 && back <= k; back++) {
            // On the sixth page 10 is looked for at column 399, 75 at 299, 25 at 199 and 50 at 99.
            // The oldest, 100, works out at column -1, so it is read at column 1 instead, just
            // inside the edge.
            int x = 399 - 100 * static_cast<int>(back);
            if (x < 1)
                x = 1;
            EXPECT_NEAR(line_row(pages[k], x), row_of(values[k - back]), 2) << back << " pages back";
        }
    }
    // The second page holds two samples, 0 and then 100, so its line runs from column 299 to the
    // right edge and column 150 must still be bare track.
    EXPECT_NEAR(line_row(pages[1], 299), row_of(0), 2);
    EXPECT_EQ(line_row(pages[1], 150), -1) << "nothing left of the oldest sample";
}

TEST(Pages, MissingSourceShowsADashAndTheRestStillDraws)
{
    // The two themes differ only in the first widget: one asks for a temperature the sample lacks,
    // the other has a literal dash. Equal pages then prove what is shown for a missing source
    // without knowing the shape of the glyph.
    const char *with_source = R"({"widgets": [
        {"type": "text", "x": 0, "y": 0, "w": 200, "h": 50, "format": "{temp.max:.0f}", "align": "center"},
        {"type": "text", "x": 0, "y": 100, "w": 200, "h": 50, "format": "{load.1}"}]})";
    const char *dash = R"({"widgets": [
        {"type": "text", "x": 0, "y": 0, "w": 200, "h": 50, "format": "-", "align": "center"},
        {"type": "text", "x": 0, "y": 100, "w": 200, "h": 50, "format": "{load.1}"}]})";
    Theme a, b;
    ASSERT_TRUE(parse(with_source, &a));
    ASSERT_TRUE(parse(dash, &b));
    PageRenderer pa, pb;
    std::string err;
    ASSERT_TRUE(pa.open(a, &err) && pb.open(b, &err)) << err;
    Sample s;
    s.values = {{"load.1", 3}};
    Picture x = draw(pa, s), y = draw(pb, s);
    EXPECT_EQ(x.rgb, y.rgb);
    // Two blank pages would be equal too, so the ink in the second widget's box is counted as
    // well. k walks that box row by row: k = 250 is column 50 of row 101.
    int lit = 0;
    for (int k = 0; k < 200 * 50; k++)
        lit += x.at(k % 200, 100 + k / 200)[0] > 128;
    EXPECT_GT(lit, 20) << "the known value is drawn";
}

TEST(Pages, ImagesComeFromTheThemesFolderAndAMissingOneIsNamed)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // A plain green picture of 20 by 10. The bytes start at zero and the loop sets the middle one
    // of each group of three.
    std::vector<unsigned char> green(20 * 10 * 3);
    for (size_t i = 1; i < green.size(); i += 3)
        green[i] = 255;
    mkdir("t", 0755);
    std::string err;
    ASSERT_EQ(write_png_rgb("t/g.png", green.data(), 20, 10, &err), 0) << err;
    // The file name is relative to the theme and not to the working folder, where there is no
    // g.png. The box has the picture's 2 to 1 shape, so doubling fills it exactly, from column 100
    // to 139. The probes at 99 and 141 lie just outside.
    ScratchDir::put("t/ok.json", R"({"widgets": [{"type": "image", "x": 100, "y": 100, "w": 40, "h": 20, "file": "g.png"}]})");
    ScratchDir::put("t/bad.json",
                    R"({"widgets": [{"type": "image", "id": "logo", "x": 0, "y": 0, "w": 9, "h": 9, "file": "no.png"}]})");
    Theme ok, bad;
    ASSERT_TRUE(load_theme("t/ok.json", &ok, &err)) << err;
    PageRenderer page;
    ASSERT_TRUE(page.open(ok, &err)) << err;
    Picture p = draw(page, Sample());
    EXPECT_GT(p.at(120, 110)[1], 240);
    EXPECT_LT(p.at(120, 110)[0], 15);
    EXPECT_LT(p.at(99, 110)[1], 15) << "scaled into its box, no further";
    EXPECT_LT(p.at(141, 110)[1], 15);

    // Loading only reads the theme, so it succeeds with the picture absent. The file is looked for
    // in open(), which must fail and name the theme, the widget, the field and the path tried.
    ASSERT_TRUE(load_theme("t/bad.json", &bad, &err)) << err;
    PageRenderer broken;
    EXPECT_FALSE(broken.open(bad, &err));
    EXPECT_EQ(err, "t/bad.json: widget 0 (image \"logo\"): field \"file\": t/no.png: No such file or directory");

    // A PNG file begins with the byte 0x89, so the letters are looked for from the second byte on.
    ASSERT_TRUE(page.write_png("page.png", &err)) << err;
    EXPECT_EQ(ScratchDir::get("page.png").substr(1, 3), "PNG");
}

TEST(Pages, TheSourcesNamedGiveTheMountsAndGroupsToRead)
{
    Theme t;
    ASSERT_TRUE(parse(R"({"widgets": [
        {"type": "bar", "x": 0, "y": 0, "w": 9, "h": 9, "source": "disk./.used_percent"},
        {"type": "text", "x": 0, "y": 0, "w": 9, "h": 9, "format": "{disk./home/a b.free:bytes} {disk./.total}"},
        {"type": "bar", "x": 0, "y": 0, "w": 9, "h": 9, "source": "cpu.*"},
        {"type": "text", "x": 0, "y": 0, "w": 9, "h": 9, "format": "{clock} {swap.used:bytes}"}]})",
                      &t));
    PageRenderer page;
    std::string err;
    ASSERT_TRUE(page.open(t, &err)) << err;
    EXPECT_EQ(page.mounts(), (std::vector<std::string>{"/", "/home/a b"}));
    SourceNeeds n = page.needs();
    EXPECT_TRUE(n.cpu && n.memory);
    EXPECT_FALSE(n.net || n.load || n.uptime || n.temperature);
}

}  // namespace

namespace {

// The ink a one-text theme in font puts on the page: its lit pixels.
int ink_of(const std::string &font, std::vector<std::string> *warnings = nullptr)
{
    Theme t;
    // The font is spliced into the JSON unescaped, so it must not contain quotes or backslashes.
    // The text has no sources, which is why an empty Sample will do.
    if (!parse(R"({"widgets": [{"type": "text", "x": 0, "y": 0, "w": 400, "h": 100, "format": "Weight 888",
                   "font": ")" + font + R"("}]})",
               &t))
        return -1;
    PageRenderer page;
    std::string err;
    EXPECT_TRUE(page.open(t, &err)) << err;
    if (warnings != nullptr)
        *warnings = page.warnings();
    Picture p = draw(page, Sample());
    int lit = 0;
    for (int k = 0; k < 400 * 100; k++)
        lit += p.at(k % 400, k / 400)[0] > 128;
    return lit;
}

// A number before the size is a weight, as heavy as it says: thin, regular and bold DejaVu
// (installed with the build's fonts) put ever more ink on the page, and the named weights agree.
// The fixed texts are drawn once under every page; the page must be the same as when every
// widget is drawn in order. The oracle: the same theme with each fixed text made a clock whose
// style prints that text, so that nothing is fixed. A fixed text over a changing bar drawn
// before it is the case that must stay in order.
TEST(Pages, FixedTextsDrawnOnceGiveThePageDrawnInOrder)
{
    Theme fixed;
    fixed.background = {0.1, 0.2, 0.3, 1};
    auto add = [&](WidgetType type, int x, int y, int w, int h, const std::string &format, const std::string &source) {
        Widget wd;
        wd.type = type;
        wd.x = x;
        wd.y = y;
        wd.w = w;
        wd.h = h;
        wd.format = format;
        wd.source = source;
        wd.color = {0.9, 0.8, 0.2, 0.7};
        fixed.widgets.push_back(wd);
    };
    add(WidgetType::bar, 0, 0, 200, 40, "", "cpu.total");
    add(WidgetType::text, 10, 5, 300, 30, "OVER THE BAR%", "");      // meets the bar before it
    add(WidgetType::text, 10, 60, 300, 30, "ALONE%", "");
    add(WidgetType::text, 10, 100, 300, 40, "UNDER THE GRAPH%", "");  // the graph comes after it
    add(WidgetType::graph, 0, 110, 400, 60, "", "cpu.total");
    add(WidgetType::ring, 100, 200, 150, 150, "{cpu.total:.0f}", "cpu.total");
    add(WidgetType::text, 120, 260, 110, 30, "IN THE RING%", "");
    Theme changing = fixed;
    for (Widget &w : changing.widgets)
        if (w.type == WidgetType::text)
            w.format = "{clock:" + w.format + "%}";
    PageRenderer a, b;
    std::string err;
    ASSERT_TRUE(a.open(fixed, &err)) << err;
    ASSERT_TRUE(b.open(changing, &err)) << err;
    Sample s = fake_sample();
    for (double cpu : {42.0, 7.0, 99.0}) {
        s.values["cpu.total"] = cpu;
        Picture pa = draw(a, s), pb = draw(b, s);
        ASSERT_EQ(pa.rgb.size(), pb.rgb.size());
        EXPECT_TRUE(pa.rgb == pb.rgb) << "cpu.total " << cpu;
    }
}

// A number before the size is a weight, as heavy as it says: thin, regular and bold DejaVu
// (installed with the build's fonts) put ever more ink on the page, and the named weights agree.
TEST(Pages, NumericFontWeightsDrawAsHeavyAsTheySay)
{
    // Text, size and box are the same throughout, so a difference in ink comes from the weight
    // alone. 400 must match the unnamed regular weight and 700 must match Bold to the pixel, while
    // light and bold must be at least a tenth away from regular, so a weight that is ignored
    // fails.
    const int light = ink_of("DejaVu Sans 200 40"), regular = ink_of("DejaVu Sans 40"),
              numbered = ink_of("DejaVu Sans 400 40"), bold = ink_of("DejaVu Sans 700 40"),
              named = ink_of("DejaVu Sans Bold 40");
    EXPECT_GT(regular, 500) << "the text is drawn";
    EXPECT_LT(light, regular * 0.9);
    EXPECT_EQ(numbered, regular);
    EXPECT_GT(bold, regular * 1.1);
    EXPECT_EQ(bold, named);
}

// A family the machine lacks is drawn in another, said once per family with the one used; an
// installed family or a generic name says nothing.
TEST(Pages, AFontThatIsNotInstalledIsNamedOnceWithTheOneUsed)
{
    Theme t;
    // Two widgets lack the same family but ask for different weights and sizes, which must still
    // give one warning. The ring names an installed font and Monospace is a generic name, so
    // neither may add another.
    ASSERT_TRUE(parse(R"({"widgets": [
        {"type": "text", "x": 0, "y": 0, "w": 400, "h": 50, "format": "a", "font": "Nowhere Grotesk 20"},
        {"type": "text", "x": 0, "y": 50, "w": 400, "h": 50, "format": "b", "font": "Nowhere Grotesk Bold 30"},
        {"type": "ring", "source": "cpu.total", "x": 0, "y": 100, "w": 90, "h": 90, "font": "DejaVu Sans 12"},
        {"type": "text", "x": 0, "y": 200, "w": 400, "h": 50, "format": "c", "font": "Monospace 20"}]})",
                      &t));
    PageRenderer page;
    std::string err;
    ASSERT_TRUE(page.open(t, &err)) << err;
    // The checks below index the first warning, so the test has to stop here if there is none.
    ASSERT_EQ(page.warnings().size(), 1u);
    EXPECT_EQ(page.warnings()[0].find("t.json: font \"Nowhere Grotesk\" is not installed; drawing with \""), 0u)
        << page.warnings()[0];
    // The font named as the replacement must not be the missing one again.
    EXPECT_EQ(page.warnings()[0].find("Nowhere Grotesk\" instead"), std::string::npos) << page.warnings()[0];
    std::vector<std::string> none;
    ink_of("DejaVu Sans Mono 20", &none);
    EXPECT_TRUE(none.empty());
}

// cairo only says that the stream failed: the message names what is wrong with the folder.
TEST(Pages, WritingIntoAFolderThatIsNotThereSaysSo)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    Theme t;
    ASSERT_TRUE(parse(R"({"widgets": []})", &t));
    PageRenderer page;
    std::string err;
    ASSERT_TRUE(page.open(t, &err)) << err;
    // Draw a page first, so that the folder is the only thing that can stop the writing.
    draw(page, Sample());
    // A plain file where the path needs a folder, which calls for another message than a folder
    // that is absent.
    ScratchDir::put("file", "x");
    const struct {
        const char *path, *message;
    } cases[] = {
        {"missing/page.png", "missing/page.png: the folder missing does not exist"},
        {"a/b/page.png", "a/b/page.png: the folder a/b does not exist"},
        {"file/page.png", "file/page.png: file is not a folder"},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(page.write_png(c.path, &err));
        EXPECT_EQ(err, c.message);
    }
}

}  // namespace

namespace {

// A bar of "cpu.*" shares its box among as many bars as the machine has cores, each as full as
// its core is busy: counted as the runs of bar colour across the box, with the box's first and
// last column in a bar.
TEST(Pages, ABarForEachCoreTheMachineHas)
{
    Theme t;
    // The first bar is vertical, so the cores stand side by side across 300 pixels. The second has
    // no direction and fills sideways, so they lie one under the other in 150 pixels. Track and
    // background are both black, which leaves only the bars lit.
    ASSERT_TRUE(parse(R"({"background": "black", "widgets": [
        {"type": "bar", "x": 50, "y": 100, "w": 300, "h": 40, "source": "cpu.*", "direction": "vertical",
         "color": "#00ff00", "track": "#000000"},
        {"type": "bar", "x": 50, "y": 200, "w": 100, "h": 150, "source": "cpu.*", "color": "#00ff00",
         "track": "#000000"}]})",
                      &t));
    PageRenderer page;
    std::string err;
    ASSERT_TRUE(page.open(t, &err)) << err;
    // Counts the changes from dark to lit along n steps, so bars that touch are counted as one.
    // The result equals the number of cores only when a dark gap is left between neighbours.
    auto runs = [](const Picture &p, int x0, int y0, int dx, int dy, int n) {
        int count = 0;
        bool in = false;
        for (int k = 0; k < n; k++) {
            bool lit = p.at(x0 + dx * k, y0 + dy * k)[1] > 128;
            count += lit && !in;
            in = lit;
        }
        return count;
    };
    // 32 is the tight case: 150 / 32 leaves under 5 pixels of height for a bar and its gap. 15
    // does not divide 400 or 100 evenly, so rounding must not lose a bar or miss the box's edge
    // columns.
    for (int cores : {1, 4, 8, 15, 32}) {
        SCOPED_TRACE(cores);
        Sample s;
        s.values["cpu.count"] = cores;
        for (int i = 0; i < cores; i++)
            s.values["cpu." + std::to_string(i)] = 100;
        Picture p = draw(page, s);
        EXPECT_EQ(runs(p, 50, 120, 1, 0, 300), cores) << "side by side";
        EXPECT_GT(p.at(50, 120)[1], 128);
        EXPECT_GT(p.at(349, 120)[1], 128);
        EXPECT_EQ(runs(p, 60, 200, 0, 1, 150), cores) << "one under the other";

        // Half busy: each vertical bar fills the lower half of its room.
        for (int i = 0; i < cores; i++)
            s.values["cpu." + std::to_string(i)] = 50;
        // The first widget covers rows 100 to 139, so at 50 percent the fill begins at row 120.
        // Row 130 must cross every bar and row 110 none.
        p = draw(page, s);
        EXPECT_EQ(runs(p, 50, 130, 1, 0, 300), cores);
        EXPECT_EQ(runs(p, 50, 110, 1, 0, 300), 0);
    }
}

}  // namespace

namespace {

Picture page_of(const std::string &theme, const std::vector<Sample> &samples)
{
    Theme t;
    Picture p;
    if (!parse(theme, &t))
        return p;
    PageRenderer page;
    std::string err;
    EXPECT_TRUE(page.open(t, &err)) << err;
    for (const Sample &s : samples)
        p = draw(page, s);
    return p;
}

// The pixels of a that differ from b by more than a faint edge does in some channel, and from
// each of b's pixels around it too: an edge a pixel further along is not a difference.
int differing(const Picture &a, const Picture &b)
{
    auto near = [](const unsigned char *p, const unsigned char *q) {
        return std::abs(p[0] - q[0]) <= 64 && std::abs(p[1] - q[1]) <= 64 && std::abs(p[2] - q[2]) <= 64;
    };
    int n = 0;
    for (int y = 0; y < kSide; y++)
        for (int x = 0; x < kSide; x++) {
            bool matched = false;
            for (int dy = -1; dy <= 1 && !matched; dy++)
                for (int dx = -1; dx <= 1 && !matched; dx++) {
                    const int bx = x + dx, by = y + dy;
                    matched = bx >= 0 && by >= 0 && bx < kSide && by < kSide && near(a.at(x, y), b.at(bx, by));
                }
            n += !matched;
        }
    return n;
}

// Each new widget drawn as a whole page and held against its reference picture beside this
// file (reference/NAME.png). Pango and cairo of other versions place a glyph's edge a pixel
// apart and shade it otherwise, so a pixel matches one of the reference's around it, and a
// share of the pixels (0.6 % of the page) may differ still; a wrong colour, arc, needle or
// layout differs in thousands. LCD_PAGES_REFERENCES=DIR writes the pictures drawn into DIR
// instead, to look at them and to make new references.
TEST(Pages, NewWidgetsMatchTheirReferencePictures)
{
    Sample s = fake_sample();
    s.values["gpu.0.busy"] = 20;
    s.values["gpu.10.busy"] = 60;
    s.values["gpu.2.busy"] = 40;
    s.texts["battery.state"] = "discharging";
    s.values["battery.percent"] = 64;
    Sample cooler = s;
    cooler.values["cpu.total"] = 12;
    const struct {
        const char *name, *theme;
        std::vector<Sample> samples;
    } cases[] = {
        {"gauges", R"({"background": "#101418", "widgets": [
            {"type": "gauge", "x": 10, "y": 10, "w": 180, "h": 180, "source": "cpu.total", "ticks": 11,
             "labels": true, "format": "{cpu.total:.0f}%", "font": "DejaVu Sans Bold 24", "track": "#333333",
             "colors": [[30, "#0f0"], [40, "#fa0"], [90, "#f00"]]},
            {"type": "gauge", "x": 210, "y": 10, "w": 180, "h": 180, "source": "load.1", "max": 4, "style": "needle",
             "start": -90, "end": 90, "ticks": 5, "thickness": 10, "format": "{load.1:.2f}", "color": "#4fc3f7"},
            {"type": "gauge", "x": 10, "y": 210, "w": 120, "h": 120, "source": "temp.gone", "min": 20, "max": 100},
            {"type": "gauge", "x": 150, "y": 210, "w": 240, "h": 120, "source": "swap.used_percent", "start": 0,
             "end": 360, "thickness": 30, "color": "#ba68c8"}]})",
         {s}},
        {"by-value", R"({"background": "#101418", "widgets": [
            {"type": "bar", "x": 10, "y": 10, "w": 380, "h": 20, "source": "cpu.total",
             "colors": [[20, "#0f0"], [40, "#fa0"], [90, "#f00"]]},
            {"type": "bar", "x": 10, "y": 40, "w": 380, "h": 20, "source": "cpu.2",
             "colors": [[20, "#0f0"], [40, "#fa0"], [90, "#f00"]]},
            {"type": "bar", "x": 10, "y": 70, "w": 380, "h": 20, "source": "cpu.0", "color": "#4fc3f7",
             "colors": [[20, "#0f0"], [40, "#fa0"], [90, "#f00"]]},
            {"type": "ring", "x": 10, "y": 100, "w": 120, "h": 120, "source": "temp.max", "format": "{temp.max}",
             "colors": [[50, "#ff8a65"], [80, "#f00"]]},
            {"type": "graph", "x": 140, "y": 100, "w": 250, "h": 120, "source": "cpu.total", "history": 3,
             "fill": true, "colors": [[40, "#fa0"]]},
            {"type": "text", "x": 10, "y": 230, "w": 380, "h": 40, "source": "temp.max", "font": "DejaVu Sans Bold 22",
             "texts": [[0, "cool"], [55, "warm {temp.max:.0f} °C"], [90, "hot"]],
             "colors": [[55, "#ffd54f"]]},
            {"type": "text", "x": 10, "y": 280, "w": 380, "h": 40, "source": "battery.state",
             "texts": {"charging": "charging", "discharging": "on battery {battery.percent:.0f}%"},
             "colors": {"discharging": "#ff8a65"}},
            {"type": "text", "x": 10, "y": 330, "w": 380, "h": 40, "source": "ac.online", "format": "no word",
             "texts": {"1": "on AC"}}]})",
         {cooler, s}},
        {"many", R"({"background": "#101418", "widgets": [
            {"type": "bar", "x": 10, "y": 10, "w": 180, "h": 100, "source": "gpu.*.busy", "direction": "vertical",
             "color": "#ff8a65"},
            {"type": "text", "x": 10, "y": 112, "w": 180, "h": 24, "source": "gpu.*.busy", "format": "GPU{*}",
             "font": "DejaVu Sans 12", "align": "center"},
            {"type": "bar", "x": 210, "y": 10, "w": 180, "h": 100, "source": "cpu.*", "color": "#81d4fa"},
            {"type": "ring", "x": 10, "y": 150, "w": 380, "h": 90, "source": "fan.*", "max": 2000,
             "format": "{fan.*:.0f}", "font": "DejaVu Sans Bold 14", "colors": [[1500, "#f00"]]},
            {"type": "gauge", "x": 10, "y": 250, "w": 250, "h": 140, "source": "gpu.*.busy", "format": "{gpu.*.busy}",
             "style": "needle", "font": "DejaVu Sans 12"},
            {"type": "text", "x": 270, "y": 250, "w": 120, "h": 140, "source": "fan.*",
             "format": "{*} {fan.*:.0f} rpm", "font": "DejaVu Sans 14", "colors": [[1500, "#f00"]]}]})",
         {s}},
    };
    const char *out = getenv("LCD_PAGES_REFERENCES");
    const std::string here = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/'));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Picture p = page_of(c.theme, c.samples);
        ASSERT_EQ(p.rgb.size(), size_t(kSide) * kSide * 3);
        std::string err;
        if (out != nullptr) {
            EXPECT_EQ(write_png_rgb(std::string(out) + "/" + c.name + ".png", p.rgb.data(), kSide, kSide, &err), 0)
                << err;
            continue;
        }
        Picture want;
        ASSERT_TRUE(load_picture_rgb(here + "/reference/" + c.name + ".png", &want.rgb, &err)) << err;
        EXPECT_LE(differing(p, want), kSide * kSide * 6 / 1000);
    }
}

// A colour chosen by value: the highest threshold the value reaches, the widget's colour below
// the first and when the value is absent; for every bar of cpu.*, by each core's own value.
TEST(Pages, ColoursByValueFollowTheThresholds)
{
    const std::string theme = R"({"widgets": [
        {"type": "bar", "x": 0, "y": 0, "w": 400, "h": 20, "source": "load.1", "max": 1, "color": "#0000ff",
         "colors": [[1, "#00ff00"], [2, "#ff0000"]]},
        {"type": "text", "x": 0, "y": 40, "w": 400, "h": 60, "source": "load.1", "format": "████",
         "font": "DejaVu Sans 40", "color": "#0000ff", "colors": [[1, "#00ff00"], [2, "#ff0000"]]},
        {"type": "bar", "x": 0, "y": 120, "w": 400, "h": 40, "source": "cpu.*", "direction": "vertical",
         "color": "#0000ff", "colors": [[50, "#ff0000"]]}]})";
    Theme t;
    ASSERT_TRUE(parse(theme, &t));
    PageRenderer page;
    std::string err;
    ASSERT_TRUE(page.open(t, &err)) << err;
    auto colour = [](const unsigned char *px) {
        return px[0] > 200 ? 'r' : px[1] > 200 ? 'g' : px[2] > 200 ? 'b' : '.';
    };
    // The brightest colour of the text's box: whichever channel is lit anywhere.
    auto text_colour = [&](const Picture &p) {
        for (int y = 40; y < 100; y++)
            for (int x = 0; x < 400; x++)
                if (colour(p.at(x, y)) != '.')
                    return colour(p.at(x, y));
        return '.';
    };
    const struct {
        double load;  // NAN: absent
        char want;
    } cases[] = {{0.5, 'b'}, {0.999, 'b'}, {1, 'g'}, {1.9, 'g'}, {2, 'r'}, {50, 'r'}, {NAN, 'b'}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.load);
        Sample s;
        if (!std::isnan(c.load))
            s.values["load.1"] = c.load;
        s.values["cpu.count"] = 2;
        s.values["cpu.0"] = 100;
        s.values["cpu.1"] = 40;
        Picture p = draw(page, s);
        if (!std::isnan(c.load)) {
            EXPECT_EQ(colour(p.at(2, 10)), c.want);
        }
        EXPECT_EQ(text_colour(p), c.want) << "a text whose colour changes is drawn on every page";
        EXPECT_EQ(colour(p.at(10, 150)), 'r') << "the busy core";
        EXPECT_EQ(colour(p.at(390, 150)), 'b') << "the other";
    }
}

// Items of a widget over many in natural order, gpu.2 before gpu.10, each bar as full as its
// own value; a fan's pwm is not a fan; none at all is a dash; no more than kMostItems.
TEST(Pages, AWidgetOverManyDrawsEveryItemInNaturalOrder)
{
    const std::string theme = R"({"widgets": [
        {"type": "bar", "x": 0, "y": 0, "w": 300, "h": 100, "source": "gpu.*.busy", "direction": "vertical",
         "color": "#00ff00", "track": "#000000"},
        {"type": "bar", "x": 0, "y": 200, "w": 400, "h": 20, "source": "fan.*", "max": 1000,
         "direction": "vertical", "color": "#00ff00", "track": "#000000"}]})";
    Theme t;
    ASSERT_TRUE(parse(theme, &t));
    PageRenderer page;
    std::string err;
    ASSERT_TRUE(page.open(t, &err)) << err;
    Sample s;
    s.values = {{"gpu.10.busy", 90}, {"gpu.2.busy", 50}, {"gpu.0.busy", 10}, {"gpu.amd.0.busy", 1},
                {"gpu.2.temp", 60}, {"gpu.0.busy@avg60", 5}, {"fan.nct6798.fan1", 1000}, {"fan.nct6798.pwm1", 0},
                {"fan.amdgpu.fan1", 1000}};
    Picture p = draw(page, s);
    const unsigned char green[3] = {0, 255, 0};
    // Three bars of 100 pixels' room each (gaps of 6 between them).
    int heights[3];
    for (int k = 0; k < 3; k++)
        heights[k] = filled_length(p, 100 * k + 45, 99, 0, -1, 100, green);
    EXPECT_NEAR(heights[0], 10, 1);
    EXPECT_NEAR(heights[1], 50, 1);
    EXPECT_NEAR(heights[2], 90, 1);
    EXPECT_NEAR(filled_length(p, 0, 50, 1, 0, 300, green), 2 * 96, 2) << "at half height: the second and third";
    // The two fans, full, side by side: the pwm would have been an empty third.
    EXPECT_GT(filled_length(p, 0, 210, 1, 0, 400, green), 390);

    s.values.clear();
    p = draw(page, s);
    EXPECT_EQ(filled_length(p, 0, 50, 1, 0, 300, green), 0);
    int lit = 0;
    for (int x = 0; x < 300; x++)
        for (int y = 0; y < 100; y++)
            lit += p.at(x, y)[1] > 128;
    EXPECT_GT(lit, 10) << "a dash";

    for (int i = 0; i < 100; i++)
        s.values["gpu." + std::to_string(i) + ".busy"] = 100;
    p = draw(page, s);
    int runs = 0;
    bool in = false;
    for (int x = 0; x < 300; x++) {
        const bool on = p.at(x, 50)[1] > 128;
        runs += on && !in;
        in = on;
    }
    EXPECT_EQ(runs, kMostItems);
}

// Pictures chosen by value, by thresholds or by words, loaded at open within the theme's budget;
// the file below the first threshold or for a word not listed, nothing without one.
TEST(Pages, ImagesChosenByValue)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string err;
    auto picture = [&](const char *name, int channel, int w, int h) {
        std::vector<unsigned char> rgb(size_t(w) * h * 3);
        for (size_t i = static_cast<size_t>(channel); i < rgb.size(); i += 3)
            rgb[i] = 255;
        ASSERT_EQ(write_png_rgb(name, rgb.data(), w, h, &err), 0) << err;
    };
    picture("red.png", 0, 8, 8);
    picture("green.png", 1, 8, 8);
    picture("blue.png", 2, 8, 8);
    picture("huge.png", 2, 4096, 4096);
    ScratchDir::put("t.json", R"({"widgets": [
        {"type": "image", "x": 0, "y": 0, "w": 50, "h": 50, "source": "temp.max", "file": "blue.png",
         "images": [[50, "green.png"], [80, "red.png"]]},
        {"type": "image", "x": 100, "y": 0, "w": 50, "h": 50, "source": "battery.state",
         "images": {"charging": "green.png", "discharging": "red.png"}}]})");
    Theme t;
    ASSERT_TRUE(load_theme("t.json", &t, &err)) << err;
    PageRenderer page;
    ASSERT_TRUE(page.open(t, &err)) << err;
    auto seen = [](const Picture &p, int x) {
        const unsigned char *px = p.at(x, 25);
        return px[0] > 200 ? 'r' : px[1] > 200 ? 'g' : px[2] > 200 ? 'b' : '.';
    };
    const struct {
        double temp;
        const char *state;
        char first, second;
    } cases[] = {{20, "charging", 'b', 'g'}, {50, "discharging", 'g', 'r'}, {79, "full", 'g', '.'},
                 {80, "", 'r', '.'}, {NAN, "charging", 'b', 'g'}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.temp);
        Sample s;
        if (!std::isnan(c.temp))
            s.values["temp.max"] = c.temp;
        if (*c.state != '\0')
            s.texts["battery.state"] = c.state;
        Picture p = draw(page, s);
        EXPECT_EQ(seen(p, 25), c.first);
        EXPECT_EQ(seen(p, 125), c.second);
    }

    // Three pictures of 4096 x 4096 are more than a theme's images may have together.
    ScratchDir::put("big.json", R"({"widgets": [{"type": "image", "id": "i", "x": 0, "y": 0, "w": 50, "h": 50,
        "source": "temp.max", "file": "huge.png", "images": [[50, "huge.png"], [80, "huge.png"]]}]})");
    ASSERT_TRUE(load_theme("big.json", &t, &err)) << err;
    PageRenderer big;
    EXPECT_FALSE(big.open(t, &err));
    EXPECT_EQ(err, "big.json: widget 0 (image \"i\"): field \"images\": huge.png: the theme's images together have "
                   "more than 33554432 pixels (8192x4096)");
    ScratchDir::put("gone.json", R"({"widgets": [{"type": "image", "x": 0, "y": 0, "w": 50, "h": 50,
        "source": "temp.max", "images": {"hot": "gone.png"}}]})");
    ASSERT_TRUE(load_theme("gone.json", &t, &err)) << err;
    PageRenderer gone;
    EXPECT_FALSE(gone.open(t, &err));
    EXPECT_EQ(err, "gone.json: widget 0 (image): field \"images\": ./gone.png: No such file or directory");
}

// A gauge fills from its start to its value clockwise; a needle points at the value.
TEST(Pages, GaugeFillsItsArcAndTheNeedlePointsAtTheValue)
{
    const std::string theme = R"({"widgets": [
        {"type": "gauge", "x": 0, "y": 0, "w": 200, "h": 200, "source": "cpu.total", "thickness": 20,
         "color": "#ffffff", "track": "#ff0000"},
        {"type": "gauge", "x": 200, "y": 0, "w": 200, "h": 200, "source": "cpu.total", "style": "needle",
         "thickness": 20, "color": "#ffffff", "track": "#ff0000"}]})";
    Theme t;
    ASSERT_TRUE(parse(theme, &t));
    PageRenderer page;
    std::string err;
    ASSERT_TRUE(page.open(t, &err)) << err;
    Sample s;
    s.values["cpu.total"] = 50;  // straight up on the default arc, -135 to 135 degrees
    Picture p = draw(page, s);
    auto at = [&](double cx, double radius, double deg) {
        const double a = (deg - 90) * M_PI / 180;
        return p.at(static_cast<int>(cx + radius * cos(a)), static_cast<int>(100 + radius * sin(a)));
    };
    for (double deg : {-130.0, -90.0, -10.0})
        EXPECT_EQ(at(100, 90, deg)[2], 255) << deg << " filled";
    for (double deg : {10.0, 90.0, 130.0})
        EXPECT_EQ(at(100, 90, deg)[2], 0) << deg << " track";
    EXPECT_EQ(at(100, 90, 180)[0], 0) << "the gap at the bottom";
    EXPECT_GT(at(300, 50, 0)[2], 200) << "the needle, straight up";
    EXPECT_LT(at(300, 50, 45)[2], 50);
    EXPECT_LT(at(300, 50, -45)[2], 50);
}

}  // namespace

namespace {

// The gaming page from a gaming PC's /proc and /sys (tests/data/gaming-pc: a Ryzen with k10temp,
// cpufreq and a RAPL package counter, a board's fans and pwm, a Radeon as card1 after the
// firmware's framebuffer): its values as the readers find them, on the page and not dashes.
// The CPU's counters and the energy counter, which wraps, move between the two samples.
TEST(Pages, TheGamingPageFromAGamingPcsTrees)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string here = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/'));
    ASSERT_EQ(system(("cp -a '" + here + "/../../data/gaming-pc/proc' '" + here + "/../../data/gaming-pc/sys' .").c_str()),
              0);
    Theme t;
    std::string err;
    ASSERT_TRUE(load_theme("gaming", &t, &err)) << err;
    PageRenderer page;
    ASSERT_TRUE(page.open(t, &err)) << err;
    SourceRoots roots;
    roots.proc = dir.path() + "/proc";
    roots.sys = dir.path() + "/sys";
    double now = 100;
    roots.monotonic = [&] { return now; };
    Sampler sampler(roots, page.needs());
    sampler.sample();
    // A second later: every core 60 % busy, 118 J more through the counter's wrap.
    std::string stat = ScratchDir::get("proc/stat"), later;
    std::istringstream in(stat);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string name;
        unsigned long long user, nice, system, idle;
        if (line.compare(0, 3, "cpu") == 0 && (f >> name >> user >> nice >> system >> idle)) {
            const unsigned long long n = name == "cpu" ? 16 : 1;
            std::string rest;
            std::getline(f, rest);
            later += name + " " + std::to_string(user + 50 * n) + " " + std::to_string(nice) + " " +
                     std::to_string(system + 10 * n) + " " + std::to_string(idle + 40 * n) + rest + "\n";
        } else {
            later += line + "\n";
        }
    }
    ScratchDir::put("proc/stat", later);
    const std::string zone = "sys/class/powercap/intel-rapl:0/";
    const unsigned long long range = std::stoull(ScratchDir::get(zone + "max_energy_range_uj"));
    const unsigned long long first = std::stoull(ScratchDir::get(zone + "energy_uj"));
    ScratchDir::put(zone + "energy_uj", std::to_string((first + 118000000) % range) + "\n");
    now += 1;
    Sample s = sampler.sample();

    const std::map<std::string, double> want = {
        {"cpu.total", 60}, {"cpu.power", 118}, {"cpu.temp", 71.5}, {"cpu.temp.max", 83.25},
        {"cpu.freq.max", 5050}, {"gpu.1.busy", 97}, {"gpu.1.temp", 64}, {"gpu.1.temp_hotspot", 82},
        {"gpu.1.power", 263}, {"gpu.1.clock", 2480}, {"gpu.1.fan", 1730}, {"fan.nct6798.fan5", 1320},
        {"fan.amdgpu.fan1", 1730}};
    for (const auto &[k, v] : want) {
        ASSERT_TRUE(s.values.count(k)) << k;
        EXPECT_NEAR(s.values[k], v, 0.01) << k;
    }
    EXPECT_FALSE(s.values.count("gpu.0.busy")) << "the framebuffer is no card";

    // Each text over a value shows it: the page differs from one drawn from nothing there.
    Picture full = draw(page, s), bare = draw(page, Sample());
    for (size_t i = 0; i < t.widgets.size(); i++) {
        const Widget &w = t.widgets[i];
        std::vector<std::string> names;
        if (!format_sources(w.format, &names, &err) || names.empty() || names[0] == "clock")
            continue;
        int diff = 0;
        for (int y = w.y; y < w.y + w.h; y++)
            for (int x = w.x; x < w.x + w.w; x++)
                diff += !full.same(bare, x, y);
        EXPECT_GT(diff, 20) << "widget " << i << " (" << w.id << ") " << w.format;
    }
    // Five fans (the pwm duties left out), each a gauge: five runs of lit columns across the box.
    const Widget *fans = nullptr;
    for (const Widget &w : t.widgets)
        if (w.id == "fans")
            fans = &w;
    ASSERT_NE(fans, nullptr);
    int runs = 0;
    bool in_run = false;
    for (int x = fans->x; x < fans->x + fans->w; x++) {
        bool lit = false;
        for (int y = fans->y; y < fans->y + fans->h; y++) {
            const unsigned char *px = full.at(x, y);  // the background is #0b0f14
            lit = lit || std::abs(px[0] - 0x0b) + std::abs(px[1] - 0x0f) + std::abs(px[2] - 0x14) > 12;
        }
        runs += lit && !in_run;
        in_run = lit;
    }
    EXPECT_EQ(runs, 5);
}

}  // namespace
