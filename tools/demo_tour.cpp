// demo_tour: the guided tour of the simulated device. It starts lcdsim in a fresh root, drives
// it with lcdctl and lcdsim's controls through every feature, checks what came back and what
// the screen shows after every step, and writes the screenshots and one labelled contact sheet.
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

#include "label_font.h"
#include "pictures/picture.h"
#include "pictures/screenshot.h"
#include "test_card.h"

namespace {

using Clock = std::chrono::steady_clock;

// Set at the top of main before any helper runs, and read by nearly every helper below. out_dir
// becomes an absolute path there and root is derived from it. An empty mainapp_cmd means that
// lcdsim is started without --mainapp.
std::string bin_dir, out_dir, root, mainapp_cmd;

struct Result {
    bool ok = false;
    std::string text;  // what came back, one line
};

// One row of the tour, filled in by record. Its place in steps gives the step number, the
// screenshot name and the cell in the contact sheet, so steps must stay in the order they ran.
struct Step {
    std::string label;
    std::string command;
    Result result;
    // Full path of the PNG, or "(none)" when there was no screen content or the PNG could not be
    // written.
    std::string shot;
    // 400 x 400 RGB bytes. record puts a plain grey picture here when it has no screenshot, so
    // contact_sheet can scale it without checking the size.
    std::vector<unsigned char> rgb;
};

std::vector<Step> steps;

// A file that cannot be opened gives an empty string. The polling conditions in main rely on this:
// a log that does not exist yet simply does not contain the text they look for.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \n\r\t"), b = s.find_last_not_of(" \n\r\t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Wraps a string in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a command line through the shell; returns its exit status and output.
int run(const std::string &cmd, std::string *out)
{
    // Standard error is folded into the same pipe, so an error message from a tool ends up in the
    // text that expect searches and reports.
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    out->clear();
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    int st = pclose(p);
    // A command ended by a signal has no exit status and gives -1, the same as a failed popen, so
    // neither can pass for success.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Builds the command line only; run executes it. args goes in unquoted because it holds several
// words, so a caller that passes a path must quote that path itself.
std::string lcdctl(const std::string &args)
{
    return quote(bin_dir + "/lcdctl") + " --port " + quote(out_dir + "/host-port") + " --timeout 10 " + args;
}

std::string lcdsim(const std::string &args)
{
    return quote(bin_dir + "/lcdsim") + " --root " + quote(out_dir) + " " + args;
}

// Runs cmd and expects exit status 0 and want in its output.
Result expect(const std::string &cmd, const std::string &want)
{
    std::string out;
    int rc = run(cmd, &out);
    Result r;
    std::string last = trim(out);
    size_t nl = last.rfind('\n');
    // On success only the last line of output is kept, so the result table has one line per step.
    // want is searched for in the whole output, not just in this line.
    r.text = nl == std::string::npos ? last : last.substr(nl + 1);
    r.ok = rc == 0 && out.find(want) != std::string::npos;
    // A failure keeps the full output with the exit status, as the reason may stand on an earlier
    // line.
    if (!r.ok)
        r.text = "FAILED (exit " + std::to_string(rc) + "): " + trim(out);
    return r;
}

// Polls cond every 50 ms until it holds or the time is up. main uses it for changes the device
// makes in its own time, where a fixed sleep would be too short or would waste time.
bool wait_for(const std::function<bool()> &cond, double seconds)
{
    auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (Clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return cond();
}

std::string backlight()
{
    // The text is returned untrimmed and callers compare it exactly, as in "60", so a newline in
    // this file would make those comparisons fail.
    return slurp(root + "/sys/class/backlight/backlight_pwm0/brightness");
}

std::vector<unsigned char> screen()
{
    std::vector<unsigned char> rgb;
    std::string err;
    screen_rgb(root, &rgb, &err);
    return rgb;
}

// The framebuffer as drawn, before the backlight: RGB.
std::vector<unsigned char> drawn()
{
    std::string fb = slurp(root + "/dev/fb0");
    std::vector<unsigned char> rgb;
    // A framebuffer that is missing or too short gives an empty vector, which screen_difference
    // then treats as a complete mismatch.
    if (fb.size() < 400 * 400 * 4)
        return rgb;
    rgb.resize(400 * 400 * 3);
    for (size_t k = 0; k < 400 * 400; k++) {
        // The framebuffer holds four bytes per pixel in the order blue, green, red, unused. Bytes
        // 10 20 30 0 become the RGB values 30 20 10.
        rgb[3 * k] = static_cast<unsigned char>(fb[4 * k + 2]);
        rgb[3 * k + 1] = static_cast<unsigned char>(fb[4 * k + 1]);
        rgb[3 * k + 2] = static_cast<unsigned char>(fb[4 * k]);
    }
    return rgb;
}

double mean_level(const std::vector<unsigned char> &rgb)
{
    double sum = 0;
    for (unsigned char v : rgb)
        sum += v;
    // An empty picture gives -1, so a missing screen cannot be taken for a black one, whose mean
    // is exactly 0.
    return rgb.empty() ? -1 : sum / rgb.size();
}

// The colour near a corner of the screen as one letter: r, g, b, w (white) or ? .
char corner(const std::vector<unsigned char> &rgb, bool right, bool bottom)
{
    if (rgb.size() < 400 * 400 * 3)
        return '?';
    // Samples 20 pixels in from each edge: 399 - 20 = 379. The point must lie well inside a corner
    // square of the test card, clear of the blur JPEG leaves at edges.
    int x = right ? 379 : 20, y = bottom ? 379 : 20;
    const unsigned char *p = &rgb[(size_t(y) * 400 + x) * 3];
    // The gap between the two thresholds leaves room for JPEG losses. A channel from 80 to 180 is
    // neither high nor low, so the corner reads as '?' and the comparison with the wanted letters
    // fails.
    auto hi = [](int v) { return v > 180; };
    auto lo = [](int v) { return v < 80; };
    if (hi(p[0]) && hi(p[1]) && hi(p[2]))
        return 'w';
    if (hi(p[0]) && lo(p[1]) && lo(p[2]))
        return 'r';
    if (lo(p[0]) && hi(p[1]) && lo(p[2]))
        return 'g';
    if (lo(p[0]) && lo(p[1]) && hi(p[2]))
        return 'b';
    return '?';
}

// Corners top left, top right, bottom left, bottom right.
std::string corners(const std::vector<unsigned char> &rgb)
{
    return {corner(rgb, false, false), corner(rgb, true, false), corner(rgb, false, true), corner(rgb, true, true)};
}

// Ends a step: takes the screenshot, prints the result line and appends to steps. The picture
// shows the screen at the time of this call, so it must come before the next command changes the
// display.
void record(const std::string &label, const std::string &command, Result r)
{
    Step s;
    s.label = label;
    s.command = command;
    s.result = std::move(r);
    s.rgb = screen();
    char name[64];
    // steps has not grown yet, so the number is its size plus one: the first step writes 01.png.
    // The final table and the contact sheet count the same way.
    snprintf(name, sizeof name, "%02zu.png", steps.size() + 1);
    s.shot = out_dir + "/shots/" + name;
    std::string err;
    if (s.rgb.empty() || write_png_rgb(s.shot, s.rgb.data(), 400, 400, &err) != 0) {
        s.shot = "(none)";
        s.rgb.assign(400 * 400 * 3, 40);
    }
    printf("  %-2zu %-28s %s %s\n", steps.size() + 1, label.c_str(), s.result.ok ? "ok  " : "FAIL",
           s.result.text.c_str());
    fflush(stdout);
    steps.push_back(std::move(s));
}

// A line before a step that takes a while, so that the tour is not silent meanwhile.
void waiting(const std::string &what)
{
    printf("     ... waiting %s\n", what.c_str());
}

// Joins two checks of one step. The result is ok only if both are; a's text stays when b passed,
// b's text replaces it when only b failed, and two failures are joined with "; ".
Result both(Result a, const Result &b)
{
    if (!b.ok) {
        a.text = a.ok ? b.text : a.text + "; " + b.text;
        a.ok = false;
    }
    return a;
}

Result check(bool ok, const std::string &what)
{
    Result r;
    r.ok = ok;
    r.text = ok ? what : "FAILED: " + what;
    return r;
}

bool write_bytes(const std::string &path, const std::vector<unsigned char> &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

void contact_sheet(const std::string &path)
{
    const int cols = 4, cell = 200, label_h = 30, pad = 8;
    // Rounds up so that a part-filled last row gets its space: 17 steps give (17 + 3) / 4 = 5
    // rows. The sheet is then 4 * 208 + 8 = 840 wide and 5 * 238 + 8 + 40 = 1238 high, the 40
    // being the title strip.
    int rows = static_cast<int>((steps.size() + cols - 1) / cols);
    int w = cols * (cell + pad) + pad, h = rows * (cell + label_h + pad) + pad + 40;
    std::vector<unsigned char> sheet(size_t(w) * h * 3, 24);
    draw_label(sheet.data(), w, h, pad, 12, "LCD SIMULATOR DEMO TOUR", 3, 230, 230, 230);
    for (size_t k = 0; k < steps.size(); k++) {
        int cx = pad + static_cast<int>(k % cols) * (cell + pad);
        int cy = 40 + pad + static_cast<int>(k / cols) * (cell + label_h + pad);
        std::vector<unsigned char> thumb = scale_rgb(steps[k].rgb, 400, 400, cell, cell);
        // Copies the thumbnail row by row, because a row of the sheet is wider than a row of the
        // thumbnail.
        for (int y = 0; y < cell; y++)
            memcpy(&sheet[(size_t(cy + y) * w + cx) * 3], &thumb[size_t(y) * cell * 3], size_t(cell) * 3);
        std::string label = std::to_string(k + 1) + " " + steps[k].label;
        // The limit includes the step number: "11 logo + reboot" is exactly 16 characters, and
        // anything longer is cut.
        if (label.size() > 16)
            label.resize(16);
        // Green and blue share this value, so a passed step has a light grey label and a failed
        // one a red label.
        unsigned char g = steps[k].result.ok ? 230 : 60;
        draw_label(sheet.data(), w, h, cx, cy + cell + 8, label, 2, 230, g, g);
    }
    std::string err;
    if (write_png_rgb(path, sheet.data(), w, h, &err) != 0)
        fprintf(stderr, "demo_tour: %s\n", err.c_str());
}

std::vector<unsigned char> jpeg_of(const std::vector<unsigned char> &rgb)
{
    std::vector<unsigned char> jpeg;
    std::string err;
    encode_fitting_jpeg(rgb, 101888, &jpeg, &err);
    return jpeg;
}

// The new boot logo: our own animation frame with a caption.
std::vector<unsigned char> new_logo_rgb()
{
    std::vector<unsigned char> rgb = pattern_frame_rgb(20);
    // Blacks out a box of 320 x 80 pixels in the middle of the frame, so the white caption stands
    // out from the pattern.
    for (int y = 160; y < 240; y++)
        for (int x = 40; x < 360; x++)
            memset(&rgb[(size_t(y) * 400 + x) * 3], 0, 3);
    draw_label(rgb.data(), 400, 400, 62, 180, "NEW LOGO", 6, 255, 255, 255);
    return rgb;
}

double screen_difference(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b)
{
    // Pictures of different or zero size count as entirely different, so a missing framebuffer
    // cannot pass a test such as diff < 4.
    if (a.size() != b.size() || a.empty())
        return 1e9;
    // Mean absolute difference per colour byte, from 0 for equal pictures to 255. Callers allow a
    // little under 4 rather than asking for equality.
    double sum = 0;
    for (size_t i = 0; i < a.size(); i++)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum / a.size();
}

}  // namespace

int main(int argc, char **argv)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink does not end the string itself. The size passed to it leaves one byte free for this
    // zero.
    self[n > 0 ? n : 0] = '\0';
    bin_dir = std::string(self).substr(0, std::string(self).rfind('/'));
    out_dir = "out/demo";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--out" && i + 1 < argc)
            out_dir = argv[++i];
        else if (a == "--bin" && i + 1 < argc)
            bin_dir = argv[++i];
        else if (a == "--mainapp" && i + 1 < argc)
            mainapp_cmd = argv[++i];
        else {
            fprintf(stderr, "usage: demo_tour [--out DIR] [--bin DIR] [--mainapp COMMAND]\n");
            return 2;
        }
    }
    // Line buffering keeps the progress lines appearing as they happen when the output goes to a
    // pipe or a file. waiting depends on it, as it does not flush.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string out;
    // Deletes everything in the --out directory before making it afresh. Logs left from an earlier
    // run would otherwise satisfy the waits below before the new device has started.
    run("rm -rf " + quote(out_dir) + " && mkdir -p " + quote(out_dir + "/shots") + " " + quote(out_dir + "/pictures"),
        &out);
    char abs[PATH_MAX];
    // realpath needs an existing path, so this also shows whether the directory was made. The
    // absolute form is what lcdsim and the lcdctl commands are given.
    if (realpath(out_dir.c_str(), abs) == nullptr) {
        fprintf(stderr, "demo_tour: cannot make %s\n", out_dir.c_str());
        return 1;
    }
    out_dir = abs;
    root = out_dir + "/root";
    // lcdctl keeps settings and looks for its service under these: the tour's own, in its folder.
    mkdir((out_dir + "/run").c_str(), 0700);
    // Set before the fork and the first lcdctl call, so the simulator and the commands started
    // through run inherit both variables and leave the user's own settings alone.
    setenv("XDG_STATE_HOME", (out_dir + "/state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (out_dir + "/run").c_str(), 1);

    pid_t sim = fork();
    if (sim == 0) {
        FILE *log = freopen((out_dir + "/lcdsim.log").c_str(), "w", stdout);
        (void)log;
        // Standard error joins standard output in lcdsim.log, including anything printed while the
        // program starts.
        dup2(1, 2);
        if (mainapp_cmd.empty())
            execl((bin_dir + "/lcdsim").c_str(), "lcdsim", "--root", out_dir.c_str(), static_cast<char *>(nullptr));
        else
            execl((bin_dir + "/lcdsim").c_str(), "lcdsim", "--root", out_dir.c_str(), "--mainapp", mainapp_cmd.c_str(),
                  static_cast<char *>(nullptr));
        // Reached only if execl failed. _exit ends the child without flushing stdio or running
        // exit handlers that belong to the parent's copy of the process.
        _exit(127);
    }
    // Waits up to 20 s for the line that marks the device as started. A timeout does not stop the
    // tour; it makes the boot logo step fail through up.
    bool up = wait_for([] { return slurp(out_dir + "/mainapp.log").find("init_tty done!") != std::string::npos; }, 20);
    printf("demo: simulated device in %s (log %s)\n", root.c_str(), (out_dir + "/mainapp.log").c_str());
    printf("demo: host port %s\n\n", slurp(out_dir + "/lcdsim.log").empty() ? "?" : (out_dir + "/host-port").c_str());
    printf("  #  step                         result\n");

    std::vector<unsigned char> card(400 * 400 * 3);
    test_card_pixels(card.data());
    std::string card_path = out_dir + "/pictures/card.jpg";
    write_bytes(card_path, jpeg_of(card));
    std::vector<unsigned char> logo = new_logo_rgb();
    std::string logo_path = out_dir + "/pictures/new-logo.jpg";
    write_bytes(logo_path, jpeg_of(logo));

    // 1: the boot logo, the test card drawn upright.
    wait_for([] { return backlight() == "60"; }, 3);
    record("boot logo", "(start-up)", check(up && corners(screen()) == "rgbw", "test card upright, corners " + corners(screen())));
    record("version", "lcdctl version", expect(lcdctl("version"), "version: tavo_2024091003_01"));
    record("fan state", "lcdctl fan", expect(lcdctl("fan"), "fan: group 0 position 0"));

    // The test card in the four rotations: its red top-left square travels clockwise.
    const struct {
        int degrees;
        const char *want;
    } turns[] = {{0, "rgbw"}, {90, "brwg"}, {180, "wbgr"}, {270, "gwrb"}};
    // The letters run top left, top right, bottom left, bottom right. Upright is rgbw; a quarter
    // turn clockwise brings the bottom left blue to the top left, red to the top right, white to
    // the bottom left and green to the bottom right: brwg.
    for (const auto &t : turns) {
        std::string deg = std::to_string(t.degrees);
        Result r = expect(lcdctl("rotate " + deg), "rotate: pictures from the next one on turned " + deg + " degrees");
        // A rotation applies from the next picture on, so the card has to be sent again after each
        // change before the corners are read.
        r = both(r, expect(lcdctl("show " + quote(card_path)), "show: shown"));
        std::string c = corners(screen());
        r = both(r, check(c == t.want, "corners " + c + " (want " + t.want + ")"));
        r.text = r.ok ? "shown turned " + deg + " degrees, corners " + c : r.text;
        record("rotate " + deg, "lcdctl rotate " + deg + "; lcdctl show card.jpg", r);
    }
    // Puts the rotation back to upright, so that the turn of 270 degrees does not carry over to
    // pictures sent in later steps.
    expect(lcdctl("rotate 0"), "rotate: pictures from the next one on turned 0 degrees");

    double last_level = 1e9;
    // The levels must go down, because each step has to be darker than the one before. last_level
    // starts at 1e9 so that the first step passes this test.
    for (int level : {100, 30, 0}) {
        std::string l = std::to_string(level);
        Result r = expect(lcdctl("brightness " + l), "brightness: backlight set to " + l);
        double m = mean_level(screen());
        // At level 0 darker is not enough: the mean must be exactly 0, which also rules out the -1
        // of an empty picture.
        bool dimmer = m < last_level && (level != 0 || m == 0);
        r = both(r, check(backlight() == l && dimmer, "backlight " + backlight() + ", mean level " + std::to_string(int(m))));
        last_level = m;
        record("backlight " + l, "lcdctl brightness " + l, r);
    }

    // A new boot logo, and a reboot that shows it.
    {
        Result r = expect(lcdctl("upload " + quote(logo_path) + " /usr/data/boot.jpg"), "upload: sent");
        waiting("up to 20 s while the device reboots");
        r = both(r, expect(lcdctl("reboot"), "reboot: "));
        // mainapp.log of the first run already holds the start-up line, so that alone proves
        // nothing. Finding "main start!" in mainapp.prev.log shows that the old log was set aside
        // and that mainapp.log belongs to the new run.
        bool back = wait_for([] { return slurp(out_dir + "/mainapp.prev.log").find("main start!") != std::string::npos &&
                                         slurp(out_dir + "/mainapp.log").find("init_tty done!") != std::string::npos; },
                             20);
        back = back && wait_for([] { return slurp(out_dir + "/mainapp.log").find("init_fan_tty done!") != std::string::npos; }, 5);
        // The previous step left the backlight at 0, so reading 60 here means the restarted device
        // has set its own level again.
        wait_for([] { return backlight() == "60"; }, 4);
        // Compares the framebuffer rather than the screen, because the backlight would darken the
        // picture and add to the difference.
        std::vector<unsigned char> shown = drawn();
        std::vector<unsigned char> want;
        std::string err;
        load_picture_rgb(logo_path, &want, &err);
        // The reference is decoded from the uploaded JPEG, not taken from the pixels it was made
        // from, so compression losses do not count as a difference.
        double diff = screen_difference(shown, want);
        r = both(r, check(back && diff < 4, "rebooted, new logo on screen (mean difference " + std::to_string(diff).substr(0, 4) + ")"));
        if (r.ok)
            r.text = "rebooted; the uploaded logo is on screen";
        record("logo + reboot", "lcdctl upload new-logo.jpg /usr/data/boot.jpg; lcdctl reboot", r);
    }

    {
        Result r = expect(lcdsim("fan 0x3A"), "fan: sent 0x3A");
        // The fan byte travels to the device separately from lcdctl's question; the pause lets it
        // arrive before the state is asked for.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The high four bits of the byte are the group and the low four the position: 0x3A gives 3
        // and 10, and 0xF2 in the next step gives 15 and 2.
        r = both(r, expect(lcdctl("fan"), "fan: group 3 position 10"));
        if (r.ok)
            r.text = "fan: group 3 position 10";
        record("fan 0x3A", "lcdsim fan 0x3A; lcdctl fan", r);
    }
    {
        Result r = expect(lcdsim("fan 0xF2"), "fan: sent 0xF2");
        std::vector<unsigned char> test_picture;
        std::string err;
        load_picture_rgb(root + "/media/test.jpg", &test_picture, &err);
        // This fan position also makes the device show media/test.jpg, which takes a moment, so
        // the framebuffer is compared repeatedly for up to 5 s.
        bool shown = wait_for([&] { return screen_difference(drawn(), test_picture) < 4; }, 5);
        r = both(r, expect(lcdctl("fan"), "fan: group 15 position 2"));
        r = both(r, check(shown, "test picture on screen"));
        if (r.ok)
            r.text = "group 15 position 2, test picture shown";
        record("fan 0xF2", "lcdsim fan 0xF2; lcdctl fan", r);
    }
    waiting("3 s while pictures stream");
    record("stream", "lcdctl stream --pattern --seconds 3", expect(lcdctl("stream --pattern --seconds 3"), "pictures/s"));
    {
        // The system page: this PC's CPU, memory, disk and network, drawn from the built-in theme.
        waiting("2 s while the system page runs");
        Result r = expect(lcdctl("pages system --seconds 2"), "pages of system");
        std::vector<unsigned char> page = drawn();
        auto near = [&](int x, int y, int R, int G, int B) {
            const unsigned char *p = page.size() == 400 * 400 * 3 ? &page[(size_t(y) * 400 + x) * 3] : nullptr;
            // Adds up the distance over the three channels and allows less than 24. A page of the
            // wrong size gives false.
            return p && std::abs(p[0] - R) + std::abs(p[1] - G) + std::abs(p[2] - B) < 24;
        };
        // The theme's background in a margin that no widget covers, the CPU ring's track beside it.
        r = both(r, check(near(4, 200, 0x10, 0x14, 0x18) && !near(18, 102, 0x10, 0x14, 0x18), "system page on screen"));
        record("system page", "lcdctl pages system --seconds 2", r);
    }
    {
        Result r = expect(lcdsim("usb not attached"), "usb: not attached");
        waiting("about 10 s: the device darkens the screen once USB has been gone that long");
        auto t0 = Clock::now();
        bool dark = wait_for([] { return backlight() == "0"; }, 16);
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        // The delay is part of the test: a screen that goes dark in 7 s or less fails, as does one
        // still lit after 16 s. A backlight that was already 0 would end the wait at once and fail
        // too.
        r = both(r, check(dark && secs > 7 && mean_level(screen()) == 0, "dark after " + std::to_string(secs).substr(0, 4) + " s"));
        if (r.ok)
            r.text = "screen dark after " + std::to_string(secs).substr(0, 4) + " s";
        record("usb unplugged", "lcdsim usb not attached", r);
    }
    {
        Result r = expect(lcdsim("usb configured"), "usb: configured");
        auto t0 = Clock::now();
        bool lit = wait_for([] { return backlight() == "60"; }, 3);
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        // The backlight value alone is not enough; a mean above 0 shows that there is a picture to
        // light, and an empty screen, with its mean of -1, fails.
        r = both(r, check(lit && mean_level(screen()) > 0, "lit again after " + std::to_string(secs).substr(0, 4) + " s"));
        record("usb reconnect", "lcdsim usb configured", r);
    }

    kill(sim, SIGINT);
    int st = 0;
    // Reaps the simulator and makes sure it has ended before its logs are read below. If execl
    // failed, this collects the child that exited with 127.
    waitpid(sim, &st, 0);

    std::string sheet = out_dir + "/contact-sheet.png";
    contact_sheet(sheet);
    int failed = 0;
    printf("\n  #  %-16s %-14s %s\n", "step", "screenshot", "command");
    for (size_t k = 0; k < steps.size(); k++) {
        // Shortens the path to the part from "shots/" on, such as shots/01.png. "(none)" has no
        // such part and is printed whole.
        std::string shot = steps[k].shot.substr(steps[k].shot.rfind("/shots/") == std::string::npos
                                                    ? 0
                                                    : steps[k].shot.rfind("/shots/") + 1);
        printf("  %-2zu %-16s %-14s %s\n", k + 1, steps[k].label.c_str(), shot.c_str(), steps[k].command.c_str());
        failed += steps[k].result.ok ? 0 : 1;
    }
    printf("\ndemo: %zu steps, %d failed; screenshots in %s/shots, contact sheet %s\n", steps.size(), failed,
           out_dir.c_str(), sheet.c_str());
    printf("demo: device log:\n");
    // The log from before the reboot goes first, so the lines come out in the order they were
    // written.
    std::stringstream log(slurp(out_dir + "/mainapp.prev.log") + slurp(out_dir + "/mainapp.log"));
    for (std::string l; std::getline(log, l);)
        printf("  | %s\n", l.c_str());
    printf("demo: to watch the screen live, run %s/lcdsim --root %s --http 8080 and open the address it prints\n",
           bin_dir.c_str(), out_dir.c_str());
    // Exit status 0 means that every recorded step passed and 1 that at least one failed. 1 is
    // also used when the output directory cannot be made, and 2 for wrong arguments.
    return failed == 0 ? 0 : 1;
}
