// Theme files: the built-in ones, what a theme's fields become, and every mistake reported with
// the file, the widget and the field.
#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "pages/theme.h"

namespace {

// Fetches the raw text of a built-in theme, by its name without the extension. The length comes
// with the pointer, so the data need not end in a zero byte. An unknown name gives an empty
// string, which a caller has to check before trusting the result.
std::string builtin_text(const std::string &name)
{
    size_t len = 0;
    const unsigned char *data = builtin_file(name + ".json", &len);
    return data ? std::string(reinterpret_cast<const char *>(data), len) : "";
}

TEST(Theme, BuiltInThemesLoadAndTogetherUseEveryWidget)
{
    std::vector<std::string> names = builtin_theme_names();
    // These three must be there, but the list may hold more, and the loop after this one loads
    // whatever it holds.
    for (const char *want : {"clock", "system", "showcase"})
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    for (const std::string &n : names) {
        // A new Theme and error text for each name keep one theme's result from hiding another's
        // failure.
        Theme t;
        std::string err;
        EXPECT_TRUE(load_theme(n, &t, &err)) << err;
        EXPECT_TRUE(t.builtin);
        EXPECT_FALSE(t.widgets.empty()) << n;
    }
    Theme showcase;
    std::string err;
    ASSERT_TRUE(load_theme("showcase", &showcase, &err)) << err;
    // One slot for each widget type, indexed by the number behind WidgetType. Those numbers must
    // stay below the array's size, so a new type needs a larger array.
    bool seen[6] = {};
    for (const Widget &w : showcase.widgets)
        seen[static_cast<int>(w.type)] = true;
    for (int k = 0; k < 5; k++)
        EXPECT_TRUE(seen[k]) << "the showcase lacks widget type " << k;
    EXPECT_FALSE(showcase.background_image.empty());
    // The gaming page shows the gauge and the choices by value.
    Theme gaming;
    ASSERT_TRUE(load_theme("gaming", &gaming, &err)) << err;
    // Tells whether at least one widget of the gaming theme meets a condition. It holds the theme
    // by reference and so must be used only after the load above has succeeded.
    auto uses = [&](auto pred) { return std::any_of(gaming.widgets.begin(), gaming.widgets.end(), pred); };
    EXPECT_TRUE(uses([](const Widget &w) { return w.type == WidgetType::gauge; }));
    EXPECT_TRUE(uses([](const Widget &w) { return !w.colors.empty(); }));
    EXPECT_TRUE(uses([](const Widget &w) { return is_many(w.source); }));
}

// LevelDB's truncation loop: a theme cut anywhere before its end is refused as incomplete.
TEST(Theme, EveryPrefixIsRefusedAsIncompleteAndTheWholeAccepted)
{
    for (const char *name : {"showcase", "clock"}) {
        std::string text = builtin_text(name);
        // An empty text would make the loop below run zero times and the test pass without
        // checking a cut, so it stops here.
        ASSERT_FALSE(text.empty());
        // Blanks after the last brace are not part of the theme: a text that lacks only those is
        // already whole and must be accepted. For a file of two braces and a newline, end is 2, so
        // the cuts tried are 0 and 1.
        size_t end = text.find_last_not_of(" \t\r\n") + 1;
        // The loop starts with the empty text and stops one byte short of the whole. Each cut is
        // parsed from its beginning, so the work grows with the square of the theme's length.
        for (size_t n = 0; n < end; n++) {
            Theme t;
            std::string err;
            // ASSERT rather than EXPECT: the first wrong cut ends the test, instead of one failure
            // for each of the many bytes that follow.
            ASSERT_FALSE(parse_theme(text.substr(0, n), "t.json", &t, &err)) << name << " cut at " << n;
            // The message has to be the same wherever the cut falls, be it inside a string, a
            // number or between two widgets, and not the one for invalid JSON.
            ASSERT_EQ(err, "t.json: incomplete: the file ends before the theme does") << name << " cut at " << n;
        }
        Theme t;
        std::string err;
        // The same parser must take the text once its last byte is there, even without a newline
        // at the end. Otherwise a parser that refuses everything would pass the loop above.
        EXPECT_TRUE(parse_theme(text.substr(0, end), "t.json", &t, &err)) << err;
    }
}

TEST(Theme, FieldsBecomeTheWidgetsSettings)
{
    // The three widgets differ in type so that each brings its own fields. The bar covers the
    // whole 400 by 400 area, the largest box allowed, and the text holds both a placeholder and
    // doubled braces, which stand for plain ones.
    const char *text = R"({
      "background": {"color": "#10203040", "image": "bg.png"},
      "rotation": 270,
      "widgets": [
        {"type": "text", "id": "t", "x": 1, "y": 2, "w": 30, "h": 40, "format": "{cpu.total:.1f}% {{x}}",
         "align": "right", "color": "white", "font": "DejaVu Sans Mono 9"},
        {"type": "bar", "x": 0, "y": 0, "w": 400, "h": 400, "source": "disk./home.used_percent",
         "direction": "vertical", "min": -10, "max": 10},
        {"type": "graph", "x": 10, "y": 10, "w": 50, "h": 50, "source": "net.eth0.rx", "max": "auto",
         "history": 5, "fill": true}
      ]})";
    Theme t;
    std::string err;
    ASSERT_TRUE(parse_theme(text, "t.json", &t, &err)) << err;
    // Colours are kept as fractions from 0 to 1: 0x10 is 16, and 16 / 255 is about 0.063. With
    // eight digits the last pair is the opacity, here 64 / 255, about 0.25.
    EXPECT_NEAR(t.background.r, 0x10 / 255.0, 1e-9);
    EXPECT_NEAR(t.background.a, 0x40 / 255.0, 1e-9);
    EXPECT_EQ(t.background_image, "bg.png");
    EXPECT_EQ(t.rotation, 270);
    EXPECT_TRUE(t.rotation_set);
    ASSERT_EQ(t.widgets.size(), 3u);
    // The widgets keep the order they have in the file. The references point into the theme's
    // vector, so it must not change while they are used.
    const Widget &w0 = t.widgets[0], &w1 = t.widgets[1], &w2 = t.widgets[2];
    EXPECT_EQ(w0.type, WidgetType::text);
    EXPECT_EQ(w0.align, Align::right);
    EXPECT_EQ(w0.font, "DejaVu Sans Mono 9");
    // One check over the whole box: 1 + 2 + 30 + 40 = 73.
    EXPECT_EQ(w0.x + w0.y + w0.w + w0.h, 73);
    EXPECT_TRUE(w1.vertical);
    // A scale may start below zero; the rule is only that max lies above min.
    EXPECT_EQ(w1.min, -10);
    EXPECT_EQ(w1.source, "disk./home.used_percent");
    // The word auto sets a flag of its own, so it cannot be mistaken for a number given as the
    // maximum.
    EXPECT_TRUE(w2.auto_max);
    EXPECT_TRUE(w2.fill);
    EXPECT_EQ(w2.history, 5);

    Theme plain;
    // An empty list is enough for a valid theme. Only a theme without the widgets field is
    // refused, as the table of mistakes further down shows.
    ASSERT_TRUE(parse_theme(R"({"widgets": []})", "p.json", &plain, &err)) << err;
    // The flag tells a theme that says nothing about rotation from one that asks for 0 degrees,
    // which the number alone could not.
    EXPECT_FALSE(plain.rotation_set);
}

// A gauge's defaults (a 270 degree arc with its gap at the bottom) and fields; choices by value
// and which entry a value picks: the highest threshold it reaches, a word as it is written, a
// number's word as lcdctl prints it.
TEST(Theme, GaugesAndChoicesByValue)
{
    // The first gauge sets nearly every field and the second only those it must have, so the
    // second shows the defaults. The text and the image have a source but neither a format nor a
    // file, because the source's value chooses what they show.
    const char *text = R"({"widgets": [
        {"type": "gauge", "x": 0, "y": 0, "w": 100, "h": 100, "source": "gpu.*.temp", "style": "needle",
         "ticks": 11, "labels": true, "start": -90, "end": 90, "format": "{gpu.*.temp:.0f}° GPU{*}",
         "colors": [[60, "#0f0"], [80, "#fa0"], [90, "#f00"]]},
        {"type": "gauge", "x": 0, "y": 0, "w": 100, "h": 100, "source": "cpu.total"},
        {"type": "text", "x": 0, "y": 0, "w": 100, "h": 20, "source": "battery.state",
         "texts": {"charging": "charging", "discharging": "on battery {battery.percent:.0f}%"}},
        {"type": "image", "x": 0, "y": 0, "w": 10, "h": 10, "source": "temp.max",
         "images": [[0, "cool.png"], [70, "hot.png"]]}]})";
    Theme t;
    std::string err;
    ASSERT_TRUE(parse_theme(text, "t.json", &t, &err)) << err;
    ASSERT_EQ(t.widgets.size(), 4u);
    const Widget &g = t.widgets[0], &plain = t.widgets[1], &words = t.widgets[2], &img = t.widgets[3];
    EXPECT_EQ(g.type, WidgetType::gauge);
    EXPECT_TRUE(g.needle && g.labels);
    EXPECT_EQ(g.ticks, 11);
    EXPECT_EQ(g.start, -90);
    // The gauge names no font, so this is the default.
    EXPECT_EQ(g.font, "DejaVu Sans 16");
    EXPECT_TRUE(is_many(g.source));
    // Angles run clockwise from the top. From -135 to 135 is an arc of 270 degrees, which leaves
    // the 90 degrees around the bottom open.
    EXPECT_EQ(plain.start, -135);
    EXPECT_EQ(plain.end, 135);
    EXPECT_FALSE(plain.needle || plain.labels || plain.ticks);
    EXPECT_EQ(words.format, "-") << "shown when no word applies";
    // A file is not required here because images stands in its place. With a source but no images
    // the same widget would be refused.
    EXPECT_EQ(img.file, "");
    EXPECT_EQ(img.images.size(), 2u);

    ASSERT_EQ(g.colors.steps.size(), 3u);
    // In the short form each digit is doubled: #fa0 is ff, aa, 00, so red is 1 and green is 170 /
    // 255, about 0.67.
    EXPECT_NEAR(g.colors.at(1).r, 1, 1e-9);
    EXPECT_NEAR(g.colors.at(1).g, 0xaa / 255.0, 1e-9);
    // pick returns the index of an entry, or -1 when none applies. A threshold belongs to its own
    // entry: 59.9 chooses nothing, 60 chooses entry 0, 89.99 is still entry 1 and 90 moves on to
    // entry 2, which then holds for everything above. This works because the parser insists on
    // rising thresholds.
    const struct {
        double value;
        int chosen;
    } steps[] = {{-5, -1}, {59.9, -1}, {60, 0}, {79, 0}, {80, 1}, {89.99, 1}, {90, 2}, {1e9, 2}};
    for (const auto &c : steps)
        EXPECT_EQ(g.colors.pick(&c.value, nullptr), c.chosen) << c.value;
    // With neither a number nor a word, as when a source has no value, nothing is chosen; the null
    // pointers must not be read.
    EXPECT_EQ(g.colors.pick(nullptr, nullptr), -1);
    const std::string charging = "charging", full = "full";
    // Words are compared whole: one that is not in the table gives -1 and not the nearest entry.
    EXPECT_EQ(words.texts.pick(nullptr, &charging), 0);
    EXPECT_EQ(words.texts.pick(nullptr, &full), -1);
    // The three are the widget's own format and one for each of its two texts. Placeholders inside
    // the texts count as well, so battery.percent is found although the format is only a dash.
    EXPECT_EQ(widget_formats(words).size(), 3u);

    // The star takes the place of one whole part between dots, in the middle of a name or at its
    // end.
    for (const char *ok : {"gpu.*.busy", "fan.*", "gpu.amd.*.temp", "cpu.freq.*", "proc.cpu.*.name", "temp.*"})
        EXPECT_TRUE(is_many(ok)) << ok;
    // Each of these breaks one rule: cpu.* has its own meaning (a bar for each core), two stars
    // are too many, a star may not share its part with other letters or stand alone, a window may
    // not follow it, and the last name has no star.
    for (const char *no : {"cpu.*", "gpu.*.*", "gpu*.busy", "gpu.*x.busy", "*", "fan.*@max60", "gpu.0.busy"})
        EXPECT_FALSE(is_many(no)) << no;
}

struct BadTheme {
    const char *text;
    const char *message;  // after "t.json: "
};

// A message is built from the outside in: the file, the widget's index counted from 0, its type
// and id as far as they are known, the field, then what is wrong. Parts that are not known yet are
// left out, so a widget without a type is named by its index only.
TEST(Theme, MistakesNameTheFileTheWidgetAndTheField)
{
    // Limits in the messages often follow from other fields. A bar at x 300 may be 400 - 300 = 100
    // wide, so 101 is refused; a ring in a 20 by 20 box may be 20 / 2 = 10 thick, so 11 is
    // refused. In the first case the stray brace is the 14th character of its line. Each theme
    // should hold a single mistake, or the expected message would depend on the order of the
    // checks.
    const BadTheme cases[] = {
        {"{\"widgets\": [}\n", "line 1, column 14: not valid JSON"},
        {"[]", "a theme is a JSON object, not a list"},
        {"{}", "field \"widgets\": missing"},
        {R"({"widgets": {}})", "field \"widgets\": must be a list, not an object"},
        {R"({"widgets": [], "colour": "red"})", "field \"colour\": unknown field"},
        {R"({"widgets": [], "rotation": 45})", "field \"rotation\": must be 0, 90, 180 or 270, not 45"},
        {R"({"widgets": [], "background": "#12345"})",
         "field \"background\": must be #RGB, #RRGGBB, #RRGGBBAA or a colour name, not \"#12345\""},
        {R"({"widgets": [], "background": {"image": 3}})", "background: field \"image\": must be a string, not a number"},
        {R"({"widgets": [7]})", "widget 0: must be an object, not a number"},
        {R"({"widgets": [{"x": 0}]})", "widget 0: field \"type\": missing"},
        {R"({"widgets": [{"type": "dial", "id": "d"}]})",
         "widget 0 (dial \"d\"): field \"type\": must be text, bar, ring, gauge, graph or image, not \"dial\""},
        {R"({"widgets": [{"type": "text", "format": "", "y": 0, "w": 1, "h": 1}]})",
         "widget 0 (text): field \"x\": missing"},
        {R"({"widgets": [{"type": "text", "format": "", "x": 0, "y": 0, "w": 1, "h": 1},
                         {"type": "bar", "id": "cpu", "source": "cpu.total", "x": 300, "y": 0, "w": 101, "h": 9}]})",
         "widget 1 (bar \"cpu\"): field \"w\": must be from 1 to 100, not 101"},
        {R"({"widgets": [{"type": "bar", "source": "cpu.total", "x": 1.5, "y": 0, "w": 1, "h": 1}]})",
         "widget 0 (bar): field \"x\": must be a whole number, not 1.5"},
        {R"({"widgets": [{"type": "bar", "source": "cpu.total", "x": 0, "y": 0, "w": 9, "h": 9, "max": 0}]})",
         "widget 0 (bar): field \"max\": must be larger than min"},
        {R"({"widgets": [{"type": "bar", "x": 0, "y": 0, "w": 9, "h": 9}]})", "widget 0 (bar): field \"source\": missing"},
        {R"({"widgets": [{"type": "ring", "source": "gpu.load", "x": 0, "y": 0, "w": 9, "h": 9}]})",
         "widget 0 (ring): field \"source\": unknown source \"gpu.load\""},
        {R"({"widgets": [{"type": "graph", "source": "cpu.*", "x": 0, "y": 0, "w": 9, "h": 9}]})",
         "widget 0 (graph): field \"source\": \"cpu.*\" (a bar for each core) is for bars only"},
        {R"({"widgets": [{"type": "ring", "source": "cpu.total", "x": 0, "y": 0, "w": 20, "h": 20, "thickness": 11}]})",
         "widget 0 (ring): field \"thickness\": must be from 1 to 10, not 11"},
        {R"({"widgets": [{"type": "graph", "source": "load.1", "x": 0, "y": 0, "w": 9, "h": 9, "max": "big"}]})",
         "widget 0 (graph): field \"max\": must be a number or \"auto\", not a string"},
        {R"({"widgets": [{"type": "graph", "source": "load.1", "x": 0, "y": 0, "w": 9, "h": 9, "history": 1}]})",
         "widget 0 (graph): field \"history\": must be from 2 to 3600, not 1"},
        {R"({"widgets": [{"type": "text", "id": "t", "format": "{cpu.total", "x": 0, "y": 0, "w": 9, "h": 9}]})",
         "widget 0 (text \"t\"): field \"format\": a \"{\" without its \"}\" (write \"{{\" for one)"},
        {R"({"widgets": [{"type": "text", "format": "{} left", "x": 0, "y": 0, "w": 9, "h": 9}]})",
         "widget 0 (text): field \"format\": an empty placeholder \"{}\""},
        {R"({"widgets": [{"type": "text", "format": "{cpu.total:%s}", "x": 0, "y": 0, "w": 9, "h": 9}]})",
         "widget 0 (text): field \"format\": \"%s\" is not a format for cpu.total (a printf number like .1f, bytes "
         "or rate)"},
        // A time's style is a strftime format: "bytes" would be printed as it stands.
        {R"({"widgets": [{"type": "text", "format": "{clock:bytes}", "x": 0, "y": 0, "w": 9, "h": 9}]})",
         "widget 0 (text): field \"format\": \"bytes\" is not a format for clock (a strftime format like %H:%M)"},
        {R"({"widgets": [{"type": "text", "format": "{date:rate}", "x": 0, "y": 0, "w": 9, "h": 9}]})",
         "widget 0 (text): field \"format\": \"rate\" is not a format for date (a strftime format like %d.%m.%Y)"},
        // A weight without a size would be read as a size no screen shows.
        {R"({"widgets": [{"type": "text", "format": "a", "x": 0, "y": 0, "w": 9, "h": 9, "font": "DejaVu Sans 500"}]})",
         "widget 0 (text): field \"font\": \"DejaVu Sans 500\": a size of 500 points is more than the screen (at most "
         "300); a weight goes before the size, e.g. \"DejaVu Sans 500 20\""},
        {R"({"widgets": [{"type": "ring", "source": "cpu.total", "x": 0, "y": 0, "w": 30, "h": 30,
                          "font": "DejaVu Sans 50 20"}]})",
         "widget 0 (ring): field \"font\": \"DejaVu Sans 50 20\": 50 is not a weight (100 to 1000, 400 regular, 700 "
         "bold)"},
        {R"({"widgets": [{"type": "text", "format": "{mem.usd}", "x": 0, "y": 0, "w": 9, "h": 9}]})",
         "widget 0 (text): field \"format\": unknown source \"mem.usd\""},
        {R"({"widgets": [{"type": "text", "format": "a", "x": 0, "y": 0, "w": 9, "h": 9, "colour": "red"}]})",
         "widget 0 (text): field \"colour\": unknown field"},
        {R"({"widgets": [{"type": "text", "format": "a", "x": 0, "y": 0, "w": 9, "h": 9, "align": "middle"}]})",
         "widget 0 (text): field \"align\": must be left, center or right, not \"middle\""},
        {R"({"widgets": [{"type": "image", "id": "logo", "x": 0, "y": 0, "w": 9, "h": 9}]})",
         "widget 0 (image \"logo\"): field \"file\": missing"},
        {R"({"widgets": [{"type": "bar", "source": "cpu.total", "x": 0, "y": 0, "w": 9, "h": 9, "source2": 1}]})",
         "widget 0 (bar): field \"source2\": unknown field"},
        // Gauges.
        {R"({"widgets": [{"type": "gauge", "source": "cpu.total", "x": 0, "y": 0, "w": 90, "h": 90, "start": 90,
                          "end": 0}]})",
         "widget 0 (gauge): field \"end\": the arc must run clockwise from start to end, at most 360 degrees (start "
         "90.0, end 0.0)"},
        {R"({"widgets": [{"type": "gauge", "source": "cpu.total", "x": 0, "y": 0, "w": 90, "h": 90, "start": -200,
                          "end": 200}]})",
         "widget 0 (gauge): field \"end\": the arc must run clockwise from start to end, at most 360 degrees (start "
         "-200.0, end 200.0)"},
        {R"({"widgets": [{"type": "gauge", "source": "cpu.total", "x": 0, "y": 0, "w": 90, "h": 90, "start": 400}]})",
         "widget 0 (gauge): field \"start\": must be from -360 to 360, not 400"},
        {R"({"widgets": [{"type": "gauge", "source": "cpu.total", "x": 0, "y": 0, "w": 90, "h": 90, "style": "dial"}]})",
         "widget 0 (gauge): field \"style\": must be arc or needle, not \"dial\""},
        {R"({"widgets": [{"type": "gauge", "source": "cpu.total", "x": 0, "y": 0, "w": 90, "h": 90, "ticks": 1}]})",
         "widget 0 (gauge): field \"ticks\": must be 0 (none) or from 2 to 101: both ends are marked"},
        {R"({"widgets": [{"type": "gauge", "source": "cpu.total", "x": 0, "y": 0, "w": 90, "h": 90, "ticks": 500}]})",
         "widget 0 (gauge): field \"ticks\": must be from 0 to 101, not 500"},
        {R"({"widgets": [{"type": "gauge", "source": "cpu.total", "x": 0, "y": 0, "w": 90, "h": 90, "labels": 1}]})",
         "widget 0 (gauge): field \"labels\": must be true or false, not a number"},
        {R"({"widgets": [{"type": "gauge", "source": "cpu.total", "x": 0, "y": 0, "w": 90, "h": 90, "history": 9}]})",
         "widget 0 (gauge): field \"history\": unknown field"},
        {R"({"widgets": [{"type": "gauge", "x": 0, "y": 0, "w": 90, "h": 90}]})",
         "widget 0 (gauge): field \"source\": missing"},
        // Colours, words and pictures by value.
        {R"({"widgets": [{"type": "bar", "source": "cpu.total", "x": 0, "y": 0, "w": 9, "h": 9,
                          "colors": [[60, "#0f0"], [50, "#f00"]]}]})",
         "widget 0 (bar): field \"colors\": entry 1: 50 is not above the entry before"},
        {R"({"widgets": [{"type": "bar", "source": "cpu.total", "x": 0, "y": 0, "w": 9, "h": 9,
                          "colors": [[60, "#0f"]]}]})",
         "widget 0 (bar): field \"colors\": entry 0: must be #RGB, #RRGGBB, #RRGGBBAA or a colour name, not \"#0f\""},
        {R"({"widgets": [{"type": "bar", "source": "cpu.total", "x": 0, "y": 0, "w": 9, "h": 9,
                          "colors": [[60, "red", 1]]}]})",
         "widget 0 (bar): field \"colors\": entry 0: must be [number, value], not [60,\"red\",1]"},
        {R"({"widgets": [{"type": "bar", "source": "cpu.total", "x": 0, "y": 0, "w": 9, "h": 9,
                          "colors": [["60", "red"]]}]})",
         "widget 0 (bar): field \"colors\": entry 0: must be [number, value], not [\"60\",\"red\"]"},
        {R"({"widgets": [{"type": "bar", "source": "cpu.total", "x": 0, "y": 0, "w": 9, "h": 9, "colors": []}]})",
         "widget 0 (bar): field \"colors\": must have from 1 to 32 entries"},
        {R"({"widgets": [{"type": "bar", "source": "cpu.total", "x": 0, "y": 0, "w": 9, "h": 9, "colors": "red"}]})",
         "widget 0 (bar): field \"colors\": must be a list of [number, value] or an object of words, not a string"},
        {R"({"widgets": [{"type": "ring", "source": "battery.state", "x": 0, "y": 0, "w": 9, "h": 9,
                          "colors": {"full": 7}}]})",
         "widget 0 (ring): field \"colors\": \"full\": must be a string, not a number"},
        {R"({"widgets": [{"type": "text", "format": "a", "x": 0, "y": 0, "w": 9, "h": 9, "colors": [[1, "red"]]}]})",
         "widget 0 (text): field \"colors\": needs a source whose value chooses"},
        {R"({"widgets": [{"type": "text", "source": "battery.state", "x": 0, "y": 0, "w": 9, "h": 9}]})",
         "widget 0 (text): field \"format\": missing"},
        {R"({"widgets": [{"type": "text", "source": "temp.max", "x": 0, "y": 0, "w": 9, "h": 9,
                          "texts": [[0, "cool"], [70, "{mem.usd}"]]}]})",
         "widget 0 (text): field \"texts\": entry 1: unknown source \"mem.usd\""},
        {R"({"widgets": [{"type": "text", "source": "ac.online", "x": 0, "y": 0, "w": 9, "h": 9,
                          "texts": {"1": "on AC", "0": ["on battery"]}}]})",
         "widget 0 (text): field \"texts\": \"0\": must be a string, not a list"},
        {R"({"widgets": [{"type": "text", "format": "a", "x": 0, "y": 0, "w": 9, "h": 9, "texts": {"1": "on AC"}}]})",
         "widget 0 (text): field \"texts\": needs a source whose value chooses"},
        {R"({"widgets": [{"type": "image", "source": "temp.max", "x": 0, "y": 0, "w": 9, "h": 9, "file": "a.png"}]})",
         "widget 0 (image): field \"images\": missing: the source chooses one of them"},
        {R"({"widgets": [{"type": "image", "x": 0, "y": 0, "w": 9, "h": 9, "images": [[0, "a.png"]]}]})",
         "widget 0 (image): field \"images\": needs a source whose value chooses"},
        {R"({"widgets": [{"type": "image", "source": "temp.max", "x": 0, "y": 0, "w": 9, "h": 9,
                          "images": [[0, ""]]}]})",
         "widget 0 (image): field \"images\": entry 0: must not be empty"},
        // Widgets over many.
        {R"({"widgets": [{"type": "graph", "source": "gpu.*.busy", "x": 0, "y": 0, "w": 9, "h": 9}]})",
         "widget 0 (graph): field \"source\": \"gpu.*.busy\" (one for each item) is for bars, rings, gauges and "
         "texts only"},
        {R"({"widgets": [{"type": "image", "source": "fan.*", "x": 0, "y": 0, "w": 9, "h": 9, "images": [[0, "a"]]}]})",
         "widget 0 (image): field \"source\": \"fan.*\" (one for each item) is for bars, rings, gauges and texts "
         "only"},
        {R"({"widgets": [{"type": "bar", "source": "gpu.*.busy@avg60", "x": 0, "y": 0, "w": 9, "h": 9}]})",
         "widget 0 (bar): field \"source\": \"gpu.*.busy@avg60\": a \"*\" stands for one whole part of a name, "
         "once (gpu.*.busy, fan.*), and not in a window"},
        {R"({"widgets": [{"type": "bar", "source": "gpu.*.*", "x": 0, "y": 0, "w": 9, "h": 9}]})",
         "widget 0 (bar): field \"source\": \"gpu.*.*\": a \"*\" stands for one whole part of a name, once "
         "(gpu.*.busy, fan.*), and not in a window"},
        {R"({"widgets": [{"type": "ring", "source": "gpu*.busy", "x": 0, "y": 0, "w": 9, "h": 9}]})",
         "widget 0 (ring): field \"source\": \"gpu*.busy\": a \"*\" stands for one whole part of a name, once "
         "(gpu.*.busy, fan.*), and not in a window"},
        {R"({"widgets": [{"type": "gauge", "source": "gpu.*.load", "x": 0, "y": 0, "w": 9, "h": 9}]})",
         "widget 0 (gauge): field \"source\": unknown source \"gpu.*.load\""},
        {R"({"widgets": [{"type": "text", "format": "{gpu.*.temp}", "x": 0, "y": 0, "w": 9, "h": 9}]})",
         "widget 0 (text): field \"format\": \"{gpu.*.temp}\": a \"*\" is for a widget whose source has one"},
        {R"({"widgets": [{"type": "text", "source": "gpu.*.temp", "format": "{*:.1f}", "x": 0, "y": 0, "w": 9,
                          "h": 9}]})",
         "widget 0 (text): field \"format\": \"{*:.1f}\": the item's name takes no style"},
        {R"({"widgets": [{"type": "text", "source": "gpu.*.temp", "format": "{gpu.*.temp:bytes} {gpu.*.tmp}",
                          "x": 0, "y": 0, "w": 9, "h": 9}]})",
         "widget 0 (text): field \"format\": unknown source \"gpu.*.tmp\""},
    };
    for (const BadTheme &c : cases) {
        Theme t;
        std::string err;
        EXPECT_FALSE(parse_theme(c.text, "t.json", &t, &err)) << c.text;
        // The whole message is compared, not a part of it, so rewording an error in the parser
        // means changing its line in the table too.
        EXPECT_EQ(err, std::string("t.json: ") + c.message) << c.text;
    }
}

// One widget of type with field set to value (as written), its other fields as they must be.
std::string widget_with(const std::string &type, const std::string &field, const std::string &value)
{
    // The defaults make a valid widget, so an error can only come from the field under test.
    // Values are raw JSON, which is why strings carry their own quotes. The box of 20 by 20 also
    // sets limits, such as the largest ring thickness of 10.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"type", "\"" + type + "\""}, {"id", "\"w\""}, {"x", "0"}, {"y", "0"}, {"w", "20"}, {"h", "20"}};
    // A text widget must have a format; the other types used with this helper need a source
    // instead.
    fields.push_back(type == "text" ? std::make_pair("format", "\"\"") : std::make_pair("source", "\"cpu.total\""));
    bool set = false;
    // A field that has a default is replaced where it stands. Adding it again would put the same
    // key into the object twice, and the result would then depend on how the JSON library treats
    // duplicates.
    for (auto &f : fields)
        if (f.first == field)
            f.second = value, set = true;
    // Fields without a default, such as max or history, go to the end.
    if (!set)
        fields.push_back({field, value});
    std::string w;
    // Joins the pairs, with a comma before each but the first. For a bar with x set to -1 the
    // object starts with type, id and then "x": -1, and ends with the source.
    for (const auto &[k, v] : fields)
        w += (w.empty() ? "" : ", ") + ("\"" + k + "\": " + v);
    return "{\"widgets\": [{" + w + "}]}";
}

// Numbers the JSON library cannot hold, whole numbers beyond 64 bits, negative, fractional, and
// every other type where a number is wanted (and the other way round): each a one-line error.
TEST(Theme, NumbersAndTypesOfEveryWrongKindAreOneLineErrors)
{
    // The shared beginnings of the expected messages. The drawing area is 400 wide and columns
    // count from 0, so the last allowed x is 399.
    const std::string x = R"(widget 0 (bar "w"): field "x": )", max = R"(widget 0 (bar "w"): field "max": )",
                      range = "must be from 0 to 399, not ";
    // The large numbers sit at the edges of the integer types: 9223372036854775808 is one more
    // than a signed 64-bit number holds, 18446744073709551615 is the unsigned maximum, and one
    // more becomes a floating-point number, hence 1.8446744073709552e+19 in its message.
    // 4294967296 is 2 to the power of 32: cut to 32 bits it would be 0 and pass as a valid x, so
    // the range must be checked before narrowing.
    const struct {
        std::string text, message;  // the message after "t.json: "
    } cases[] = {
        {widget_with("bar", "x", "1e999"), x + "1e999 is too large a number"},
        {widget_with("bar", "x", "-1e999"), x + "-1e999 is too large a number"},
        {widget_with("bar", "x", "1E+400"), x + "1E+400 is too large a number"},
        {widget_with("bar", "x", "18446744073709551615"), x + range + "18446744073709551615"},
        {widget_with("bar", "x", "9223372036854775808"), x + range + "9223372036854775808"},
        {widget_with("bar", "x", "18446744073709551616"), x + range + "1.8446744073709552e+19"},
        {widget_with("bar", "x", "-9223372036854775809"), x + range + "-9.223372036854776e+18"},
        {widget_with("bar", "x", "123456789012345678901234567890"), x + range + "1.2345678901234568e+29"},
        {widget_with("bar", "x", "4294967296"), x + range + "4294967296"},
        {widget_with("bar", "x", "-1"), x + range + "-1"},
        {widget_with("bar", "x", "1.5"), x + "must be a whole number, not 1.5"},
        {widget_with("bar", "x", "1e2"), x + "must be a whole number, not 100.0"},
        {widget_with("bar", "x", "-0.0"), x + "must be a whole number, not -0.0"},
        {widget_with("bar", "x", "\"5\""), x + "must be a whole number, not a string"},
        {widget_with("bar", "x", "[5]"), x + "must be a whole number, not a list"},
        {widget_with("bar", "x", "{\"v\": 5}"), x + "must be a whole number, not an object"},
        {widget_with("bar", "x", "null"), x + "must be a whole number, not null"},
        {widget_with("bar", "x", "true"), x + "must be a whole number, not true or false"},
        {widget_with("bar", "x", "[1e999]"), x + "1e999 is too large a number"},
        {widget_with("bar", "x", "{\"v\": [0, -1e999]}"), x + "-1e999 is too large a number"},
        {widget_with("bar", "w", "0"), R"(widget 0 (bar "w"): field "w": must be from 1 to 400, not 0)"},
        {widget_with("bar", "max", "1e999"), max + "1e999 is too large a number"},
        {widget_with("bar", "max", "1e308"), max + "must be from -1e+15 to 1e+15, not 1e+308"},
        {widget_with("bar", "max", "-18446744073709551616"),
         max + "must be from -1e+15 to 1e+15, not -1.8446744073709552e+19"},
        {widget_with("bar", "max", "18446744073709551615"),
         max + "must be from -1e+15 to 1e+15, not 18446744073709551615"},
        {widget_with("bar", "max", "\"100\""), max + "must be a number, not a string"},
        {widget_with("bar", "max", "[]"), max + "must be a number, not a list"},
        {widget_with("bar", "max", "{}"), max + "must be a number, not an object"},
        {widget_with("bar", "max", "null"), max + "must be a number, not null"},
        {widget_with("bar", "max", "false"), max + "must be a number, not true or false"},
        {widget_with("graph", "max", "{}"),
         R"(widget 0 (graph "w"): field "max": must be a number or "auto", not an object)"},
        {widget_with("graph", "history", "2.5"),
         R"(widget 0 (graph "w"): field "history": must be a whole number, not 2.5)"},
        {widget_with("graph", "history", "1e999"),
         R"(widget 0 (graph "w"): field "history": 1e999 is too large a number)"},
        {widget_with("graph", "history", "1e10"),
         R"(widget 0 (graph "w"): field "history": must be from 2 to 3600, not 10000000000.0)"},
        {widget_with("graph", "fill", "1"),
         R"(widget 0 (graph "w"): field "fill": must be true or false, not a number)"},
        {widget_with("graph", "fill", "\"true\""),
         R"(widget 0 (graph "w"): field "fill": must be true or false, not a string)"},
        {widget_with("ring", "thickness", "-1e999"),
         R"(widget 0 (ring "w"): field "thickness": -1e999 is too large a number)"},
        {widget_with("ring", "thickness", "0.5"),
         R"(widget 0 (ring "w"): field "thickness": must be from 1 to 10, not 0.5)"},
        {widget_with("text", "color", "16777215"),
         R"(widget 0 (text "w"): field "color": must be a string, not a number)"},
        {widget_with("text", "font", "1e999"), R"(widget 0 (text "w"): field "font": 1e999 is too large a number)"},
        {widget_with("text", "id", "1e999"), R"(widget 0 (text): field "id": 1e999 is too large a number)"},
        {widget_with("text", "id", "7"), R"(widget 0 (text): field "id": must be a string, not a number)"},
        {widget_with("text", "type", "1e999"), R"(widget 0: field "type": 1e999 is too large a number)"},
        {R"({"widgets": [{"type": "text", "id": "a", "format": "", "x": 0, "y": 0, "w": 9, "h": 9}, -1e999]})",
         "widget 1: -1e999 is too large a number"},
        {R"({"rotation": 1e999, "widgets": []})", R"(field "rotation": 1e999 is too large a number)"},
        {R"({"rotation": 90.0, "widgets": []})", R"(field "rotation": must be a whole number, not 90.0)"},
        {R"({"rotation": -90, "widgets": []})", R"(field "rotation": must be from 0 to 270, not -90)"},
        {R"({"rotation": 18446744073709551615, "widgets": []})",
         R"(field "rotation": must be from 0 to 270, not 18446744073709551615)"},
        {R"({"background": {"color": 1e999}, "widgets": []})",
         R"(background: field "color": 1e999 is too large a number)"},
        {R"({"widgets": [], "name": -1e999})", R"(field "name": -1e999 is too large a number)"},
        {R"({"widgets": 1e999})", R"(field "widgets": 1e999 is too large a number)"},
        {"1e999", "1e999 is too large a number"},
        {"-5", "a theme is a JSON object, not a number"},
    };
    // A number too large for a double is reported as it was written and before its type is looked
    // at, even inside a list or object where a number is wanted. When the id itself is wrong the
    // message leaves it out, and with a wrong type only the index remains.
    for (const auto &c : cases) {
        Theme t;
        std::string err;
        EXPECT_FALSE(parse_theme(c.text, "t.json", &t, &err)) << c.text;
        EXPECT_EQ(err, "t.json: " + c.message) << c.text;
    }
}

TEST(Theme, LoadingNamesWhatIsMissing)
{
    ScratchDir dir;
    // The later part writes a theme file, so the test is pointless without the directory and stops
    // here.
    ASSERT_TRUE(dir.ok());
    Theme t;
    std::string err;
    // A name without .json is looked up among the built-in themes, one with it is opened as a
    // file. So the first error lists the names to choose from and the second gives the system's
    // reason.
    EXPECT_FALSE(load_theme("nosuch", &t, &err));
    // The list holds every built-in theme in alphabetical order; adding or removing one changes
    // this text.
    EXPECT_EQ(err, "nosuch: no such built-in theme (clock, gaming, showcase, system; or give a file: ./nosuch.json)");
    EXPECT_FALSE(load_theme("gone.json", &t, &err));
    EXPECT_EQ(err, "gone.json: No such file or directory");

    ScratchDir::put("themes/mine.json", R"({"widgets": [{"type": "image", "x": 0, "y": 0, "w": 9, "h": 9, "file": "a.png"}]})");
    // The theme names a.png, which was never written. Loading succeeds all the same, so pictures
    // are not opened at this stage.
    ASSERT_TRUE(load_theme("themes/mine.json", &t, &err)) << err;
    // The directory part of the path, without a slash at its end.
    EXPECT_EQ(t.base_dir, "themes");
    // The same Theme and error text went through the two failed loads above, so success is judged
    // by the return value and not by an empty error.
    EXPECT_FALSE(t.builtin);
    // For a file the name is the path as given, directory and extension included.
    EXPECT_EQ(t.name, "themes/mine.json");
}

TEST(Theme, SourceNames)
{
    // Only the form of a name is judged, as no sample is passed in: cpu.15 is valid on a machine
    // with two cores. A mount path may hold slashes and ends at the last dot, so
    // disk./home/me.free is the free space of /home/me.
    for (const char *ok : {"cpu.total", "cpu.0", "cpu.15", "load.15", "mem.used_percent", "net.eth0.rx", "net.rx",
                           "temp.max", "temp.coretemp.package_id_0", "disk./.used_percent", "disk./home/me.free",
                           "clock", "date", "page.count"})
        EXPECT_TRUE(source_name_valid(ok)) << ok;
    // Each is close to a valid name: a part is missing or empty (cpu., net..rx, temp.), a core is
    // not a number (cpu.x1), a mount path does not start with a slash (disk.home.used), or the
    // last part is not a known one (disk./.size).
    for (const char *bad : {"", "cpu", "cpu.", "cpu.x1", "net.eth0", "net..rx", "temp.", "disk./", "disk./.size",
                            "disk.home.used", "gpu.load", "mem"})
        EXPECT_FALSE(source_name_valid(bad)) << bad;
}

}  // namespace
