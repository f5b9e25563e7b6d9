// lcdctl pages and sources against a simulated device: pages arrive at the rate asked for, a
// theme's rotation turns the screen, --once draws a file without a device, and a broken theme
// is refused with its file, widget and field.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "picture_files.h"
#include "sim_process.h"

namespace {

class Pages : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(sim_start(&s, &err)) << err;
    }
    void TearDown() override { sim_stop(&s, HasFailure()); }

    // Runs lcdctl args while watching the framebuffer; returns the run and how many different
    // screens appeared during it (the screen before it does not count). A screen counts once it
    // has stood still for three looks, so that a picture caught half copied (as a slow emulated
    // device shows it) is not one.
    RunResult run_watching(const std::vector<std::string> &args, int *screens)
    {
        std::atomic<bool> done{false};
        std::set<std::string> seen;
        std::string before = read_file(s.root + "/dev/fb0");
        std::thread watcher([&] {
            std::string last;
            int still = 0;
            while (!done) {
                std::string fb = read_file(s.root + "/dev/fb0");
                still = fb == last ? still + 1 : 0;
                if (still == 2 && fb.size() == kFrameBytes && fb != before)
                    seen.insert(fb);
                last = std::move(fb);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        RunResult r = lcdctl(s, args, 60000);
        done = true;
        watcher.join();
        *screens = static_cast<int>(seen.size());
        return r;
    }

    Sim s;
};

// Every page differs from the one before: the page number is drawn large.
const char *const counter_theme = R"({"background": "#000000", "widgets": [
    {"type": "text", "x": 0, "y": 100, "w": 400, "h": 200, "format": "{page.count}",
     "font": "DejaVu Sans Bold 120", "align": "center"}]})";

long pages_sent(const std::string &out)
{
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("pages: (\\d+) pages of ")))
        return -1;
    return std::stol(m[1]);
}

TEST_F(Pages, PagesArriveAtTheRateAskedFor)
{
    std::string theme = s.dir + "/counter.json";
    write_file(theme, counter_theme);
    struct {
        std::vector<std::string> rate;
        long expected;  // pages in 3 s
    } runs[] = {{{}, 6}, {{"--fps", "5"}, 15}};
    for (const auto &run : runs) {
        std::vector<std::string> args = {"pages", theme, "--seconds", "3"};
        args.insert(args.end(), run.rate.begin(), run.rate.end());
        int screens = 0;
        RunResult r = run_watching(args, &screens);
        SCOPED_TRACE(r.out + r.err);
        ASSERT_EQ(r.status, 0);
        long sent = pages_sent(r.out);
        // The count is the tool's pacing; the screens are what the device showed, each page a new one.
        EXPECT_GE(sent, run.expected - 1);
        EXPECT_LE(sent, run.expected + 1);
        EXPECT_GE(screens, sent - 2) << "screens seen on the device";
        EXPECT_LE(screens, sent);
    }
}

TEST_F(Pages, ThemeRotationTurnsTheScreenAndJsonCountsThePages)
{
    // A red square top left, drawn for a screen turned a quarter clockwise.
    std::string theme = s.dir + "/turned.json";
    write_file(theme, R"({"rotation": 90, "background": "#000000", "widgets": [
        {"type": "bar", "x": 0, "y": 0, "w": 100, "h": 100, "source": "page.count", "min": 0, "max": 1,
         "color": "#ff0000"}]})");
    RunResult r = lcdctl(s, {"--json", "pages", theme, "--seconds", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["command"], "pages");
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["theme"], theme);
    EXPECT_GE(j["pages"].get<int>(), 1);
    std::vector<unsigned char> fb = sim_framebuffer(s);
    ASSERT_EQ(fb.size(), kFrameBytes);
    auto red = [&](int x, int y) {
        const unsigned char *p = &fb[(size_t(y) * kSide + x) * 4];  // B G R A
        return p[2] > 200 && p[1] < 60 && p[0] < 60;
    };
    EXPECT_TRUE(red(350, 50)) << "the square turned to the top right";
    EXPECT_FALSE(red(50, 50));
}

TEST_F(Pages, OnceDrawsAFileWithoutADevice)
{
    std::string out = s.dir + "/system.png";
    RunResult r = run_program({LCDCTL_PATH, "--port", s.dir + "/no-such-port", "pages", "system", "--once", "--out", out},
                              s.dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pages: system drawn into " + out + "\n");
    std::string png = read_file(out);
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(static_cast<unsigned char>(png[18]), 0x01) << "width 400: 0x00000190";
    EXPECT_EQ(static_cast<unsigned char>(png[19]), 0x90);
}

struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string error;  // a line that must be on stderr
};

TEST_F(Pages, RefusalsSayWhy)
{
    std::string bad = s.dir + "/bad.json";
    write_file(bad, R"({"widgets": [{"type": "bar", "id": "cpu", "source": "cpu.total", "x": 0, "y": 0, "w": 9, "h": 9,
                                    "max": "lots"}]})");
    std::string overflow = s.dir + "/overflow.json";
    write_file(overflow, R"({"widgets": [{"type": "text", "format": "", "x": 1e999, "y": 0, "w": 9, "h": 9}]})");
    const Refusal cases[] = {
        {{"pages", bad}, 1, "lcdctl: pages: " + bad + ": widget 0 (bar \"cpu\"): field \"max\": must be a number, not a string\n"},
        {{"pages", overflow}, 1,
         "lcdctl: pages: " + overflow + ": widget 0 (text): field \"x\": 1e999 is too large a number\n"},
        {{"pages", "nosuch"}, 1,
         "lcdctl: pages: nosuch: no such built-in theme (clock, gaming, showcase, system; or give a file: ./nosuch.json)\n"},
        {{"pages", "clock", "--once", "--out", s.dir + "/nowhere/page.png"}, 1,
         "lcdctl: pages: " + s.dir + "/nowhere/page.png: the folder " + s.dir + "/nowhere does not exist\n"},
        {{"pages", "--seconds", "1.5"}, 2,
         "lcdctl: pages: 1.5 is not a whole number in 1..31536000 (see lcdctl help pages)\n"},
        {{"pages", "--once"}, 2, ""},
        {{"pages", "--out", "x.png"}, 2, ""},
        {{"pages", "--fps", "0"}, 2, ""},
        {{"pages", "--fps", "31"}, 2, ""},
        {{"pages", "clock", "system"}, 2, ""},
    };
    for (const Refusal &c : cases) {
        RunResult r = lcdctl(s, c.args);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        if (!c.error.empty())
            EXPECT_EQ(r.err, c.error);
        else
            EXPECT_NE(r.err.find("lcdctl: pages: "), std::string::npos) << r.err;
    }
    // The device was never disturbed: it still answers at once.
    EXPECT_EQ(lcdctl(s, {"version"}).status, 0);
}

// A built-in theme comes out as a file to start one's own from: printed, or written into a
// folder with the pictures it draws, so that the copy draws as the original does.
TEST_F(Pages, ThemesPrintsOrWritesABuiltInTheme)
{
    RunResult r = lcdctl(s, {"themes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "clock\ngaming\nshowcase\nsystem\n");

    r = lcdctl(s, {"themes", "clock"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(nlohmann::json::parse(r.out).value("name", ""), "clock");
    write_file(s.dir + "/mine.json", r.out);
    const std::string drawn = s.dir + "/mine.png";
    r = lcdctl(s, {"pages", s.dir + "/mine.json", "--once", "--out", drawn});
    EXPECT_EQ(r.status, 0) << r.err;

    // A theme with pictures says where they are to be had.
    r = lcdctl(s, {"themes", "showcase"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "lcdctl: themes: showcase draws pictures too; lcdctl themes showcase --out DIR writes them beside "
                     "the theme\n");
    const std::string dir = s.dir + "/mine";
    mkdir(dir.c_str(), 0755);
    r = lcdctl(s, {"themes", "showcase", "--out", dir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "themes: showcase written into " + dir + " (3 files): lcdctl pages " + dir + "/showcase.json\n");
    for (const char *f : {"showcase.json", "showcase-backdrop.png", "showcase-badge.png"})
        EXPECT_EQ(access((dir + "/" + f).c_str(), F_OK), 0) << f;
    r = lcdctl(s, {"pages", dir + "/showcase.json", "--once", "--out", s.dir + "/showcase.png"});
    EXPECT_EQ(r.status, 0) << r.err;

    const Refusal cases[] = {
        {{"themes", "showcase", "--out", dir}, 1,
         "lcdctl: themes: " + dir + "/showcase.json is there already; lcdctl does not write over it\n"},
        {{"themes", "clock", "--out", s.dir + "/nowhere"}, 1,
         "lcdctl: themes: " + s.dir + "/nowhere: not a folder (make it first)\n"},
        {{"themes", "watch"}, 1, "lcdctl: themes: watch: no such built-in theme (clock, gaming, showcase, system)\n"},
        {{"themes", "--out", dir}, 1, "lcdctl: themes: --out needs the theme to write (lcdctl themes NAME --out DIR)\n"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.args[1]);
        r = lcdctl(s, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.error);
    }
}

// A theme image stays decoded while pages are drawn: one claiming more pixels than a theme image
// may have is refused from its header, and so are images that together have too many.
TEST_F(Pages, ImagesLargerThanAThemeTakesAreRefusedFromTheirHeaders)
{
    write_file(s.dir + "/huge.png", png_claiming(20000, 20000, 8));
    write_file(s.dir + "/huge.jpg", jpeg_claiming(9000, 9000));
    write_file(s.dir + "/tile.png", picture_file(std::vector<unsigned char>(2048 * 2048 * 3, 90), 2048, 2048, "png"));
    auto theme = [&](const std::string &name, const std::string &file, int images) {
        std::string widgets;
        for (int i = 0; i < images; i++)
            widgets += std::string(i ? ", " : "") + R"({"type": "image", "x": 0, "y": 0, "w": 40, "h": 40, "file": ")" +
                       file + "\"}";
        write_file(s.dir + "/" + name, R"({"widgets": [)" + widgets + "]}");
        return s.dir + "/" + name;
    };
    const std::string file = "widget 0 (image): field \"file\": ",
                      most = " pixels, more than a theme image may have (at most 16777216 pixels, 4096x4096, and 8192 "
                             "a side)";
    const struct {
        std::string theme, error;
    } cases[] = {
        {theme("png.json", "huge.png", 1), file + "huge.png: a PNG picture of 20000x20000" + most},
        {theme("jpeg.json", "huge.jpg", 1), file + "huge.jpg: a JPEG picture of 9000x9000" + most},
        {theme("tiles.json", "tile.png", 9),
         "widget 8 (image): field \"file\": tile.png: the theme's images together have more than 33554432 pixels "
         "(8192x4096)"},
    };
    auto once = [&](const std::string &theme_file) {
        return run_program(memory_bounded({LCDCTL_PATH, "--port", s.dir + "/no-such-port", "pages", theme_file, "--once",
                                           "--out", s.dir + "/page.png"}),
                           s.dir);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.theme);
        RunResult r = once(c.theme);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "lcdctl: pages: " + c.theme + ": " + c.error + "\n");
    }
    RunResult r = once(theme("eight.json", "tile.png", 8));
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Pages, SourcesListsAFakeMachine)
{
    std::string proc = s.dir + "/proc";
    mkdir(proc.c_str(), 0755);
    write_file(proc + "/loadavg", "0.30 0.50 1.00 1/10 5\n");
    write_file(proc + "/stat", "cpu 1 0 1 8 0 0 0 0\ncpu0 1 0 1 8 0 0 0 0\n");
    RunResult r = lcdctl(s, {"sources", "--proc", proc, "--sys", proc});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *line : {"load.1                               0.3\n", "load.15                              1\n",
                             "cpu.count                            1\n", "mount points"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
    EXPECT_EQ(r.out.find("mem."), std::string::npos) << "no meminfo, no memory sources";

    // Words are listed too, as text and in --json beside the numbers.
    const std::string bat = proc + "/class/power_supply/BAT0";
    ASSERT_EQ(system(("mkdir -p '" + bat + "'").c_str()), 0);
    write_file(bat + "/type", "Battery\n");
    write_file(bat + "/capacity", "81\n");
    write_file(bat + "/status", "Charging\n");
    r = lcdctl(s, {"sources", "--proc", proc, "--sys", proc});
    EXPECT_NE(r.out.find("battery.state                        charging\n"), std::string::npos) << r.out;
    r = lcdctl(s, {"sources", "--proc", proc, "--sys", proc, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"texts\":{"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"battery.state\":\"charging\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"battery.percent\":81"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"notes\":[]"), std::string::npos) << r.out;
}

}  // namespace
