// Pages drawn from a fixed, fake sample: what is drawn where. Each built-in theme draws inside
// its widgets' boxes only and puts something in every text box; bars are as long as their
// values; a graph's history moves; a missing source is a dash.
#include <gtest/gtest.h>

#include <cmath>

#include "pages/pages.h"
#include "scratch_dir.h"
#include "pictures/screenshot.h"

namespace {

constexpr int kSide = 400;

Sample fake_sample()
{
    Sample s;
    s.values = {{"cpu.total", 42}, {"cpu.count", 4}, {"cpu.0", 10}, {"cpu.1", 50}, {"cpu.2", 90}, {"cpu.3", 100},
                {"load.1", 1.5}, {"load.5", 1.25}, {"load.15", 0.75}, {"mem.total", 8e9}, {"mem.used", 2e9},
                {"mem.used_percent", 25}, {"swap.total", 1e9}, {"swap.used", 5e8}, {"swap.used_percent", 50},
                {"temp.max", 60}, {"net.rx", 125000}, {"net.tx", 5000}, {"disk./.used", 3e10},
                {"disk./.total", 1e11}, {"disk./.used_percent", 30}, {"page.count", 1}};
    s.now = 1766480400;  // a fixed moment
    return s;
}

struct Picture {
    std::vector<unsigned char> rgb;
    const unsigned char *at(int x, int y) const { return &rgb[(size_t(y) * kSide + x) * 3]; }
    bool same(const Picture &o, int x, int y) const { return memcmp(at(x, y), o.at(x, y), 3) == 0; }
};

Picture draw(PageRenderer &r, const Sample &s)
{
    Picture p;
    r.draw(s, &p.rgb);
    return p;
}

bool parse(const std::string &text, Theme *t)
{
    std::string err;
    bool ok = parse_theme(text, "t.json", t, &err);
    EXPECT_TRUE(ok) << err;
    return ok;
}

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
        bare.widgets.clear();
        PageRenderer page, background;
        ASSERT_TRUE(page.open(theme, &err)) << err;
        ASSERT_TRUE(background.open(bare, &err)) << err;
        Picture p = draw(page, fake_sample()), bg = draw(background, fake_sample());

        int strays = 0;
        for (int y = 0; y < kSide; y++)
            for (int x = 0; x < kSide; x++) {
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
            EXPECT_GT(drawn, w.type == WidgetType::text ? 20 : w.w * w.h / 10)
                << "widget " << i << " (" << w.id << ") left its box empty";
        }
    }
}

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
    struct {
        double load, cpu;
        int red, green;
    } cases[] = {{0, 50, 0, 0}, {1, 60, 50, 50}, {2, 75, 100, 125}, {3, 90, 150, 200}, {4, 100, 200, 250},
                 {9, 20, 200, 0}};  // out of range: clamped
    for (const auto &c : cases) {
        Sample s;
        s.values = {{"load.1", c.load}, {"cpu.total", c.cpu}};
        Picture p = draw(page, s);
        EXPECT_NEAR(filled_length(p, 100, 30, 1, 0, 200, red), c.red, 1) << c.load;
        EXPECT_NEAR(filled_length(p, 100, 30, 1, 0, 200, blue), 200 - c.red, 1) << c.load;
        // Vertical bars fill from the bottom up.
        EXPECT_NEAR(filled_length(p, 30, 349, 0, -1, 250, green), c.green, 1) << c.cpu;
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
    s.values = {{"cpu.total", 30}};
    Picture p = draw(page, s);
    // On the ring's middle circle (radius 90 around 200, 200), at clock angles.
    auto at_angle = [&](double deg) {
        double a = (deg - 90) * M_PI / 180;
        return p.at(static_cast<int>(200 + 90 * cos(a)), static_cast<int>(200 + 90 * sin(a)));
    };
    for (double deg : {10.0, 50.0, 100.0})
        EXPECT_EQ(at_angle(deg)[2], 255) << deg << " degrees should be filled";
    for (double deg : {120.0, 200.0, 350.0})
        EXPECT_EQ(at_angle(deg)[2], 0) << deg << " degrees should be track";
    EXPECT_EQ(p.at(200, 200)[0], 0) << "the middle stays empty";
}

TEST(Pages, GraphHistoryMovesLeftPageByPage)
{
    Theme t;
    ASSERT_TRUE(parse(R"({"widgets": [{"type": "graph", "x": 0, "y": 100, "w": 400, "h": 101, "source": "cpu.total",
        "history": 5, "line_width": 2, "color": "#ffffff", "track": "#000000"}]})",
                      &t));
    PageRenderer page;
    std::string err;
    ASSERT_TRUE(page.open(t, &err)) << err;
    // The row of the line in column x: the brightest pixel's row, -1 when the column is empty.
    auto line_row = [](const Picture &p, int x) {
        int best = -1, val = 60;
        for (int y = 100; y < 201; y++)
            if (p.at(x, y)[0] > val) {
                val = p.at(x, y)[0];
                best = y;
            }
        return best;
    };
    auto row_of = [](double v) { return 100 + 1 + (101 - 2) * (1 - v / 100); };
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
        SCOPED_TRACE("page " + std::to_string(k + 1));
        for (size_t back = 0; back < 5 && back <= k; back++) {
            int x = 399 - 100 * static_cast<int>(back);
            if (x < 1)
                x = 1;
            EXPECT_NEAR(line_row(pages[k], x), row_of(values[k - back]), 2) << back << " pages back";
        }
    }
    EXPECT_NEAR(line_row(pages[1], 299), row_of(0), 2);
    EXPECT_EQ(line_row(pages[1], 150), -1) << "nothing left of the oldest sample";
}

TEST(Pages, MissingSourceShowsADashAndTheRestStillDraws)
{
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
    int lit = 0;
    for (int k = 0; k < 200 * 50; k++)
        lit += x.at(k % 200, 100 + k / 200)[0] > 128;
    EXPECT_GT(lit, 20) << "the known value is drawn";
}

TEST(Pages, ImagesComeFromTheThemesFolderAndAMissingOneIsNamed)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::vector<unsigned char> green(20 * 10 * 3);
    for (size_t i = 1; i < green.size(); i += 3)
        green[i] = 255;
    mkdir("t", 0755);
    std::string err;
    ASSERT_EQ(write_png_rgb("t/g.png", green.data(), 20, 10, &err), 0) << err;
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

    ASSERT_TRUE(load_theme("t/bad.json", &bad, &err)) << err;
    PageRenderer broken;
    EXPECT_FALSE(broken.open(bad, &err));
    EXPECT_EQ(err, "t/bad.json: widget 0 (image \"logo\"): field \"file\": t/no.png: No such file or directory");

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

TEST(Pages, NumericFontWeightsDrawAsHeavyAsTheySay)
{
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
    ASSERT_TRUE(parse(R"({"widgets": [
        {"type": "text", "x": 0, "y": 0, "w": 400, "h": 50, "format": "a", "font": "Nowhere Grotesk 20"},
        {"type": "text", "x": 0, "y": 50, "w": 400, "h": 50, "format": "b", "font": "Nowhere Grotesk Bold 30"},
        {"type": "ring", "source": "cpu.total", "x": 0, "y": 100, "w": 90, "h": 90, "font": "DejaVu Sans 12"},
        {"type": "text", "x": 0, "y": 200, "w": 400, "h": 50, "format": "c", "font": "Monospace 20"}]})",
                      &t));
    PageRenderer page;
    std::string err;
    ASSERT_TRUE(page.open(t, &err)) << err;
    ASSERT_EQ(page.warnings().size(), 1u);
    EXPECT_EQ(page.warnings()[0].find("t.json: font \"Nowhere Grotesk\" is not installed; drawing with \""), 0u)
        << page.warnings()[0];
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
    draw(page, Sample());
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
    ASSERT_TRUE(parse(R"({"background": "black", "widgets": [
        {"type": "bar", "x": 50, "y": 100, "w": 300, "h": 40, "source": "cpu.*", "direction": "vertical",
         "color": "#00ff00", "track": "#000000"},
        {"type": "bar", "x": 50, "y": 200, "w": 100, "h": 150, "source": "cpu.*", "color": "#00ff00",
         "track": "#000000"}]})",
                      &t));
    PageRenderer page;
    std::string err;
    ASSERT_TRUE(page.open(t, &err)) << err;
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
        p = draw(page, s);
        EXPECT_EQ(runs(p, 50, 130, 1, 0, 300), cores);
        EXPECT_EQ(runs(p, 50, 110, 1, 0, 300), 0);
    }
}

}  // namespace
