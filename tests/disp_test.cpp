// The display pipeline against the stand-ins, in a fresh device root under the working folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

#include "disp.h"
#include "jpegd.h"
#include "jpeg_util.h"
#include "progressive_jpeg.h"
#include "rotation_reference.h"
#include "scratch_dir.h"
#include "standin/standin.h"

namespace {

// What the display writes on stdout and stderr while it is alive.
class CapturedLogs {
public:
    CapturedLogs() { start(); }
    ~CapturedLogs() { stop(); }

    void start()
    {
        fflush(stdout);
        fflush(stderr);
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        int out = open("captured.out", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = open("captured.err", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
    }
    void stop()
    {
        if (saved_out_ < 0)
            return;
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
        saved_out_ = saved_err_ = -1;
        out_ = ScratchDir::get("captured.out");
        err_ = ScratchDir::get("captured.err");
    }
    // Stops capturing (if still running) and returns what was captured.
    const std::string &out() { stop(); return out_; }
    const std::string &err() { stop(); return err_; }

private:
    int saved_out_ = -1;
    int saved_err_ = -1;
    std::string out_, err_;
};

int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

struct Rgb {
    int r, g, b;
};

// Quadrant colours: top left, top right, bottom left, bottom right.
const Rgb QUADRANT[4] = {{220, 30, 30}, {30, 200, 40}, {40, 40, 220}, {230, 230, 230}};
const Rgb OTHER_QUADRANT[4] = {{250, 200, 0}, {0, 160, 160}, {120, 0, 140}, {10, 10, 10}};

// A picture of four flat quadrants, w x h pixels.
std::vector<unsigned char> quadrant_jpeg(const Rgb (&colours)[4], int w = 400, int h = 400)
{
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const Rgb &c = colours[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
            unsigned char *p = &rgb[(size_t(y) * w + x) * 3];
            p[0] = static_cast<unsigned char>(c.r);
            p[1] = static_cast<unsigned char>(c.g);
            p[2] = static_cast<unsigned char>(c.b);
        }
    return jpeg_of_rgb(rgb, w, h, 95);
}

// A busy picture that compresses poorly: a few tens of kilobytes.
std::vector<unsigned char> busy_jpeg()
{
    std::vector<unsigned char> rgb(400 * 400 * 3);
    unsigned seed = 12345;
    for (size_t k = 0; k < rgb.size(); k++) {
        seed = seed * 1103515245u + 12345u;
        rgb[k] = static_cast<unsigned char>((k / 3 % 400) / 2 + (seed >> 24) / 4);
    }
    return jpeg_of_rgb(rgb, 400, 400, 80);
}

// Which of the four colours screen point (i, j) shows (with full alpha), -1 for none.
int shown_quadrant(const std::string &fb, int i, int j, const Rgb (&colours)[4])
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(fb.data()) + i * 1600 + 4 * j;
    if (p[3] != 255)
        return -1;
    for (int q = 0; q < 4; q++)
        if (abs(p[2] - colours[q].r) <= 8 && abs(p[1] - colours[q].g) <= 8 &&
            abs(p[0] - colours[q].b) <= 8)
            return q;
    return -1;
}

// Whether the screen shows the quadrant picture turned by code.
::testing::AssertionResult shows_quadrants(int code, const Rgb (&colours)[4])
{
    std::string fb = ScratchDir::get("dev/fb0");
    if (fb.size() != size_t(FRAME_BYTES))
        return ::testing::AssertionFailure() << "dev/fb0 holds " << fb.size() << " bytes";
    for (int i : {100, 300})
        for (int j : {100, 300}) {
            // The source point behind screen point (i, j), as the rotation defines it.
            int si, sj;
            rotation_reference::source_of(code, i, j, &si, &sj);
            int want = (si >= 200 ? 2 : 0) + (sj >= 200 ? 1 : 0);
            int got = shown_quadrant(fb, i, j, colours);
            if (got != want)
                return ::testing::AssertionFailure()
                       << "screen (" << i << ", " << j << ") shows quadrant " << got << ", not " << want;
        }
    return ::testing::AssertionSuccess();
}

class DispTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        mkdir("dev", 0755);
        mkdir("usr", 0755);
        mkdir("usr/data", 0755);
        mkdir("media", 0755);
    }
    void TearDown() override
    {
        de_init();
        set_rotation(0);
    }

    static std::string as_string(const std::vector<unsigned char> &v) { return std::string(v.begin(), v.end()); }

    ScratchDir dir_;
};

TEST_F(DispTest, InitOpensTheFramebufferAndTheDecoder)
{
    bright = 7;
    CapturedLogs logs;
    ASSERT_EQ(init_disp(), 0);
    EXPECT_EQ(logs.out(), "open_fb 400 400 \nset  frameTime: 16 ms \n");
    EXPECT_EQ(logs.err(), "");
    EXPECT_EQ(bright.load(), 60);
    EXPECT_EQ(ScratchDir::get("dev/fb0").size(), size_t(FRAME_BYTES));
    EXPECT_EQ(fb_standin_open_count(), 1);
    EXPECT_EQ(jpegd_standin_open_count(), 1);
    de_init();
    EXPECT_EQ(fb_standin_open_count(), 0);
    EXPECT_EQ(jpegd_standin_open_count(), 0);
}

TEST_F(DispTest, InitFailsWhenTheFramebufferCannotBeOpened)
{
    rmdir("dev");
    CapturedLogs logs;
    EXPECT_EQ(init_disp(), -1);
    EXPECT_EQ(logs.err(), "can`t open /dev/fb0.\n");
    EXPECT_EQ(fb_standin_open_count(), 0);
    EXPECT_EQ(jpegd_standin_open_count(), 0);
}

TEST_F(DispTest, FrameRateLogsThePeriodInWholeMilliseconds)
{
    const int cases[][2] = {{60, 16}, {30, 33}, {7, 142}, {1, 1000}, {0, 0}};
    for (const auto &c : cases) {
        CapturedLogs logs;
        set_framerate(c[0]);
        EXPECT_EQ(logs.out(), "set  frameTime: " + std::to_string(c[1]) + " ms \n") << "rate " << c[0];
    }
}

TEST_F(DispTest, ShowsThePictureTurnedByTheRotationCode)
{
    ASSERT_EQ(init_disp(), 0);
    std::vector<unsigned char> jpeg = quadrant_jpeg(QUADRANT);
    for (int code : {0, 1, 2, 3, 4, 255}) {
        set_rotation(code);
        ASSERT_EQ(show_jpg_buffer(jpeg.data(), int(jpeg.size())), 0);
        EXPECT_TRUE(shows_quadrants(code, QUADRANT)) << "code " << code;
    }
}

TEST_F(DispTest, StreamOfAnotherSizeIsScaledToTheScreen)
{
    ASSERT_EQ(init_disp(), 0);
    const int sizes[][2] = {{200, 200}, {640, 480}, {1000, 1000}, {96, 300}};
    for (const auto &s : sizes) {
        std::vector<unsigned char> jpeg = quadrant_jpeg(QUADRANT, s[0], s[1]);
        ASSERT_EQ(show_jpg_buffer(jpeg.data(), int(jpeg.size())), 0);
        EXPECT_TRUE(shows_quadrants(0, QUADRANT)) << s[0] << " x " << s[1];
    }
}

// A wide stream's scaled picture is tens of megabytes: between pictures, shown or refused, the
// decoder keeps no more than the picture it lends and a little more.
TEST_F(DispTest, ScaledDecodeGivesItsWorkingMemoryBack)
{
    void *decoder = jpegd_decoder_open();
    ASSERT_NE(decoder, nullptr);
    const size_t steady = size_t(FRAME_BYTES) + (size_t(1) << 20);
    std::vector<unsigned char> wide = quadrant_jpeg(QUADRANT, 8000, 500);   // scaled to 7000 x 438
    std::vector<unsigned char> cut(wide.begin(), wide.begin() + wide.size() / 2);
    std::vector<unsigned char> small = quadrant_jpeg(QUADRANT, 640, 480);   // scaled to 560 x 420
    const struct {
        const char *what;
        const std::vector<unsigned char> &stream;
        int result;
    } cases[] = {{"wide", wide, 0}, {"wide, cut", cut, -1}, {"small", small, 0}, {"wide again", wide, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        jpegd_config config = {};
        config.width = FRAME_WIDTH;
        config.height = FRAME_HEIGHT;
        config.format = JPEGD_FORMAT_BGRA;
        config.length = uint32_t(c.stream.size());
        config.input = reinterpret_cast<uintptr_t>(c.stream.data());
        jpegd_output output = {};
        int rc = jpegd_decoder_get(decoder, &config, &output) == 0 ? 0 : -1;
        EXPECT_EQ(rc, c.result);
        EXPECT_LE(jpegd_standin_retained_bytes(decoder), steady);
        if (rc == 0) {
            EXPECT_EQ(jpegd_decoder_put(decoder, &output), 0);
        }
    }
    jpegd_decoder_close(decoder);
}

// One request of a 400 x 400 picture, as the display makes it: 0 when the picture was lent (and
// given back), -1 when the stream was refused. mid_grey tells whether a lent picture was a
// flat mid-grey.
static int decode_once(void *decoder, const std::vector<unsigned char> &stream, bool *mid_grey = nullptr)
{
    jpegd_config config = {};
    config.width = FRAME_WIDTH;
    config.height = FRAME_HEIGHT;
    config.format = JPEGD_FORMAT_BGRA;
    config.length = uint32_t(stream.size());
    config.input = reinterpret_cast<uintptr_t>(stream.data());
    jpegd_output output = {};
    if (jpegd_decoder_get(decoder, &config, &output) != 0)
        return -1;
    if (mid_grey != nullptr) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(output.picture);
        *mid_grey = true;
        for (size_t k = 0; k < size_t(FRAME_BYTES); k++)
            *mid_grey = *mid_grey && (k % 4 == 3 ? p[k] == 255 : abs(p[k] - 128) <= 2);
    }
    jpegd_decoder_put(decoder, &output);
    return 0;
}

// Progressive streams are read up to a bound on their scans, far above what encoders write:
// a valid stream of more scans is refused, and a stream of thousands of scans of a few bytes
// each is not read to its end. Each scan is a pass over all of the picture's coefficients.
TEST_F(DispTest, ProgressiveStreamOfTooManyScansIsRefusedEarly)
{
    // Every coefficient of a grey picture in a scan of its own, in two steps: 127 scans.
    std::vector<ProgressiveScan> each = {{0, 0, 0, 0, 0}};
    for (int al : {1, 0})
        for (int k = 1; k < 64; k++)
            each.push_back({0, k, k, al == 1 ? 0 : 1, al});
    const std::vector<ProgressiveScan> refined = {{0, 0, 0, 0, 0}, {0, 1, 63, 0, 1}, {0, 1, 63, 1, 0}};
    const struct {
        const char *what;
        std::vector<unsigned char> stream;
        int result;
    } cases[] = {
        {"libjpeg's script, grey", progressive_jpeg(256, 256, 1), 0},
        {"libjpeg's script, colour, another size", progressive_jpeg(640, 480, 3), 0},
        {"each coefficient in its own scans", progressive_jpeg(256, 256, 1, each), -1},
        {"a refinement scan repeated 2000 times", with_last_scan_repeated(progressive_jpeg(512, 512, 1, refined), 2000), -1},
    };
    void *decoder = jpegd_decoder_open();
    ASSERT_NE(decoder, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bool grey = false;
        EXPECT_EQ(decode_once(decoder, c.stream, &grey), c.result);
        if (c.result == 0)
            EXPECT_TRUE(grey);
        else
            EXPECT_LE(jpegd_standin_scans_read(decoder), 100);
    }
    jpegd_decoder_close(decoder);
}

// What one request of stream does in a process of its own: the result and how far the
// process's peak resident memory rose, in kB.
static void decode_in_child(const std::vector<unsigned char> &stream, int *result, long *rise_kb)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(out[0]);
        void *decoder = jpegd_decoder_open();
        struct rusage before = {}, after = {};
        getrusage(RUSAGE_SELF, &before);
        long report[2] = {decoder == nullptr ? -2 : decode_once(decoder, stream), 0};
        getrusage(RUSAGE_SELF, &after);
        report[1] = after.ru_maxrss - before.ru_maxrss;
        ssize_t n = write(out[1], report, sizeof report);
        _exit(n == ssize_t(sizeof report) ? 0 : 1);
    }
    close(out[1]);
    long report[2] = {-3, 0};
    ssize_t n = read(out[0], report, sizeof report);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(n, ssize_t(sizeof report));
    *result = int(report[0]);
    *rise_kb = report[1];
}

// Under ThreadSanitizer every allocation also takes shadow memory, so the process's peak is not
// the decoder's own: the rise is checked in the other builds only.
#if defined(__SANITIZE_THREAD__)
constexpr bool peak_memory_is_the_decoders = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool peak_memory_is_the_decoders = false;
#else
constexpr bool peak_memory_is_the_decoders = true;
#endif
#else
constexpr bool peak_memory_is_the_decoders = true;
#endif

// A progressive stream keeps every coefficient of its picture until its last scan, 2 bytes
// each whatever the scale it is shown at. One that would need tens of megabytes is refused
// before they are taken; one of a few megabytes is shown.
TEST_F(DispTest, ProgressiveStreamNeedingTooMuchMemoryIsRefusedBeforeTakingIt)
{
    const struct {
        const char *what;
        std::vector<unsigned char> stream;
        int result;
        long most_kb;
    } cases[] = {
        {"a header of 4096 x 4096 at 4:4:4 (100 MB)", progressive_header(4096, 4096, 3), -1, 8 << 10},
        {"a whole 2048 x 2048 picture at 4:4:4 (25 MB)", progressive_jpeg(2048, 2048, 3), -1, 8 << 10},
        {"a whole 1200 x 1200 picture at 4:4:4 (8.6 MB)", progressive_jpeg(1200, 1200, 3), 0, 24 << 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int result = 0;
        long rise_kb = 0;
        decode_in_child(c.stream, &result, &rise_kb);
        EXPECT_EQ(result, c.result);
        if (peak_memory_is_the_decoders) {
            EXPECT_LT(rise_kb, c.most_kb);
        }
    }
}

// A refused stream releases everything; the next picture opens the display again and is shown,
// and the host's settings survive the reopening.
TEST_F(DispTest, RefusedStreamReleasesAndTheNextPictureReopens)
{
    std::vector<unsigned char> good = quadrant_jpeg(QUADRANT);
    std::vector<unsigned char> bad_marker = good;
    bad_marker[1] = 0x00;
    struct Case {
        const char *what;
        std::vector<unsigned char> stream;
    };
    const Case cases[] = {
        {"not a JPEG", std::vector<unsigned char>(5000, 'x')},
        {"no start marker", bad_marker},
        {"truncated", std::vector<unsigned char>(good.begin(), good.begin() + good.size() / 2)},
        {"header only", std::vector<unsigned char>(good.begin(), good.begin() + 300)},
        {"empty", {}},
    };
    ASSERT_EQ(init_disp(), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bright = 33;
        set_rotation(2);
        {
            CapturedLogs logs;
            EXPECT_EQ(show_jpg_buffer(c.stream.data(), int(c.stream.size())), -1);
            EXPECT_EQ(logs.err(), "jpeg decoder acquire failed.\n");
            EXPECT_EQ(logs.out(), "");
        }
        EXPECT_EQ(fb_standin_open_count(), 0);
        EXPECT_EQ(jpegd_standin_open_count(), 0);

        CapturedLogs logs;
        ASSERT_EQ(show_jpg_buffer(good.data(), int(good.size())), 0);
        EXPECT_EQ(logs.out(), "open_fb 400 400 \n");
        EXPECT_EQ(logs.err(), "");
        EXPECT_EQ(bright.load(), 33);
        EXPECT_EQ(fb_standin_open_count(), 1);
        EXPECT_EQ(jpegd_standin_open_count(), 1);
        EXPECT_TRUE(shows_quadrants(2, QUADRANT));
    }
}

TEST_F(DispTest, ReopeningThatFailsShowsNothing)
{
    ASSERT_EQ(init_disp(), 0);
    std::vector<unsigned char> good = quadrant_jpeg(QUADRANT);
    std::vector<unsigned char> junk(100, 'x');
    {
        CapturedLogs logs;
        ASSERT_EQ(show_jpg_buffer(junk.data(), int(junk.size())), -1);
    }
    unlink("dev/fb0");
    rmdir("dev");
    CapturedLogs logs;
    EXPECT_EQ(show_jpg_buffer(good.data(), int(good.size())), -1);
    EXPECT_EQ(logs.err(), "can`t open /dev/fb0.\n");
    EXPECT_EQ(fb_standin_open_count(), 0);
    EXPECT_EQ(jpegd_standin_open_count(), 0);
}

// Only the declared length is handed to the decoder. The first 20000 bytes of a longer picture
// are a truncated stream, both when the rest of the picture follows them in the buffer (a
// decoder that read on would find it) and when they end at an unreadable page.
TEST_F(DispTest, DecodesOnlyTheDeclaredLength)
{
    std::vector<unsigned char> jpeg = busy_jpeg();
    ASSERT_GT(jpeg.size(), 30000u);
    ASSERT_EQ(init_disp(), 0);
    {
        CapturedLogs logs;
        EXPECT_EQ(show_jpg_buffer(jpeg.data(), 20000), -1);
        EXPECT_EQ(count_of(logs.err(), "jpeg decoder acquire failed.\n"), 1);
    }

    long page = sysconf(_SC_PAGESIZE);
    size_t span = (20000 + size_t(page) - 1) / size_t(page) * size_t(page);
    void *map = mmap(nullptr, span + size_t(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    unsigned char *base = static_cast<unsigned char *>(map);
    ASSERT_EQ(mprotect(base + span, size_t(page), PROT_NONE), 0);
    unsigned char *head = base + span - 20000;
    memcpy(head, jpeg.data(), 20000);
    {
        CapturedLogs logs;
        EXPECT_EQ(show_jpg_buffer(head, 20000), -1);
    }
    munmap(map, span + size_t(page));

    // A whole picture followed by other bytes is shown.
    std::vector<unsigned char> small = quadrant_jpeg(QUADRANT);
    std::vector<unsigned char> padded = small;
    padded.resize(small.size() + 20000, 0x5A);
    CapturedLogs logs;
    EXPECT_EQ(show_jpg_buffer(padded.data(), int(small.size())), 0);
    EXPECT_TRUE(shows_quadrants(0, QUADRANT));
}

TEST_F(DispTest, LogoIsTheUserLogoWhenThereIsOneThatDecodes)
{
    ScratchDir::put("media/halvik.jpg", as_string(quadrant_jpeg(OTHER_QUADRANT)));
    ASSERT_EQ(init_disp(), 0);

    showLogo();
    EXPECT_TRUE(shows_quadrants(0, OTHER_QUADRANT));

    ScratchDir::put("usr/data/boot.jpg", as_string(quadrant_jpeg(QUADRANT)));
    showLogo();
    EXPECT_TRUE(shows_quadrants(0, QUADRANT));

    // The choice is by existence: a user logo that does not decode is tried, refused, and the
    // default logo shown in its place on the display opened again, which later pictures use.
    std::vector<unsigned char> user = quadrant_jpeg(QUADRANT);
    for (const char *bad : {"not a picture", ""}) {
        SCOPED_TRACE(strlen(bad) == 0 ? "empty" : bad);
        ScratchDir::put("usr/data/boot.jpg", bad);
        ASSERT_EQ(show_jpg_buffer(user.data(), int(user.size())), 0);
        {
            CapturedLogs logs;
            showLogo();
            EXPECT_EQ(logs.err(), "jpeg decoder acquire failed.\nuser logo does not decode, showing the default logo\n");
        }
        EXPECT_TRUE(shows_quadrants(0, OTHER_QUADRANT));
        EXPECT_EQ(fb_standin_open_count(), 1);
        EXPECT_EQ(jpegd_standin_open_count(), 1);
    }
    CapturedLogs logs;
    EXPECT_EQ(show_jpg_buffer(user.data(), int(user.size())), 0);
    EXPECT_TRUE(shows_quadrants(0, QUADRANT));
}

TEST_F(DispTest, LocalFileResults)
{
    ASSERT_EQ(init_disp(), 0);
    ScratchDir::put("media/test.jpg", as_string(quadrant_jpeg(QUADRANT)));
    ScratchDir::put("media/broken.jpg", "not a picture");
    {
        CapturedLogs logs;
        EXPECT_EQ(show_jpg_local("./media/missing.jpg"), -1);
        EXPECT_EQ(logs.err(), "Failed to open src file: No such file or directory\n");
    }
    {
        CapturedLogs logs;
        EXPECT_EQ(show_jpg_local("./media/broken.jpg"), 0);
        EXPECT_EQ(logs.err(), "jpeg decoder acquire failed.\n");
    }
    CapturedLogs logs;
    EXPECT_EQ(show_jpg_local("./media/test.jpg"), 0);
    EXPECT_TRUE(shows_quadrants(0, QUADRANT));
}

// The decoder lends one picture at a time and refuses a second request before the first is
// given back, so overlapping shows would fail.
TEST_F(DispTest, ShowsFromTwoThreadsDoNotOverlap)
{
    ASSERT_EQ(init_disp(), 0);
    std::vector<unsigned char> a = quadrant_jpeg(QUADRANT);
    std::vector<unsigned char> b = quadrant_jpeg(OTHER_QUADRANT);
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    auto shower = [&](const std::vector<unsigned char> &jpeg) {
        for (int k = 0; k < 25; k++)
            if (show_jpg_buffer(jpeg.data(), int(jpeg.size())) != 0)
                failures++;
    };
    std::thread turner([&] {
        for (int code = 0; !done; code = (code + 1) % 4)
            set_rotation(code);
    });
    std::thread t1(shower, std::cref(a));
    std::thread t2(shower, std::cref(b));
    t1.join();
    t2.join();
    done = true;
    turner.join();
    EXPECT_EQ(failures.load(), 0);

    set_rotation(1);
    ASSERT_EQ(show_jpg_buffer(a.data(), int(a.size())), 0);
    EXPECT_TRUE(shows_quadrants(1, QUADRANT));
}

} // namespace
