// lcdsim's live view in a real browser: headless Chromium opens the page, pictures go to the
// device with lcdctl and must show up in the page's screen, and the page's buttons must reach
// the simulator.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

#include "browser.h"
#include "live_view.h"
#include "pictures/screenshot.h"
#include "sim_process.h"

namespace {

class LiveView : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string chromium = find_chromium();
        ASSERT_FALSE(chromium.empty()) << "no chromium on PATH (scripts/deps.sh installs it; LCD_CHROMIUM names another)";
        s.options = {"--http", "0"};
        std::string err;
        ASSERT_TRUE(sim_start(&s, &err)) << err;
        // The simulator starts the live view after the device, so its line may come after the
        // device is up.
        const std::string printed = "lcdsim: live view http://127.0.0.1:";
        std::string out;
        size_t at = std::string::npos;
        wait_until(
            [&] {
                out = read_file(s.dir + "/sim.out");
                at = out.find(printed);
                return at != std::string::npos && out.find('\n', at) != std::string::npos;
            },
            15000);
        ASSERT_NE(at, std::string::npos) << "no loopback address printed:\n" << sim_output(s);
        url = out.substr(at + 18, out.find('\n', at) - at - 18);
        size_t query = url.find("/?secret=");
        ASSERT_NE(query, std::string::npos) << "no secret in the address printed: " << url;
        base = url.substr(0, query + 1);
        secret = url.substr(query + 9);
        host = base.substr(7, base.size() - 8);
        ASSERT_EQ(read_file(s.state + "/live-view.secret"), secret + "\n");
        ASSERT_TRUE(browser_start(&b, chromium, s.dir, &err)) << err;
        ASSERT_TRUE(browser_open(&b, url, 1200, 900, &err)) << err;
        ASSERT_TRUE(wait_until([&] { return eval("document.readyState") == "complete"; }, 20000));
    }
    void TearDown() override
    {
        browser_stop(&b);
        if (HasFailure())
            fprintf(stderr, "browser log: %s\n", b.log.c_str());
        sim_stop(&s, HasFailure());
    }

    // Results come back as text, so callers compare with "true" or "0". An error is recorded as a
    // failure without ending the test; inside wait_until, one failed poll therefore fails the test
    // even if a later poll succeeds.
    std::string eval(const std::string &expr)
    {
        std::string err;
        std::string v = browser_eval(&b, expr, &err);
        if (!err.empty())
            ADD_FAILURE() << err;
        return v;
    }

    // The id is pasted between single quotes in the script, so it must not hold a quote itself.
    std::string text_of(const std::string &id) { return eval("document.getElementById('" + id + "').textContent"); }

    // Clicks with the mouse at the middle of the element instead of calling its handler: a box at
    // x 10 with width 40 is hit at x 30. The position is relative to the viewport, so the element
    // has to be within the window. A failed ASSERT leaves only this helper, and the calling test
    // goes on.
    void click(const std::string &id)
    {
        double x = 0, y = 0;
        std::string c = eval("(() => { const r = document.getElementById('" + id +
                             "').getBoundingClientRect(); return (r.x + r.width / 2) + ' ' + (r.y + r.height / 2); })()");
        ASSERT_EQ(sscanf(c.c_str(), "%lf %lf", &x, &y), 2) << c;
        std::string err;
        ASSERT_TRUE(browser_click(&b, x, y, &err)) << err;
    }

    // The page's screen as RGB pixels.
    std::vector<unsigned char> page_screen()
    {
        std::string r = eval("(() => { const r = document.getElementById('screen').getBoundingClientRect(); "
                             "return r.x + ' ' + r.y + ' ' + r.width + ' ' + r.height; })()");
        double x = 0, y = 0, w = 0, h = 0;
        // The pixels are compared one to one with the device's, so the element must be unscaled.
        // That holds in the wide window SetUp opens; in a narrow one, where the page scales the
        // screen down, this would fail.
        if (sscanf(r.c_str(), "%lf %lf %lf %lf", &x, &y, &w, &h) != 4 || w != kSide || h != kSide) {
            ADD_FAILURE() << "the screen is not a 400 x 400 element: " << r;
            return {};
        }
        std::vector<unsigned char> rgb;
        std::string err;
        if (!browser_capture(&b, int(x), int(y), kSide, kSide, &rgb, &err))
            ADD_FAILURE() << err;
        return rgb;
    }

    // The screen as a person sees it, from the device root.
    std::vector<unsigned char> device_screen()
    {
        std::vector<unsigned char> rgb;
        std::string err;
        EXPECT_EQ(screen_rgb(s.root, &rgb, &err), 0) << err;
        return rgb;
    }

    // Waits until the page's screen shows what the device's screen shows, within JPEG's error
    // (both read afresh each time). Returns the last mean error; on failure both pictures are
    // left in the test's folder.
    double wait_page_shows_screen()
    {
        // Starts far above the limit, so a wait that never gets a comparison cannot pass for a
        // match.
        double err = 1e9;
        std::vector<unsigned char> page, screen;
        wait_until(
            [&] {
                page = page_screen();
                screen = device_screen();
                err = mean_difference(page, screen);
                return err < 3;
            },
            15000);
        // The PNG writer is given kSide for both sides, so missing or unequal pictures are not
        // written. An error in saving them is dropped, since the caller's check on the returned
        // value already reports the mismatch.
        if (err >= 3 && page.size() == screen.size() && !page.empty()) {
            std::string ignored;
            write_png_rgb(s.dir + "/page.png", page.data(), kSide, kSide, &ignored);
            write_png_rgb(s.dir + "/screen.png", screen.data(), kSide, kSide, &ignored);
        }
        return err;
    }

    // Mean absolute difference per colour byte, on a scale of 0 to 255. For {10, 20, 30} and {13,
    // 20, 24} it is (3 + 0 + 6) / 3 = 3, which just misses the "less than 3" the tests ask for.
    static double mean_difference(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b)
    {
        // Pictures that cannot be compared count as utterly different: a failed capture keeps the
        // wait going, and the first picture of a test passes the check against an empty previous
        // one.
        if (a.size() != b.size() || a.empty())
            return 1e9;
        double sum = 0;
        for (size_t i = 0; i < a.size(); i++)
            sum += std::abs(int(a[i]) - int(b[i]));
        return sum / double(a.size());
    }

    // The seed is part of the file name, so pictures with different seeds do not overwrite each
    // other in the simulator's folder.
    void show(int seed)
    {
        std::string path = s.dir + "/p" + std::to_string(seed) + ".jpg";
        write_bytes(path, jpeg_of_rgb(quarters_rgb(seed), kSide, kSide));
        RunResult r = lcdctl(s, {"show", path});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // The cookie the page holds, for requests made by hand beside it.
    std::string cookie() const { return "Cookie: lcdsim_view_" + host.substr(host.rfind(':') + 1) + "=" + secret + "\r\n"; }

    // Sends request to the live view as it stands and returns the status line of the answer.
    std::string http_status_line(const std::string &request)
    {
        int port = atoi(host.c_str() + host.rfind(':') + 1);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buf[512];
            ssize_t n;
            while (answer.find("\r\n") == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0)
                answer.append(buf, static_cast<size_t>(n));
        }
        if (fd >= 0)
            close(fd);
        return answer.substr(0, answer.find("\r\n"));
    }

    Sim s;
    Browser b;
    std::string url;     // as lcdsim printed it, with the secret
    std::string base;    // the same without it: "http://127.0.0.1:PORT/"
    std::string secret;
    std::string host;    // "127.0.0.1:PORT"
};

// The printed address opens the page with one click; the page keeps the secret in its cookie,
// out of the address bar and of its script's reach, and goes on with it; requests without it
// are refused.
TEST_F(LiveView, ThePrintedAddressOpensThePageAndItsCookieKeepsItOpen)
{
    ASSERT_TRUE(wait_until([&] { return text_of("backlight") == "60"; }, 15000)) << text_of("backlight");
    EXPECT_EQ(eval("location.href"), base) << "the secret stays in the address bar";
    EXPECT_EQ(eval("document.cookie"), "") << "the page's script reads the secret";
    std::string err;
    std::vector<BrowserCookie> cookies = browser_cookies(&b, base, &err);
    ASSERT_EQ(cookies.size(), 1u) << err;
    EXPECT_EQ(cookies[0].name, "lcdsim_view_" + host.substr(host.rfind(':') + 1));
    EXPECT_EQ(cookies[0].value, secret);
    EXPECT_TRUE(cookies[0].http_only);
    EXPECT_EQ(cookies[0].same_site, "Strict");
    EXPECT_EQ(cookies[0].path, "/");
    EXPECT_EQ(eval("fetch('state', { credentials: 'omit' }).then(r => r.status)"), "403");

    // Opened again without the secret, as a reload or a bookmark does, it works on its cookie.
    ASSERT_TRUE(browser_navigate(&b, base, &err)) << err;
    ASSERT_TRUE(wait_until([&] { return eval("document.readyState") == "complete" && text_of("usb") == "configured"; },
                           20000))
        << text_of("usb") << " / " << text_of("note");

    for (const char *request : {"GET /state HTTP/1.1", "GET /screen.jpg?after=0 HTTP/1.1", "GET / HTTP/1.1"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(http_status_line(std::string(request) + "\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"),
                  "HTTP/1.1 403 Forbidden");
    }
    EXPECT_EQ(http_status_line("POST /reboot HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(read_file(s.dir + "/sim.out").find("reboot"), std::string::npos) << "a request without the secret rebooted";
}

TEST_F(LiveView, ShowsEachPictureAsItArrivesWithTheBacklightApplied)
{
    // Each screen below is read once, as the device has it when it answers.
    ASSERT_TRUE(sim_wait_backlight(s, "60")) << sim_backlight(s);
    std::vector<unsigned char> previous;
    for (int seed : {1, 2, 5}) {
        SCOPED_TRACE(seed);
        show(seed);
        std::vector<unsigned char> want = device_screen();
        // This makes the next check mean something: if the page still showed the previous picture
        // within an error of 3, its error against the new one would be above 17 and could not
        // pass.
        ASSERT_GT(mean_difference(want, previous), 20) << "the pictures do not tell themselves apart";
        EXPECT_LT(wait_page_shows_screen(), 3) << "the page does not show the picture sent; it shows picture "
                                               << eval("document.getElementById('screen').dataset.frame") << " of "
                                               << text_of("frames");
        previous = want;
    }

    ASSERT_EQ(lcdctl(s, {"brightness", "20"}).status, 0);
    std::vector<unsigned char> dim = device_screen();
    // The picture is still the last one sent, so only the level, 60 before and 20 now, can account
    // for the difference.
    ASSERT_GT(mean_difference(dim, previous), 20) << "the backlight level does not change the screen";
    EXPECT_LT(wait_page_shows_screen(), 3) << "the page does not apply the backlight";

    ASSERT_EQ(lcdctl(s, {"rotate", "90"}).status, 0);
    EXPECT_TRUE(wait_until([&] { return text_of("rotation") == "90\u00b0 (code 1)"; }, 15000)) << text_of("rotation");
    EXPECT_TRUE(wait_until([&] { return text_of("backlight") == "20"; }, 15000)) << text_of("backlight");
    EXPECT_NE(text_of("log").find("init_tty done!"), std::string::npos) << text_of("log");

    EXPECT_EQ(eval("performance.getEntriesByType('resource').filter(e => !e.name.startsWith(location.origin)).length"),
              "0")
        << "the page loads something from elsewhere";
}

// In a window as narrow as a phone's or a side panel, the page fits its width: the screen is
// scaled down, square, and nothing scrolls sideways.
TEST_F(LiveView, ThePageFitsANarrowWindow)
{
    for (int width : {420, 360}) {
        SCOPED_TRACE(width);
        std::string err;
        ASSERT_TRUE(browser_open(&b, url, width, 800, &err)) << err;
        ASSERT_TRUE(wait_until([&] { return eval("document.readyState") == "complete"; }, 20000));
        EXPECT_EQ(eval("String(document.documentElement.scrollWidth <= window.innerWidth)"), "true")
            << eval("document.documentElement.scrollWidth + ' > ' + window.innerWidth");
        std::string r = eval("(() => { const r = document.getElementById('screen').getBoundingClientRect(); "
                             "return r.left + ' ' + r.right + ' ' + r.width + ' ' + r.height; })()");
        double left = 0, right = 0, w = 0, h = 0;
        ASSERT_EQ(sscanf(r.c_str(), "%lf %lf %lf %lf", &left, &right, &w, &h), 4) << r;
        EXPECT_GE(left, 0) << r;
        EXPECT_LE(right, width) << r;
        // At 420 the screen must be wider than 294 pixels and at 360 wider than 252, so it cannot
        // meet the edge checks by shrinking to almost nothing.
        EXPECT_GT(w, width * 0.7) << r;
        EXPECT_EQ(w, h) << r;
        // The controls are there below it, inside the window too.
        std::string reboot = eval("String(document.getElementById('reboot').getBoundingClientRect().right)");
        EXPECT_LE(atof(reboot.c_str()), width) << reboot;
    }
}

TEST_F(LiveView, ButtonsReachTheSimulator)
{
    std::string port = host.substr(host.rfind(':') + 1);
    // A page of another site that reached us by a name of its own that resolves to 127.0.0.1
    // (even one that somehow had the secret).
    EXPECT_EQ(http_status_line("POST /reboot HTTP/1.1\r\nHost: evil.example:" + port +
                               "\r\nOrigin: http://evil.example:" + port + "\r\n" + cookie() +
                               "Content-Length: 0\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 421 Misdirected Request")
        << "a page under a foreign name pressed reboot";
    EXPECT_EQ(http_status_line("GET /state HTTP/1.1\r\nHost: evil.example:" + port + "\r\n" + cookie() +
                               "Connection: close\r\n\r\n"),
              "HTTP/1.1 421 Misdirected Request")
        << "a page under a foreign name read the state";
    EXPECT_EQ(http_status_line("POST /fan HTTP/1.1\r\n" + cookie() + "Host: " + host +
                               "\r\nOrigin: http://elsewhere.example\r\nContent-Type: "
                               "application/x-www-form-urlencoded\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
                               "byte=0x11"),
              "HTTP/1.1 403 Forbidden")
        << "a page from elsewhere pressed a button";

    eval("document.getElementById('fan-byte').value = '0x2B'");
    click("fan-send");
    EXPECT_TRUE(wait_until([&] { return lcdctl(s, {"fan"}).out == "fan: group 2 position 11\n"; }, 10000))
        << lcdctl(s, {"fan"}).out;
    EXPECT_TRUE(wait_until([&] { return text_of("fan").find("0x2B (group 2, position 11)") == 0; }, 15000))
        << text_of("fan");
    EXPECT_EQ(read_file(s.dir + "/sim.out").find("0x11"), std::string::npos) << "the refused byte was sent";

    eval("document.getElementById('fan-byte').value = '0x1FF'");
    click("fan-send");
    EXPECT_TRUE(wait_until([&] { return text_of("note").find("fan: a byte 0..255") == 0; }, 15000)) << text_of("note");

    const std::string udc = s.root + "/sys/class/udc/13500000.otg/state";
    for (const char *id : {"usb-detached", "usb-suspended", "usb-configured"}) {
        SCOPED_TRACE(id);
        std::string state = eval("document.getElementById('" + std::string(id) + "').dataset.state");
        click(id);
        EXPECT_TRUE(wait_until([&] { return read_file(udc) == state + "\n"; }, 15000)) << read_file(udc);
        EXPECT_TRUE(wait_until([&] { return text_of("usb") == state; }, 15000)) << text_of("usb");
    }

    ASSERT_EQ(lcdctl(s, {"rotate", "180"}).status, 0);
    ASSERT_TRUE(wait_until([&] { return text_of("rotation") == "180\u00b0 (code 2)"; }, 15000)) << text_of("rotation");
    click("reboot");
    EXPECT_TRUE(wait_until(
        [&] { return read_file(s.dir + "/sim.out").find("lcdsim: reboot: restarting the device") != std::string::npos; },
        15000));
    EXPECT_TRUE(wait_until([&] { return count_of(sim_log(s), "init_tty done!") == 1 &&
                                        read_file(s.state + "/mainapp.prev.log").find("main start!") != std::string::npos; },
                           15000))
        << "the device did not start again";
    EXPECT_TRUE(wait_until([&] { return text_of("rotation") == "0\u00b0 (code 0)"; }, 15000))
        << "a restarted device shows pictures upright: " << text_of("rotation");
    RunResult r = lcdctl(s, {"ack"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Many connections that each send a header line every second and never end their requests:
// the page's own requests must still be answered, and the slow ones end once their time is up.
TEST_F(LiveView, ThePageKeepsWorkingBesideClientsThatTrickle)
{
    int port = atoi(host.c_str() + host.rfind(':') + 1);
    std::string start = "GET /state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const int n = 40;
    std::vector<int> slow;
    for (int i = 0; i < n; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    }
    std::atomic<int> ended{0};
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        std::vector<bool> done(slow.size());
        for (int line = 0; !stop; line++) {
            for (size_t i = 0; i < slow.size(); i++) {
                char buf[256];
                if (done[i])
                    continue;
                ssize_t got = recv(slow[i], buf, sizeof buf, MSG_DONTWAIT);
                if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    done[i] = true;
                    ended++;
                    continue;
                }
                std::string h = "X-Slow-" + std::to_string(line) + ": 1\r\n";
                if (send(slow[i], h.data(), h.size(), MSG_NOSIGNAL) < 0) {
                }
            }
            for (int t = 0; t < 10 && !stop; t++)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    eval("document.getElementById('fan-byte').value = '0x4C'");
    click("fan-send");
    EXPECT_TRUE(wait_until([&] { return text_of("fan").find("0x4C (group 4, position 12)") == 0; }, 15000))
        << "the page got no answer beside " << n - ended << " slow clients: " << text_of("fan") << " / "
        << text_of("note");
    EXPECT_TRUE(wait_until([&] { return ended == n; }, LiveViewLimits().request_ms + 20000))
        << n - ended << " slow clients stay past their time";
    stop = true;
    trickle.join();
    for (int fd : slow)
        close(fd);
    show(3);
    EXPECT_LT(wait_page_shows_screen(), 3) << "the page's screen stopped";
}

}  // namespace
