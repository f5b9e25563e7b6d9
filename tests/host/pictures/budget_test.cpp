// The budget of pictures/budget.h held for every decoder lcdctl uses: each door (a file that
// claims more work than it is) and its obvious neighbours, prepared in a process of its own
// under a memory limit, as show, a stream's look-ahead on every core and a theme's images take
// them. A row is refused with a reason that names what was wrong, or shown, and the process
// stays under lcdctl's peak. CPU time shows in the closing figures, not here: the limit on it
// only ends a run that would take minutes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "picture_bombs.h"
#include "sanitized.h"
#include "scratch_dir.h"
#include "pages/pages.h"
#include "pictures/ahead.h"
#include "pictures/budget.h"
#include "pictures/picture.h"

namespace {

// --- The child: one run of a row in a fresh process, started as this test binary with the row
// in its environment, so that no thread of the parent's libraries is forked.

std::vector<std::string> files_of(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string run_child(const std::string &mode, const std::string &dir)
{
    std::ostringstream out;
    std::vector<std::string> names = files_of(dir);
    auto verdict = [&](const std::string &name, bool ok, const std::string &err) {
        return name + (ok ? " shown" : " refused " + err) + "\n";
    };
    if (mode == "stream") {
        const unsigned workers = ahead_workers();
        AheadQueue<std::string> q(
            names.size(),
            [&](size_t i) {
                std::vector<ScreenPicture> frames;
                std::string err;
                bool ok = prepare_frames(dir + "/" + names[i], PictureOptions(), &frames, &err);
                return verdict(names[i], ok, err);
            },
            workers, 2 * workers);
        std::string line;
        while (q.next(&line))
            out << line;
    } else {
        for (const std::string &name : names) {
            std::string err;
            bool ok = false;
            if (mode == "show") {
                ScreenPicture p;
                ok = prepare_picture(dir + "/" + name, PictureOptions(), &p, &err);
            } else if (mode == "frames") {
                std::vector<ScreenPicture> frames;
                ok = prepare_frames(dir + "/" + name, PictureOptions(), &frames, &err);
            } else {
                Theme t;
                t.name = "budget";
                t.base_dir = dir;
                t.background_image = name;
                PageRenderer r;
                ok = r.open(t, &err);
            }
            out << verdict(name, ok, err);
        }
    }
    return out.str();
}

[[maybe_unused]] const int child_ran = [] {
    const char *mode = getenv("LCD_BUDGET_MODE"), *dir = getenv("LCD_BUDGET_DIR"), *to = getenv("LCD_BUDGET_OUT");
    if (mode == nullptr || dir == nullptr || to == nullptr)
        return 0;
    std::string result = run_child(mode, dir);
    std::ofstream(to) << result;
    _exit(0);
}();

// --- The parent.

struct ChildRun {
    bool exited = false;   // on its own, status 0
    std::string how;       // else what ended it
    long max_rss_kb = 0;
    std::string lines;
};

// Runs mode over the files of dir in a child under a data limit (not under a sanitizer, whose
// shadow memory counts as data) and a CPU limit of minutes.
ChildRun run_limited(const std::string &mode, const std::string &dir)
{
    ChildRun r;
    const std::string out = dir + ".out";
    pid_t pid = fork();
    if (pid == 0) {
#ifndef LCD_SANITIZED
        struct rlimit data = {budget::kPeakBytes + (size_t(256) << 20), budget::kPeakBytes + (size_t(256) << 20)};
        setrlimit(RLIMIT_DATA, &data);
#endif
        struct rlimit cpu = {120, 120};
        setrlimit(RLIMIT_CPU, &cpu);
        setenv("LCD_BUDGET_MODE", mode.c_str(), 1);
        setenv("LCD_BUDGET_DIR", dir.c_str(), 1);
        setenv("LCD_BUDGET_OUT", out.c_str(), 1);
        // A sanitizer's own quarantine would be counted as the pictures' memory.
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(), 1);
        execl("/proc/self/exe", "budget_child", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage ru = {};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) {
        r.how = "not started";
        return r;
    }
    r.max_rss_kb = ru.ru_maxrss;
    r.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                : "exit status " + std::to_string(WEXITSTATUS(status));
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    r.lines = s.str();
    return r;
}

struct File {
    std::string name;  // "ok-..." must be shown, "no-..." refused with the row's reason
    std::function<std::string()> make;
};

struct Row {
    const char *door;
    const char *mode;  // show, frames (all of an animation), stream (on every core), theme
    std::vector<File> files;
    const char *reason;  // in every refusal
};

std::vector<File> copies(const std::string &prefix, int n, const std::function<std::string()> &make)
{
    auto bytes = std::make_shared<std::string>();
    std::vector<File> files;
    for (int i = 0; i < n; i++)
        files.push_back({prefix + std::to_string(10 + i), [bytes, make] {
                             if (bytes->empty())
                                 *bytes = make();
                             return *bytes;
                         }});
    return files;
}

std::vector<File> plus(std::vector<File> a, const std::vector<File> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using namespace bombs;

std::string text_chunks(int n)
{
    std::string c;
    for (int i = 0; i < n; i++)
        c += png_chunk("tEXt", "Comment" + std::string(1, '\0') + "hello");
    return c;
}

const std::vector<Row> kRows = {
    // PNG: a chunk beside the picture that claims 1 GiB in a 57-byte file, one of each kind.
    {"huge tEXt", "show", {{"no-tEXt.png", [] { return png_huge_chunk("tEXt"); }}}, "its tEXt chunk claims 1073741823 bytes"},
    {"huge zTXt", "show", {{"no-zTXt.png", [] { return png_huge_chunk("zTXt"); }}}, "its zTXt chunk claims 1073741823 bytes"},
    {"huge iTXt", "show", {{"no-iTXt.png", [] { return png_huge_chunk("iTXt"); }}}, "its iTXt chunk claims 1073741823 bytes"},
    {"huge sPLT", "show", {{"no-sPLT.png", [] { return png_huge_chunk("sPLT"); }}}, "its sPLT chunk claims 1073741823 bytes"},
    {"huge pCAL", "show", {{"no-pCAL.png", [] { return png_huge_chunk("pCAL"); }}}, "its pCAL chunk claims 1073741823 bytes"},
    {"huge sCAL", "show", {{"no-sCAL.png", [] { return png_huge_chunk("sCAL"); }}}, "its sCAL chunk claims 1073741823 bytes"},
    {"huge IDAT", "show", {{"no-IDAT.png", [] { return png_huge_chunk("IDAT"); }}}, "its IDAT chunk claims 1073741823 bytes"},
    // Its neighbours: chunks that are there, a zTXt that inflates 64 MiB from 64 KB, a thousand
    // and one small ones; a 1080p PNG with a comment is shown.
    {"zTXt inflating to 64 MiB", "show", {{"no-ztxt.png", [] { return png_file(16, 16, png_ztxt_inflating_to(64 << 20)); }}},
     "hold more than 16 MiB"},
    {"1001 text chunks", "show", {{"no-many.png", [] { return png_file(16, 16, text_chunks(1001)); }}}, "more than 1000 chunks"},
    {"a private chunk of 20 MiB, skipped by libpng", "show",
     {{"ok-private.png", [] { return png_file(16, 16, png_chunk("prVt", std::string(20 << 20, 'x'))); }}}, ""},
    {"1080p PNG with text", "show",
     {{"ok-1080p.png", [] { return png_file(1920, 1080, text_chunks(10) + png_ztxt_inflating_to(4096)); }}}, ""},
    // A text file that starts with the first half of a TIFF's signature.
    {"MM text", "show", {{"no-mm.txt", [] { return std::string("MM is not a picture\n"); }}}, ": not a picture lcdctl reads"},
    // The look-ahead on every core: 16 bombs and a good PNG, as stream DIR --frames 1 took them.
    {"stream of 16 PNG bombs", "stream",
     plus(copies("no-bomb", 16, [] { return png_huge_chunk("tEXt"); }), {{"ok-good.png", [] { return png_file(1920, 1080); }}}),
     "its tEXt chunk claims 1073741823 bytes"},
    // Progressive JPEGs keep every coefficient: 16384 x 16384 behind a few hundred bytes.
    {"progressive grey 16384x16384", "show", {{"no-grey.jpg", [] { return jpeg_claiming(16384, 16384, 1); }}}, "progressive JPEG picture of 16384x16384 that needs about"},
    {"progressive RGB 16384x16384", "show", {{"no-rgb.jpg", [] { return jpeg_claiming(16384, 16384, 3); }}}, "progressive JPEG picture of 16384x16384 that needs about"},
    {"progressive CMYK 16384x16384", "show", {{"no-cmyk.jpg", [] { return jpeg_claiming(16384, 16384, 4); }}}, "in CMYK that needs about"},
    {"stream of 6 CMYK", "stream", copies("no-cmyk", 6, [] { return jpeg_claiming(16384, 16384, 4); }), "in CMYK that needs about"},
    // ... a baseline one of that size is shown, and so are progressive photos, 8 of them at once
    // on every core (each waiting for its share).
    {"baseline 16384x16384", "show", {{"ok-base.jpg", [] { return jpeg_file(16384, 16384, 1, false); }}}, ""},
    {"8 progressive 12 MP photos", "stream", copies("ok-photo", 8, [] { return jpeg_file(4000, 3000, 3, true); }), ""},
    // Scans: each a pass over all the coefficients.
    {"arithmetic 4096x4096, 10000 scans", "show",
     {{"no-arith.jpg", [] { return with_scans_repeated(jpeg_file(4096, 4096, 1, true, true), 10000); }}}, "more than 64 scans"},
    {"arithmetic 16384x16384, 1000 scans", "show",
     {{"no-arith-big.jpg", [] { return with_scans_repeated(jpeg_file(16384, 16384, 1, true, true), 1000); }}},
     "more than 64 scans"},
    {"arithmetic 4096x4096, every bit a scan (704)", "show",
     {{"no-every-bit.jpg", [] { return jpeg_every_bit_scans(4096, 4096, true); }}}, "more than 64 scans"},
    {"progressive, 65 scans", "show", {{"no-65.jpg", [] { return with_scans_repeated(jpeg_file(512, 512, 1, true), 59); }}},
     "more than 64 scans"},
    {"arithmetic, its own scans", "show", {{"ok-arith.jpg", [] { return jpeg_file(1024, 1024, 3, true, true); }}}, ""},
    // Theme images: the same limits before cairo or libjpeg decodes them.
    {"theme JPEG of 100000 scans", "theme",
     {{"no-scans.jpg", [] { return with_scans_repeated(jpeg_file(1024, 1024, 1, true), 100000); }}}, "more than 64 scans"},
    {"theme PNG bomb", "theme", {{"no-bomb.png", [] { return png_huge_chunk("zTXt"); }}}, "its zTXt chunk claims 1073741823 bytes"},
    {"theme progressive JPEG", "theme", {{"ok-theme.jpg", [] { return jpeg_file(1024, 1024, 3, true); }}}, ""},
    // GIF and WebP: frames x canvas from their headers.
    {"GIF 4096x4096 and 999 one-pixel frames", "frames",
     {{"no-anim.gif", [] { return gif_animation(4096, 4096, 1000); }}}, "animation of 1000 frames over a 4096x4096 canvas"},
    {"its first frame only", "show", {{"ok-first.gif", [] { return gif_animation(4096, 4096, 1000); }}}, ""},
    {"GIF 400x400, 100 frames", "frames", {{"ok-small.gif", [] { return gif_animation(400, 400, 100); }}}, ""},
    {"WebP 8192x4096, 1000 frames", "frames",
     {{"no-anim.webp", [] { return webp_animation(8192, 4096, 1000); }}}, "animation of 1000 frames over a 8192x4096 canvas"},
    {"WebP 400x400, 100 frames", "frames", {{"ok-small.webp", [] { return webp_animation(400, 400, 100); }}}, ""},
};

TEST(PictureBudget, EveryDoorIsRefusedWithItsReasonOrShownWithinTheMemoryLimit)
{
    ScratchDir scratch;
    ASSERT_TRUE(scratch.ok());
    // Under a sanitizer the process carries its shadow and its own bookkeeping beside the
    // pictures' memory.
#ifdef LCD_SANITIZED
    const long limit_kb = long(budget::kPeakBytes * 2 / 1024);
#else
    const long limit_kb = long(budget::kPeakBytes / 1024);
#endif
    int n = 0;
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.door);
        const std::string dir = scratch.path() + "/row" + std::to_string(n++);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        for (const File &f : row.files) {
            std::string bytes = f.make();
            ASSERT_FALSE(bytes.empty()) << f.name;
            std::ofstream(dir + "/" + f.name, std::ios::binary) << bytes;
        }
        ChildRun r = run_limited(row.mode, dir);
        EXPECT_TRUE(r.exited) << r.how;
        EXPECT_LT(r.max_rss_kb, limit_kb);
        std::istringstream lines(r.lines);
        std::string line;
        size_t seen = 0;
        while (std::getline(lines, line)) {
            seen++;
            const bool want_shown = line.rfind("ok-", 0) == 0;
            const size_t sp = line.find(' ');
            const std::string verdict = line.substr(sp + 1);
            if (want_shown) {
                EXPECT_EQ(verdict, "shown") << line;
            } else {
                EXPECT_EQ(verdict.rfind("refused ", 0), 0u) << line;
                EXPECT_NE(verdict.find(row.reason), std::string::npos) << line;
                EXPECT_EQ(verdict.find("()"), std::string::npos) << line;
            }
        }
        EXPECT_EQ(seen, row.files.size()) << r.lines;
    }
}

// The format by its first bytes: each signature compared with its length, NUL bytes and all.
TEST(PictureBudget, FormatsAreKnownByTheirWholeMagicNumbers)
{
    using namespace std::string_literals;
    const struct {
        std::string bytes;
        const char *format;  // nullptr: none
    } cases[] = {
        {"\xff\xd8\xff\xe0"s, "JPEG"},
        {"\xff\xd8"s, nullptr},
        {"\x89PNG\r\n\x1a\n...."s, "PNG"},
        {"\x89PNG\r\n"s, nullptr},
        {"GIF87a...."s, "GIF"},
        {"GIF89a...."s, "GIF"},
        {"GIF90a...."s, nullptr},
        {"BM" + std::string(24, '\0'), "BMP"},
        {"BM is short"s, nullptr},
        {"RIFF\x10\0\0\0WEBPVP8 "s, "WebP"},
        {"RIFF\x10\0\0\0WAVEfmt "s, nullptr},
        {"II*\0\x08\0\0\0"s, "TIFF"},
        {"MM\0*\0\0\0\x08"s, "TIFF"},
        {"MM\0+\0\x08\0\0"s, "TIFF"},
        {"MM is not a picture\n"s, nullptr},
        {"MM\0"s, nullptr},
        {"II* is text"s, nullptr},
        {"%PDF-1.7"s, "PDF"},
        {"\0\0\0\x18" "ftypheic"s, "HEIF or MP4"},
        {"abcdftypheic"s, nullptr},
        {"\0\0\x01\x18" "ftypheic"s, nullptr},
        {""s, nullptr},
    };
    for (const auto &c : cases) {
        bool readable = true;
        const char *got = sniff_format(c.bytes, &readable);
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        if (c.format == nullptr) {
            EXPECT_EQ(got, nullptr) << got;
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.format);
            const bool lcdctl_reads = std::string(c.format) != "TIFF" && std::string(c.format) != "PDF" &&
                                      std::string(c.format) != "HEIF or MP4";
            EXPECT_EQ(readable, lcdctl_reads);
        }
    }
}

}  // namespace
