// lcdctl as the one owner of the port: two calls at once take turns, --wait waits for a port
// that is not there yet, `reboot --wait` returns once the device is back, and `stream
// --reconnect` and `pages` live through the device restarting and its port vanishing, giving the
// device back what the user had set. The same stream through `lcdctl serve` is in serve_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "device/device_settings.h"
#include "device/port_lock.h"
#include "programs_fixture.h"
#include "sanitized.h"

namespace {

class PortOwner : public SimWithPrograms {
protected:
    PortOwner() : SimWithPrograms(2) {}
    // lcdctl on the port with args, under a 1 GiB address space limit where no sanitizer needs
    // more, so that one that reads without end fails rather than fills the machine.
    std::vector<std::string> bounded(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {LCDCTL_PATH, "--port", s.port};
#ifndef LCD_SANITIZED
        argv.insert(argv.begin(), {"/bin/sh", "-c", "ulimit -v 1048576 && exec \"$@\"", "sh"});
#endif
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

TEST_F(PortOwner, TwoCallsAtOnceTakeTurnsAndTheSecondNamesTheFirst)
{
    pid_t stream = start_lcdctl({"stream", "--pattern", "--seconds", "3"}, "stream");
    ASSERT_TRUE(wait_until([&] { return !port_holder(s.port).empty(); }, 10000)) << output("stream.err");

    RunResult now = lcdctl(s, {"version"});
    EXPECT_EQ(now.status, 1);
    EXPECT_EQ(now.err.find("lcdctl: " + s.port + ": in use by pid " + std::to_string(stream) + " (" LCDCTL_PATH " --port " +
                           s.port + " stream --pattern --seconds 3); --wait SECONDS waits for it\n"),
              0u)
        << now.err;
    EXPECT_EQ(now.out, "");

    auto t0 = std::chrono::steady_clock::now();
    RunResult waited = lcdctl(s, {"--wait", "60", "version"}, 70000);
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(waited.out, "version: tavo_2024091003_01\n");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << "the version did not wait its turn";
    EXPECT_EQ(wait_program(stream, 10000), 0);
    EXPECT_EQ(output("stream.err"), "");
    EXPECT_NE(output("stream.out").find(" pictures/s "), std::string::npos) << output("stream.out");
    // Interleaved frames would reach the device as blocks cut in the wrong places.
    EXPECT_EQ(count_of(sim_log(s), "DECODE ERROR"), 0) << sim_log(s);
}

TEST_F(PortOwner, WaitForAPortThatAppearsAndForARebootToComeBack)
{
    RunResult r = lcdctl(s, {"reboot", "--wait"}, 70000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("reboot: the device ran its reboot command\nreboot: the device answers again after [0-9.]+ s\n"))) << r.out;
    EXPECT_EQ(count_of(read_file(s.state + "/mainapp.prev.log"), "main start!"), 1) << "the device did not restart";
    EXPECT_EQ(count_of(sim_log(s), "init_tty done!"), 1) << "returned before the device was back";

    // A port that is not there yet: lcdctl waits for it to appear and answer.
    kill(s.pid, SIGTERM);
    ASSERT_TRUE(sim_wait_exit(&s, 5000));
    RunResult gone = lcdctl(s, {"version"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "lcdctl: no device: " + s.port + ": No such file or directory\n");
    pid_t waiting = start_lcdctl({"--wait", "60", "version"}, "waiting");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string err;
    ASSERT_TRUE(sim_start(&s, &err)) << err;
    EXPECT_EQ(wait_program(waiting, 30000), 0) << output("waiting.err");
    EXPECT_EQ(output("waiting.out"), "version: tavo_2024091003_01\n");
}

TEST_F(PortOwner, StreamReconnectLivesThroughARestartAndAVanishedPort)
{
    ASSERT_EQ(lcdctl(s, {"rotate", "90"}).status, 0);
    ASSERT_EQ(lcdctl(s, {"brightness", "35"}).status, 0);
    std::vector<unsigned char> logo = sim_framebuffer(s);
    pid_t stream = start_lcdctl({"--timeout", "2", "stream", "--pattern", "--seconds", "12", "--reconnect"}, "stream");
    ASSERT_TRUE(wait_until([&] { return !port_holder(s.port).empty() && sim_framebuffer(s) != logo; }, 15000))
        << output("stream.err");

    ASSERT_TRUE(sim_reboot_from_board(s));
    EXPECT_TRUE(wait_until([&] { return count_of(output("stream.err"), "the device is back") == 1; }, 20000))
        << output("stream.err");
    EXPECT_EQ(count_of(read_file(s.state + "/mainapp.prev.log"), "main start!"), 1) << "the device did not restart";
    EXPECT_TRUE(backlight_given_back("35")) << backlight();

    std::string err;
    ASSERT_TRUE(sim_replug(&s, &err)) << err;
    EXPECT_TRUE(wait_until([&] { return count_of(output("stream.err"), "the device is back") == 2; }, 20000))
        << output("stream.err");
    EXPECT_TRUE(backlight_given_back("35")) << backlight();

    EXPECT_EQ(wait_program(stream, 30000), 0) << output("stream.err");
    EXPECT_TRUE(std::regex_search(output("stream.out"), std::regex(", the device came back [0-9]+ times\\)\n$")))
        << output("stream.out");
    const std::string said = output("stream.err");
    EXPECT_TRUE(std::regex_search(
        said, std::regex("lcdctl: the device went away \\([^)]*\\); waiting for it to come back\n"
                         "lcdctl: the device is back after [0-9.]+ s; gave it back rotation 90°, brightness 35\n")))
        << said;
    // Turned by the rotation given back, not upright as a fresh device starts.
    RunResult r = lcdctl(s, {"show", s.dir + "/pic.jpg"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(shows_picture_turned(1));
}

// A restart the link does not show (the application started again behind the open port, a
// picture perhaps in flight): a stream of one picture at a slow rate and a page that never
// changes get the new device's rotation and backlight back, and the screen shows again what it
// showed, turned as before. The same for an idle service is in serve_test.cpp.
TEST_F(PortOwner, StreamReconnectAndPagesMendARestartTheyWereNotToldOf)
{
    ASSERT_EQ(lcdctl(s, {"rotate", "90"}).status, 0);
    ASSERT_EQ(lcdctl(s, {"brightness", "35"}).status, 0);
    ASSERT_EQ(mkdir((s.dir + "/one").c_str(), 0755), 0);
    write_bytes(s.dir + "/one/pic.jpg", picture);
    pid_t stream = start_lcdctl({"stream", s.dir + "/one", "--fps", "2", "--seconds", "30", "--reconnect"}, "stream");
    ASSERT_TRUE(wait_until([&] { return shows_picture_turned(1); }, 15000)) << output("stream.err");
    ASSERT_TRUE(restart_unannounced()) << sim_output(s);
    EXPECT_TRUE(given_back_after_restart("35", [&] { return shows_picture_turned(1); }))
        << "backlight " << backlight() << "; " << output("stream.err") << "device log:\n" << sim_log(s);
    kill(stream, SIGTERM);
    wait_program(stream, 15000);

    // A page that is the same every time, turned by its theme.
    write_file(s.dir + "/still.json", R"({"rotation": 270, "background": "#000000", "widgets": [
        {"type": "text", "x": 0, "y": 0, "w": 400, "h": 150, "format": "L7",
         "font": "DejaVu Sans Bold 100", "align": "left"}]})");
    std::vector<unsigned char> shown = sim_framebuffer(s);
    pid_t pages = start_lcdctl({"pages", s.dir + "/still.json", "--fps", "1", "--seconds", "60"}, "pages");
    // The page, turned by the theme's rotation sent before it: once two reads agree, it is whole.
    const std::vector<unsigned char> before = shown;
    ASSERT_TRUE(wait_until(
        [&] {
            std::vector<unsigned char> now = sim_framebuffer(s);
            bool settled = now == shown && now != before;
            shown = now;
            return settled;
        },
        15000))
        << output("pages.err");
    ASSERT_TRUE(restart_unannounced()) << sim_output(s);
    EXPECT_TRUE(given_back_after_restart("35", [&] { return sim_framebuffer(s) == shown; }))
        << "backlight " << backlight() << "; " << output("pages.err");
    kill(pages, SIGTERM);
    EXPECT_EQ(wait_program(pages, 15000), 0) << output("pages.err");
}

// Off: a device that restarts between two pages (the simulator keeps its host port through a
// restart) answers the next page as if nothing happened, so whether the restart is seen
// depends on where it falls. The same holds for a stream on a port held directly. That such a
// restart is mended all the same, by giving the device its settings again at a steady rate, is
// StreamReconnectAndPagesMendARestartTheyWereNotToldOf above.
TEST_F(PortOwner, DISABLED_PagesLiveThroughARestartAndAVanishedPort)
{
    ASSERT_EQ(lcdctl(s, {"brightness", "35"}).status, 0);
    // The page number drawn large: every page differs from the one before.
    write_file(s.dir + "/counter.json", R"({"rotation": 90, "background": "#000000", "widgets": [
        {"type": "text", "x": 0, "y": 100, "w": 400, "h": 200, "format": "{page.count}",
         "font": "DejaVu Sans Bold 120", "align": "center"}]})");
    pid_t pages = start_lcdctl({"--timeout", "2", "pages", s.dir + "/counter.json", "--fps", "4", "--seconds", "14"},
                               "pages");
    ASSERT_TRUE(wait_until([&] { return !port_holder(s.port).empty(); }, 10000)) << output("pages.err");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto keeps_changing = [&] {
        std::vector<unsigned char> now = sim_framebuffer(s);
        return wait_until([&] { return sim_framebuffer(s) != now; }, 10000);
    };

    ASSERT_TRUE(sim_reboot_from_board(s));
    EXPECT_TRUE(wait_until([&] { return count_of(output("pages.err"), "the device is back") == 1; }, 20000))
        << output("pages.err");
    EXPECT_EQ(count_of(read_file(s.state + "/mainapp.prev.log"), "main start!"), 1) << "the device did not restart";
    EXPECT_TRUE(backlight_given_back("35")) << backlight();
    EXPECT_TRUE(keeps_changing()) << "no page after the restart";

    std::string err;
    ASSERT_TRUE(sim_replug(&s, &err)) << err;
    EXPECT_TRUE(wait_until([&] { return count_of(output("pages.err"), "the device is back") == 2; }, 20000))
        << output("pages.err");
    EXPECT_TRUE(backlight_given_back("35")) << backlight();
    EXPECT_TRUE(keeps_changing()) << "no page after the port came back";

    EXPECT_EQ(wait_program(pages, 30000), 0) << output("pages.err");
    EXPECT_TRUE(std::regex_search(output("pages.out"), std::regex(", the device came back 2 times\\)\n$")))
        << output("pages.out");
    // The theme's rotation was given back: a picture shown now is turned.
    RunResult r = lcdctl(s, {"show", s.dir + "/pic.jpg"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(shows_picture_turned(1));
}

// What is kept for the port is read as the small regular files it should be: a fifo, a device or
// a huge file in the last picture's place is refused with a line saying so, the service starts
// all the same and gives the device back what else was kept, and a stream runs and leaves its
// own last picture there.
TEST_F(PortOwner, AKeptPictureThatIsNoneIsRefusedAndTheRestGivenBack)
{
    const std::string stem = s.dir + "/state/lcdctl/" + settings_key(s.port);
    ASSERT_EQ(system(("mkdir -p '" + s.dir + "/state/lcdctl'").c_str()), 0);
    struct Bad {
        const char *name;
        std::function<bool(const std::string &path)> make;
        std::string reason;
    };
    const Bad bad[] = {
        {"fifo", [](const std::string &p) { return mkfifo(p.c_str(), 0600) == 0; }, "a fifo, not a regular file"},
        {"/dev/zero", [](const std::string &p) { return symlink("/dev/zero", p.c_str()) == 0; },
         "a character device, not a regular file"},
        {"3 GB",
         [](const std::string &p) {
             int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);  // sparse: no disk taken
             bool ok = fd >= 0 && ftruncate(fd, off_t(3) << 30) == 0;
             if (fd >= 0)
                 close(fd);
             return ok;
         },
         "3221225472 bytes, more than the 101888 bytes a kept picture may have"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        const std::string name = "serve" + std::to_string(&b - bad);
        write_file(stem + ".settings", "brightness 35\n");
        unlink((stem + ".jpg").c_str());
        ASSERT_TRUE(b.make(stem + ".jpg")) << strerror(errno);
        const std::string refused = "the kept settings cannot be read: " + stem + ".jpg: " + b.reason + "\n";

        pid_t serve = start_program(bounded({"serve"}), s.dir, name);
        started.push_back(serve);
        auto answered = [&] { return count_of(output(name + ".out"), "answers; gave it back brightness 35\n") == 1; };
        EXPECT_TRUE(wait_until(answered, 15000)) << output(name + ".out") << output(name + ".err");
        EXPECT_NE(output(name + ".out").find("serve: " + refused), std::string::npos) << output(name + ".out");
        RunResult through = lcdctl(s, {"version"});
        EXPECT_EQ(through.out, "version: tavo_2024091003_01\n") << through.err;
        kill(serve, SIGTERM);
        EXPECT_EQ(wait_program(serve, 10000), 0) << output(name + ".err");

        RunResult r = run_program(bounded({"stream", "--pattern", "--frames", "3", "--reconnect"}), s.dir, 60000);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "lcdctl: " + refused);
        struct stat st;
        EXPECT_TRUE(lstat((stem + ".jpg").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            << "the stream's last picture did not take the refused file's place";
    }
}

}  // namespace
