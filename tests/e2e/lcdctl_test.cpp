// lcdctl against a simulated device: each subcommand's exit status, printed line and effect on
// the device, pictures that must be scaled or re-encoded, and the errors a user meets.
// Reboot and halt are in lcdsim_test.cpp, where the simulator's answer to them is checked.
#include <gtest/gtest.h>

#include <functional>
#include <poll.h>
#include <random>
#include <regex>
#include <thread>

#include "pty_pair.h"
#include "pictures/screenshot.h"
#include "sim_process.h"

namespace {

// Runs lcdctl as a separate process against a simulated device and compares its exit status, its
// printed text and what the device then holds. Each test gets its own device, started before the
// body and stopped after it. The helpers share s: ok runs a command and pins down its output, file
// finds the device's copy of a path, and the simulator's log, framebuffer and recorded calls show
// the effect. Commands within one test act on the same device, so their order counts.
class Lcdctl : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        // A fatal failure here makes gtest skip the test body but still call TearDown, so sim_stop
        // also runs after a start that failed.
        ASSERT_TRUE(sim_start(&s, &err)) << err;
    }
    void TearDown() override { sim_stop(&s, HasFailure()); }

    // lcdctl args must succeed and print exactly line.
    void ok(const std::vector<std::string> &args, const std::string &line)
    {
        RunResult r = lcdctl(s, args);
        // These are EXPECTs, so a wrong line is reported and the remaining commands of the test
        // still run. Standard error must be empty too: a warning beside the right line fails the
        // check.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, line);
        EXPECT_EQ(r.err, "");
    }
    // rel has no leading slash: what the device calls /media/up.bin is file("media/up.bin"). That
    // tree is s.root; files the tests prepare for lcdctl go to s.dir.
    std::string file(const std::string &rel) const { return s.root + "/" + rel; }

    Sim s;
};

struct Sub {
    std::vector<std::string> args;
    std::string line;
    // May be empty, for a command whose printed line is all there is to check.
    std::function<void()> check;
};

TEST_F(Lcdctl, SubcommandsPrintTheirLineAndTakeEffect)
{
    // The checks below read once; the device's own start-up write of the backlight comes first.
    ASSERT_TRUE(sim_wait_backlight(s, "60")) << sim_backlight(s);
    std::vector<unsigned char> data(70000);
    // i * 7 alone repeats every 256 bytes, so i >> 9 adds one more for each 512 bytes: byte 0 is
    // 0, byte 1 is 7, byte 256 is 0 again, byte 512 is 1. A block that was lost, doubled or put in
    // the wrong place changes the contents and not just the length.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<unsigned char>(i * 7 + (i >> 9));
    write_bytes(s.dir + "/up.bin", data);

    // The rows run in this order on one device. The expected log entry for fps is the whole
    // milliseconds of a frame: 1000 / 30 gives 33. The lambdas capture by reference and run inside
    // the loop below, while the fixture and data are alive.
    const Sub subs[] = {
        {{"version"}, "version: tavo_2024091003_01\n", nullptr},
        {{"ack"}, "ack: answered (code 254)\n", nullptr},
        {{"ack", "7"}, "ack: answered (code 7)\n", nullptr},
        {{"brightness", "30"}, "brightness: backlight set to 30\n",
         [&] { EXPECT_EQ(read_file(file("sys/class/backlight/backlight_pwm0/brightness")), "30"); }},
        {{"fps", "30"}, "fps: frame rate set to 30 (the device logs it; it does not pace pictures)\n",
         [&] { EXPECT_NE(sim_log(s).find("set  frameTime: 33 ms \n"), std::string::npos); }},
        {{"fan"}, "fan: group 0 position 0\n", nullptr},
        {{"upload", s.dir + "/up.bin", "/media/up.bin"}, "upload: sent 70000 bytes for /media/up.bin; the device answers without saying whether it stored them\n",
         [&] { EXPECT_TRUE(read_file(file("media/up.bin")) == std::string(data.begin(), data.end())); }},
        // The device reads the whole block and answers nothing: the next command is answered.
        {{"discard"}, "discard: block sent (no reply expected)\n", [&] { ok({"ack", "9"}, "ack: answered (code 9)\n"); }},
        {{"video"}, "video: video test started\n",
         [&] {
             // Polled for up to 3 s, since lcdctl can return before the device has recorded the
             // call. The count must be exactly 1.
             EXPECT_TRUE(wait_until(
                 [&] {
                     return count_of(device_root_calls(s.root),
                                     "cmd_h264_direct_decode infile=./media/out.h264 width=400 height=400\n") == 1;
                 },
                 3000))
                 << device_root_calls(s.root);
         }},
    };
    for (const Sub &c : subs) {
        SCOPED_TRACE(c.args[0]);
        ok(c.args, c.line);
        // Calling an empty std::function would throw std::bad_function_call.
        if (c.check)
            c.check();
    }
}

// The rotation as defined pixel by pixel: D(i, j) from S.
std::vector<unsigned char> rotated(const std::vector<unsigned char> &src, int code)
{
    // Goes over the target's pixels, i the row and j the column, and looks up the source pixel
    // (si, sj) for each, so no target pixel is left unset. It works in place of any width and
    // height handling because the screen is square.
    std::vector<unsigned char> d(kFrameBytes);
    for (int i = 0; i < kSide; i++)
        for (int j = 0; j < kSide; j++) {
            int si = i, sj = j;
            if (code == 1) {
                // A quarter turn clockwise: the target's top right (0, 399) comes from the
                // source's (0, 0), its top left from the source's bottom left (399, 0).
                si = kSide - 1 - j;
                sj = i;
            } else if (code == 2) {
                si = kSide - 1 - i;
                sj = kSide - 1 - j;
            } else if (code == 3) {
                // A quarter turn the other way: the target's bottom left (399, 0) comes from the
                // source's (0, 0).
                si = j;
                sj = kSide - 1 - i;
            }
            // Four bytes a pixel are moved as one, so the order of the colour channels plays no
            // part.
            memcpy(&d[(size_t(i) * kSide + j) * 4], &src[(size_t(si) * kSide + sj) * 4], 4);
        }
    return d;
}

TEST_F(Lcdctl, ShowSendsA400JpegAsItStandsAndRotateTurnsIt)
{
    std::vector<unsigned char> jpeg = jpeg_of_rgb(quarters_rgb(1), kSide, kSide);
    write_bytes(s.dir + "/pic.jpg", jpeg);
    // The expected screen is decoded from the very JPEG that is sent, so JPEG's losses are in both
    // sides and the comparison can be exact.
    std::vector<unsigned char> upright = bgra_of_jpeg(jpeg);
    // rotated reads a full frame from this vector, so a short one must end the test here.
    ASSERT_EQ(upright.size(), kFrameBytes);
    // The same line is expected after each rotate: the device does the turning, and the file goes
    // out with the same bytes.
    const std::string shown =
        "show: shown " + s.dir + "/pic.jpg (sent as it stands, " + std::to_string(jpeg.size()) + " bytes)\n";
    ok({"show", s.dir + "/pic.jpg"}, shown);
    EXPECT_TRUE(sim_framebuffer(s) == upright);

    // Each turn counts from upright and not from the turn before: 180 after 90 must give code 2,
    // not three quarters. Ending with 0 shows that the turning can be undone.
    const struct {
        const char *degrees;
        int code;
    } turns[] = {{"90", 1}, {"180", 2}, {"270", 3}, {"0", 0}};
    for (const auto &t : turns) {
        SCOPED_TRACE(t.degrees);
        ok({"rotate", t.degrees}, std::string("rotate: pictures from the next one on turned ") + t.degrees + " degrees\n");
        // A turn applies from the next picture on, so the picture has to be sent again before the
        // screen is read.
        ok({"show", s.dir + "/pic.jpg"}, shown);
        EXPECT_TRUE(sim_framebuffer(s) == rotated(upright, t.code));
    }
}

// Noise in blocks of bw x bh pixels, so that scaling by that much keeps it noise.
bool write_noise_png(const std::string &path, int w, int h, int bw, int bh)
{
    // A fixed seed gives the same noise on each run, so the JPEG sizes the test depends on do not
    // vary.
    std::mt19937 rng(12345);
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    // w must be a multiple of bw and h of bh, or the last block would write outside its row or
    // past the buffer. The caller's 1200x800 in blocks of 3x2 makes 400 x 400 blocks.
    for (int y = 0; y < h; y += bh)
        for (int x = 0; x < w; x += bw)
            for (int c = 0; c < 3; c++) {
                // The cast keeps the low 8 bits of the generator's 32-bit number. Each channel
                // draws its own, so the noise is in the colours as well as the brightness.
                unsigned char v = static_cast<unsigned char>(rng());
                for (int dy = 0; dy < bh; dy++)
                    for (int dx = 0; dx < bw; dx++)
                        rgb[(size_t(y + dy) * w + x + dx) * 3 + c] = v;
            }
    std::string err;
    return write_png_rgb(path, rgb.data(), w, h, &err) == 0;
}

TEST_F(Lcdctl, ShowScalesAndReencodesAPictureThatDoesNotFit)
{
    // Filling a square screen takes an 800x800 part of this picture and halves it. A 3x2 block
    // then covers about 1.5x1 pixels, so the result is still noise, which JPEG compresses badly.
    ASSERT_TRUE(write_noise_png(s.dir + "/noise.png", 1200, 800, 3, 2));
    std::vector<unsigned char> before = sim_framebuffer(s);
    RunResult r = lcdctl(s, {"show", s.dir + "/noise.png", "--fill"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex("show: shown .*noise.png \\(PNG 1200x800, cropped to 400x400, JPEG quality ([0-9]+), ([0-9]+) bytes\\)\n")))
        << r.out;
    // The picture has to fit one block, the same limit the uploads below meet.
    EXPECT_LE(std::stol(m[2]), kPayloadLen);
    EXPECT_LT(std::stoi(m[1]), 90) << "noise fits the block at quality 90: the case tests nothing";
    // Only a change is asked for, as the exact pixels depend on the scaling and on the quality
    // chosen.
    EXPECT_FALSE(sim_framebuffer(s) == before) << "the screen did not change";
    EXPECT_EQ(count_of(sim_log(s), "jpeg decoder acquire failed."), 0) << sim_log(s);
}

TEST_F(Lcdctl, UploadsThatCannotBeSentAreRefusedBeforeSending)
{
    // One byte over the limit and exactly at it: 101889 is refused below, 101888 goes through.
    write_bytes(s.dir + "/big.bin", std::vector<unsigned char>(kPayloadLen + 1, 0x42));
    write_bytes(s.dir + "/full.bin", std::vector<unsigned char>(kPayloadLen, 0x43));
    const std::string big = s.dir + "/big.bin";
    ASSERT_EQ(mkfifo((s.dir + "/fifo").c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    // Status 2 is for bad usage, 1 for a file that cannot be sent. The name that is too long has 7
    // + 483 = 490 bytes, two over the limit, and goes with a file of permitted size so that only
    // the name can be the cause.
    const Case cases[] = {
        {{"upload", big, "/media/big.bin"},
         "lcdctl: upload: " + big + ": 101889 bytes, more than the 101888 bytes a file to upload may have\n", 1},
        {{"upload", s.dir + "/full.bin", "/media/" + std::string(483, 'n')},
         "lcdctl: upload: remote name must have 1 to 488 bytes\n", 2},
        {{"upload", s.dir + "/missing.bin", "/media/x"},
         "lcdctl: upload: " + s.dir + "/missing.bin: No such file or directory\n", 1},
        // A folder reads as an empty file, a fifo would block or send what a writer feeds it, a
        // device would be read for ever.
        {{"upload", s.dir, "/media/x"}, "lcdctl: upload: " + s.dir + ": a folder, not a file to upload\n", 1},
        {{"upload", s.dir + "/fifo", "/media/x"}, "lcdctl: upload: " + s.dir + "/fifo: a fifo, not a regular file\n", 1},
        {{"upload", "/dev/zero", "/media/x"}, "lcdctl: upload: /dev/zero: a character device, not a regular file\n", 1},
        // Its size says 0, yet it holds more than a block (the kernel's symbols, megabytes of
        // them): refused as too large, never sent as empty.
        {{"upload", "/proc/kallsyms", "/media/x"},
         "lcdctl: upload: /proc/kallsyms: more than the 101888 bytes a file to upload may have\n", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        RunResult r = lcdctl(s, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // Has to come before the uploads below, which do reach the device. The refusals above prove
    // themselves by the absence of this log entry.
    EXPECT_EQ(count_of(sim_log(s), "name_len:"), 0) << "an upload reached the device:\n" << sim_log(s);

    // The whole block, and the longest name (a long way to media/x), do go through.
    std::string longest = "/media/";
    // "/media/" has 7 bytes and each "./" adds 2, so 240 rounds end at exactly 487 and the final x
    // makes 488. A "./" stays in the same folder, so the file is still media/x.
    while (longest.size() < 487)
        longest += "./";
    longest += "x";
    ASSERT_EQ(longest.size(), 488u);
    ok({"upload", s.dir + "/full.bin", longest},
       "upload: sent 101888 bytes for " + longest + "; the device answers without saying whether it stored them\n");
    EXPECT_EQ(read_file(file("media/x")), std::string(kPayloadLen, 0x43));

    // A file of /proc says it has 0 bytes: what it holds is sent.
    RunResult status = lcdctl(s, {"upload", "/proc/self/status", "/media/status"});
    EXPECT_EQ(status.status, 0) << status.err;
    // /proc/self is the process that reads it, here lcdctl, so the test cannot read the same text
    // for itself. It checks the process name in what arrived, and then the printed size against
    // the number of bytes that arrived.
    std::string sent = read_file(file("media/status"));
    EXPECT_EQ(sent.find("Name:\tlcdctl\n"), 0u) << sent;
    EXPECT_EQ(status.out, "upload: sent " + std::to_string(sent.size()) +
                              " bytes for /media/status; the device answers without saying whether it stored them\n");

    // The device answers an upload it cannot store like any other: lcdctl does not call it done.
    ok({"upload", s.dir + "/full.bin", "/media/no-such-folder/x"},
       "upload: sent 101888 bytes for /media/no-such-folder/x; the device answers without saying whether it "
       "stored them\n");
    // Shows that the media folder is where the test looks, so that the absence checked next means
    // something.
    EXPECT_NE(access(file("media").c_str(), F_OK), -1);
    EXPECT_EQ(access(file("media/no-such-folder").c_str(), F_OK), -1);
}

TEST_F(Lcdctl, StreamOfAPatternEndsWithItsSummary)
{
    // Ten pictures are fewer than the pattern's set of 48, yet the summary still gives the size of
    // the whole set.
    RunResult r = lcdctl(s, {"stream", "--pattern", "--frames", "10"}, 60000);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(
        r.out, m,
        std::regex("stream: 10 pictures in [0-9.]+ s: ([0-9.]+) pictures/s \\([0-9]+ KiB of JPEG per second, 48 pictures in the set\\)\n")))
        << r.out;
    // The match above is only an EXPECT, so the test goes on after a mismatch. m is then empty,
    // and std::stod of an empty string would throw.
    if (m.size() > 1) {
        EXPECT_GT(std::stod(m[1]), 0.0);
    }
    EXPECT_EQ(count_of(sim_log(s), "jpeg decoder acquire failed."), 0) << sim_log(s);
}

// For runs of lcdctl without a simulator: each test has a directory of its own and passes the
// port, if any, itself.
class LcdctlAlone : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fresh_dir("lcdctl");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        // The directory is kept after a failure, so its files can be looked at. An empty dir has
        // already failed SetUp and never gets to rm. The condition uses up system's result; a
        // removal that fails does not fail the test.
        if (!HasFailure() && system(("rm -rf '" + dir + "'").c_str()) != 0) {
        }
    }
    RunResult run(const std::vector<std::string> &args, int timeout_ms = 20000)
    {
        std::vector<std::string> argv = {LCDCTL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, dir, timeout_ms);
    }
    std::string dir;
};

TEST_F(LcdctlAlone, WithoutADeviceEveryCommandFailsInOneLine)
{
    write_file(dir + "/plain-file", "not a tty");
    PtyPair silent;  // a device that never answers
    ASSERT_TRUE(pty_open(&silent));
    // The common end of the message for a device that does not answer, whichever command was
    // waiting.
    const std::string causes =
        " (a wrong --key or --marker, another kind of device on this port, or the device rebooting)\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    // --timeout is in seconds and the message in milliseconds, so 1 becomes 1000 ms. The
    // plain-file text stops after its colon, because the rest is a reason the test does not pin
    // down.
    const Case cases[] = {
        {{"--port", dir + "/no-such-port", "version"},
         "lcdctl: no device: " + dir + "/no-such-port: No such file or directory\n", 1},
        {{"--port", dir + "/plain-file", "ack"}, "lcdctl: no device: " + dir + "/plain-file: not a serial port: ", 1},
        {{"--port", silent.path, "--timeout", "1", "version"}, "lcdctl: version: no reply within 1000 ms" + causes, 1},
        {{"--port", silent.path, "--timeout", "1", "fan"}, "lcdctl: fan: no reply within 1000 ms" + causes, 1},
        {{"--port", silent.path, "--key", "short", "ack"}, "lcdctl: --key needs exactly 8 characters\n", 2},
        {{"--port", silent.path, "--marker", "5a", "ack"}, "lcdctl: --marker needs two hex bytes, e.g. 5a,a5\n", 2},
        {{"--port", silent.path, "jump"}, "lcdctl: unknown command jump (see --help)\n", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        // Only the start is compared, which lets a row leave out the end of its message. The line
        // count below still rules out a second line.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(line_count(r.err), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The pair stays open until all rows have run: a closed one would be a hang-up, which lcdctl
    // reports differently from silence.
    pty_close(&silent);
}

TEST_F(LcdctlAlone, APortThatHangsUpIsNotTakenForASilentDevice)
{
    PtyPair line;
    ASSERT_TRUE(pty_open(&line));
    // Unplugged once lcdctl has sent its command and waits for the reply.
    std::thread unplug([&] {
        pollfd p{line.master, POLLIN, 0};
        // Returns when the command's first bytes arrive, or after 30 s. The port is closed in both
        // cases, so the join below cannot wait for ever.
        poll(&p, 1, 30000);
        pty_close(&line);
    });
    auto t0 = std::chrono::steady_clock::now();
    // The time-out of 120 s is well beyond the 60 s allowed below, so an early end can only come
    // from noticing the hang-up.
    RunResult r = run({"--port", line.path, "--timeout", "120", "version"});
    // Joined before the checks: the thread uses line by reference, and destroying a std::thread
    // that was not joined ends the program.
    unplug.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lcdctl: version: the port hung up before a reply came\n");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60)) << "lcdctl waited out its time-out";
}

TEST_F(LcdctlAlone, HelpPrintsTheCommands)
{
    RunResult r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("usage: lcdctl [options] COMMAND [ARGS]\n"), 0u) << r.out;
    // Each entry is searched for after a line break and two spaces, so it must begin a line of the
    // list; a mention in running text does not count. Only the start of the line is compared.
    for (const char *sub : {"version", "ack [CODE]", "rotate 0|90|180|270 [--raw]", "brightness 0..100", "fps 0..255",
                            "show FILE", "upload LOCAL REMOTE", "discard", "fan", "reboot", "halt", "video",
                            "stream DIR | --pattern", "screenshot ROOT OUT.png", "list"})
        EXPECT_NE(r.out.find(std::string("\n  ") + sub), std::string::npos) << sub;
    // The statuses the tests above rely on, as the user is told them.
    EXPECT_NE(r.out.find("Exit status: 0 done, 1 failed (one line on stderr says why), 2 bad usage.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("status 200"), std::string::npos) << "help does not say what an answer proves";

    // Three ways to ask for one command's help. The last names a port "x" and still has to
    // succeed, so help must not depend on a device.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"help", "stream"}, {"stream", "--help"}, {"--port", "x", "stream", "-h"}}) {
        r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.find("usage: lcdctl [options] stream DIR | --pattern [--frames N | --seconds S]"), 0u)
            << r.out;
        EXPECT_NE(r.out.find("pictures per second"), std::string::npos) << r.out;
    }

    // With no command the usage text goes to standard error with status 2, whereas --help puts it
    // on standard output with status 0.
    r = run({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("usage: lcdctl"), 0u) << r.err;

    r = run({"help", "jump"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "lcdctl: unknown command jump (see --help)\n");
}

}  // namespace
