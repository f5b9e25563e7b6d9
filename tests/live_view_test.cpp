// The live view's pieces with logic of their own: its address option, the Host names it
// answers to, its reading of the host link's command stream for the rotation the host set; and
// its server, on loopback in a scratch folder, against requests from elsewhere, requests
// without its secret, other users, long polls and clients that send slowly.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "device_paths.h"
#include "device/link.h"
#include "live_view.h"
#include "scratch_dir.h"

namespace {

TEST(LiveViewAddress, ParsesPortAndAddressLoopbackByDefault)
{
    struct Case {
        const char *text;
        bool ok;
        const char *addr;
        int port;
    } cases[] = {
        {"8080", true, "127.0.0.1", 8080},
        {"0", true, "127.0.0.1", 0},
        {"127.0.0.1:9000", true, "127.0.0.1", 9000},
        {"0.0.0.0:9000", true, "0.0.0.0", 9000},
        {"[::1]:9000", true, "::1", 9000},
        {"localhost:80", true, "localhost", 80},
        {"", false, "", 0},
        {"65536", false, "", 0},
        {"-1", false, "", 0},
        {"80x", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {":8080", false, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string addr, err;
        // Starts at a value that no accepted case expects, so a parse that reports success without
        // setting the port fails below.
        int port = -1;
        ASSERT_EQ(live_view_parse_address(c.text, &addr, &port, &err), c.ok) << err;
        if (c.ok) {
            EXPECT_EQ(addr, c.addr);
            EXPECT_EQ(port, c.port);
        } else {
            // A refusal has to name the option, so that the user can tell which argument was
            // wrong.
            EXPECT_NE(err.find("--http"), std::string::npos) << err;
        }
    }
}

TEST(LiveViewHost, OnlyItsOwnNamesAtItsOwnPort)
{
    struct Case {
        const char *host;
        const char *addr;  // as given to --http
        bool ours;
    } cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", true},
        {"localhost:8080", "127.0.0.1", true},
        {"LocalHost:8080", "127.0.0.1", true},
        {"127.0.0.2:8080", "127.0.0.1", true},
        {"[::1]:8080", "127.0.0.1", true},
        {"evil.example:8080", "127.0.0.1", false},
        {"localhost.evil.example:8080", "127.0.0.1", false},
        {"127.0.0.1.evil.example:8080", "127.0.0.1", false},
        {"127.0.0.1:8081", "127.0.0.1", false},
        {"127.0.0.1", "127.0.0.1", false},            // port 80
        {"127.0.0.1:", "127.0.0.1", false},
        {"127.0.0.1:08080", "127.0.0.1", true},
        {"127.0.0.1:8080x", "127.0.0.1", false},
        {"127.0.0.1:+8080", "127.0.0.1", false},
        {"127.1:8080", "127.0.0.1", false},           // browsers send it as 127.0.0.1
        {"::1:8080", "127.0.0.1", false},
        {"[::1]", "127.0.0.1", false},
        {"[localhost]:8080", "127.0.0.1", false},
        {"[::1]x:8080", "127.0.0.1", false},
        {"192.168.1.20:8080", "127.0.0.1", false},
        {"", "127.0.0.1", false},
        {"lcd.lan:8080", "lcd.lan", true},
        {"LCD.LAN:8080", "lcd.lan", true},
        {"other.lan:8080", "lcd.lan", false},
        {"192.168.1.20:8080", "192.168.1.20", true},
        {"192.168.1.21:8080", "192.168.1.20", false},
        {"192.168.1.21:8080", "0.0.0.0", true},
        {"[fe80::1]:8080", "::", true},
        {"10.0.0.7:8080", "::", true},
        {"mypc.lan:8080", "0.0.0.0", false},
        {"localhost:8080", "0.0.0.0", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " on " + c.addr);
        EXPECT_EQ(live_view_host_is_ours(c.host, c.addr, 8080), c.ours);
    }
    EXPECT_TRUE(live_view_host_is_ours("localhost", "127.0.0.1", 80));
}

// Builds a frame under the default link settings, which a HostLinkTap made without arguments has
// to understand.
std::vector<unsigned char> frame(int code, const std::vector<unsigned char> &args = {})
{
    return make_frame(default_link_settings(), code, 7, args);
}

void append(std::vector<unsigned char> *stream, const std::vector<unsigned char> &bytes)
{
    stream->insert(stream->end(), bytes.begin(), bytes.end());
}

// A payload block that starts with what looks like a rotation frame: only a tap that passes
// over payload blocks leaves the rotation alone.
std::vector<unsigned char> payload_posing_as(int rotation)
{
    std::vector<unsigned char> block = frame(kCmdRotation, byte_arg(rotation));
    // Growing the block keeps the frame at its front and fills the rest with 0x55, so the result
    // has the exact length of a payload block.
    block.resize(kPayloadLen, 0x55);
    return block;
}

// Show image, upload and discard are each followed here by one payload block. Every such block
// poses as rotation 3, as does the frame under the wrong key, so a tap that loses its place or
// accepts that key reports 3 where 1 is expected.
TEST(HostLinkTap, FollowsFramesAndPassesOverPayloadBlocksInAnyChunking)
{
    std::vector<unsigned char> stream;
    append(&stream, frame(kCmdRotation, byte_arg(1)));
    append(&stream, frame(kCmdShowImage, image_args(1000)));
    append(&stream, payload_posing_as(3));
    append(&stream, frame(kCmdUpload, upload_args("/media/test.jpg", 10)));
    append(&stream, payload_posing_as(3));
    append(&stream, frame(kCmdDiscard));
    append(&stream, payload_posing_as(3));
    append(&stream, frame(kCmdAck));
    // One flipped bit in the key is enough to make this frame foreign. The tap must ignore its
    // rotation yet stay in step, or the genuine frame after it would be lost.
    std::vector<unsigned char> wrong_key = make_frame([] {
        LinkSettings s = default_link_settings();
        s.key[0] ^= 1;
        return s;
    }(), kCmdRotation, 1, byte_arg(3));
    append(&stream, wrong_key);
    // Marks the end of everything that must leave the rotation at 1, so that it can be checked
    // before the last frame sets 2.
    size_t after_first = stream.size();
    append(&stream, frame(kCmdRotation, byte_arg(2)));

    // Chunks of 1 and 7 bytes split frames at awkward places, while the larger ones can carry the
    // end of one piece and the start of the next in a single feed. With stream.size() the min
    // below passes all bytes up to after_first at once.
    for (size_t chunk : {size_t(1), size_t(7), size_t(512), size_t(4096), stream.size()}) {
        SCOPED_TRACE(chunk);
        HostLinkTap tap;
        // The time stays 0 for all chunks, so the pause rule tested below plays no part.
        for (size_t off = 0; off < after_first; off += chunk)
            tap.feed(stream.data() + off, std::min(chunk, after_first - off), 0);
        EXPECT_EQ(tap.rotation(), 1);
        tap.feed(stream.data() + after_first, stream.size() - after_first, 0);
        EXPECT_EQ(tap.rotation(), 2);
    }
}

// The limit is inclusive. Bytes fed at 1000 and again at 3000 are 2000 ms apart, so the 200 old
// bytes are dropped and the rotation frame is read whole, giving 3. At 2999 the gap is 1999 ms, so
// the new bytes are taken as the rest of the cut frame and the rotation stays 0.
TEST(HostLinkTap, APauseOfTwoSecondsStartsAFreshFrameAsTheDeviceDoes)
{
    std::vector<unsigned char> rotate = frame(kCmdRotation, byte_arg(3));
    std::vector<unsigned char> ack = frame(kCmdAck);
    std::vector<unsigned char> show = frame(kCmdShowImage, image_args(1000));
    struct Case {
        const char *what;
        std::vector<unsigned char> cut;  // sent, then the pause
        long long pause_ms;
        int rotation;                    // after a whole rotation frame follows
    } cases[] = {
        {"part of a frame, long pause", std::vector<unsigned char>(ack.begin(), ack.begin() + 200), 2000, 3},
        {"part of a frame, short pause", std::vector<unsigned char>(ack.begin(), ack.begin() + 200), 1999, 0},
        {"a cut payload block", [&] {
             // A whole show-image frame and the first 5000 bytes of its payload. Without a fresh
             // start after the pause, the rotation frame would be swallowed as more of that
             // payload.
             std::vector<unsigned char> v = show;
             v.resize(v.size() + 5000, 0);
             return v;
         }(), 2500, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HostLinkTap tap;
        tap.feed(c.cut.data(), c.cut.size(), 1000);
        tap.feed(rotate.data(), rotate.size(), 1000 + c.pause_ms);
        EXPECT_EQ(tap.rotation(), c.rotation);
    }
    HostLinkTap tap;
    tap.feed(rotate.data(), rotate.size(), 0);
    tap.reset();
    EXPECT_EQ(tap.rotation(), 0) << "a restarted device shows pictures upright";
}

// The live view on 127.0.0.1 over a scratch folder: an empty device root, a device log and a
// control fifo whose lines the test reads.
class LiveViewServer : public ::testing::Test {
protected:
    // Makes the folder's contents, then starts the view. The relative names used here and the
    // dir.path() names in restart must mean the same files, so the working directory has to be the
    // scratch folder. Tests that plant something in the folder do so before calling this.
    void start(const LiveViewLimits &limits = LiveViewLimits())
    {
        ASSERT_TRUE(dir.ok());
        ASSERT_EQ(mkdir("root", 0755), 0);
        ScratchDir::put("mainapp.log", "main start!\ninit_tty done!\n");
        ScratchDir::put(udc_state, "configured\n");
        // One full picture of 400 x 400 pixels at 4 bytes each, 640000 bytes, so that a request
        // for the screen has something to encode.
        ScratchDir::put(std::string("root/") + FB_PATH, std::string(400 * 400 * 4, '\x40'));
        ASSERT_EQ(mkfifo("lcdsim.ctl", 0600), 0);
        // Without O_NONBLOCK this open would wait until a writer comes. It is done before the view
        // starts so that the fifo already has a reader, without which a non-blocking open for
        // writing fails. The flag also lets control_lines stop when the fifo is empty.
        ctl = open("lcdsim.ctl", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(ctl, 0);
        restart(limits);
    }
    // Starts the live view (again) over the folder start made.
    void restart(const LiveViewLimits &limits = LiveViewLimits())
    {
        std::string err;
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        // The printed address is then the one place to learn the port and the secret.
        ASSERT_EQ(live_view_start({dir.path() + "/root", dir.path() + "/mainapp.log", dir.path() + "/lcdsim.ctl"},
                                  "127.0.0.1", 0, &url, &err, limits),
                  0)
            << err;
        port = atoi(url.c_str() + url.rfind(':') + 1);
        ASSERT_GT(port, 0) << url;
        size_t at = url.find("/?secret=");
        ASSERT_NE(at, std::string::npos) << url;
        // Skips the 9 characters of "/?secret=" and takes the rest of the address as the secret.
        secret = url.substr(at + 9);
    }
    void TearDown() override
    {
        // Runs also after a test that has stopped the view itself or was skipped before start, so
        // the stop must bear being called with nothing running. It comes before the close so that
        // a running view does not write to a fifo without a reader.
        live_view_stop();
        if (ctl >= 0)
            close(ctl);
    }

    // A connected socket to the live view, or -1.
    int connect_to_view()
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
        return fd;
    }

    // Sends request whole and returns the answer up to the server's close, or what came within
    // timeout_ms. From the address from, when given (any of 127.0.0.0/8 is this machine).
    std::string exchange(const std::string &request, int timeout_ms = 10000, const char *from = nullptr)
    {
        int fd = from == nullptr ? connect_to_view() : connect_from(from);
        std::string answer;
        // A failed connect or a short send gives an empty answer, which callers see as an empty
        // status line. MSG_NOSIGNAL turns a write to a connection the server has closed into an
        // error; a SIGPIPE would end the whole test program.
        if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            if (fd >= 0)
                close(fd);
            return answer;
        }
        // The end is fixed once and each poll gets what is left of it, so an answer that trickles
        // in cannot stretch the wait beyond timeout_ms.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            // The test for time left must come before poll, which takes a negative timeout as
            // waiting without end.
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // Zero is the server's close, the usual end of an answer. This is why most requests
            // here ask for "Connection: close": on a connection kept open the loop would run until
            // the timeout.
            if (n <= 0)
                break;
            answer.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        return answer;
    }

    // Like connect_to_view, but with a chosen source address, so that one machine can look like
    // several clients. The bind must come before the connect, which would otherwise pick the
    // source itself; the port left at 0 in me lets the system choose one.
    int connect_from(const char *from)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{}, me{};
        a.sin_family = me.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        inet_pton(AF_INET, from, &me.sin_addr);
        if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0 ||
                        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)) {
            close(fd);
            fd = -1;
        }
        return fd;
    }

    static std::string status_line(const std::string &answer) { return answer.substr(0, answer.find("\r\n")); }
    // The value of the first header with this name, spelled exactly so, or "" when there is none.
    // A match beyond the blank line belongs to the body and does not count. The 4 added to the
    // name's length covers the line break before it and the colon and space after it.
    static std::string header(const std::string &answer, const std::string &name)
    {
        size_t at = answer.find("\r\n" + name + ": ");
        if (at == std::string::npos || at > answer.find("\r\n\r\n"))
            return "";
        at += name.size() + 4;
        return answer.substr(at, answer.find("\r\n", at) - at);
    }

    std::string here() const { return "127.0.0.1:" + std::to_string(port); }
    // The cookie the page's requests carry once it was opened at the printed address.
    std::string cookie() const { return "Cookie: lcdsim_view_" + std::to_string(port) + "=" + secret + "\r\n"; }
    // A request as the opened page makes it: the secret travels in the cookie and not in the path.
    std::string page_get(const std::string &path)
    {
        return "GET " + path + " HTTP/1.1\r\nHost: " + here() + "\r\n" + cookie() + "Connection: close\r\n\r\n";
    }

    // The control lines the live view has sent so far.
    std::string control_lines()
    {
        // Reading takes the lines out of the fifo, so a second call returns only what came since.
        // The loop ends on 0 when no writer has the fifo open and on -1 when one has but nothing
        // waits. Tests compare right after an answer, so a control line has to be written before
        // its request is answered.
        std::string lines;
        char buf[256];
        for (ssize_t n; (n = read(ctl, buf, sizeof buf)) > 0;)
            lines.append(buf, static_cast<size_t>(n));
        return lines;
    }

    const std::string udc_state = std::string("root/") + UDC_DIR + "/state";
    ScratchDir dir;
    int ctl = -1;
    int port = 0;
    std::string url;     // as lcdsim prints it
    std::string secret;  // the secret in it
};

// A page of another site reaches the live view under a name of its own that resolves to
// 127.0.0.1: the browser then sends that name as the Host, and the page's own origin.
TEST_F(LiveViewServer, EveryRouteAnswersOnlyUnderItsOwnHost)
{
    start();
    const std::string P = std::to_string(port);
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    struct Case {
        std::string method_path;
        std::string headers;  // besides Connection: close
        std::string body;
        std::string status;
    } cases[] = {
        {"GET /state", "Host: 127.0.0.1:" + P + "\r\n", "", "200 OK"},
        {"GET /state", "Host: localhost:" + P + "\r\n", "", "200 OK"},
        {"GET /state", "Host: evil.example:" + P + "\r\n", "", "421 Misdirected Request"},
        {"GET /", "Host: evil.example:" + P + "\r\n", "", "421 Misdirected Request"},
        {"GET /screen.jpg?after=0", "Host: evil.example:" + P + "\r\n", "", "421 Misdirected Request"},
        {"GET /nothing", "Host: evil.example:" + P + "\r\n", "", "421 Misdirected Request"},
        {"GET /nothing", "Host: 127.0.0.1:" + P + "\r\n", "", "404 Not Found"},
        {"GET /state", "Host: 127.0.0.1:1\r\n", "", "421 Misdirected Request"},
        {"GET /state", "", "", "400 Bad Request"},
        {"GET /state", "Host: 127.0.0.1:" + P + "\r\nHost: evil.example:" + P + "\r\n", "", "400 Bad Request"},
        {"POST /reboot", "Host: evil.example:" + P + "\r\nOrigin: http://evil.example:" + P + "\r\n" + form, "",
         "421 Misdirected Request"},
        {"POST /fan", "Host: evil.example:" + P + "\r\nOrigin: http://evil.example:" + P + "\r\n" + form,
         "byte=0x11", "421 Misdirected Request"},
        {"POST /usb", "Host: evil.example:" + P + "\r\n" + form, "state=suspended", "421 Misdirected Request"},
        {"POST /fan", "Host: 127.0.0.1:" + P + "\r\nOrigin: http://evil.example:" + P + "\r\n" + form,
         "byte=0x12", "403 Forbidden"},
        {"POST /fan", "Host: 127.0.0.1:" + P + "\r\nOrigin: http://localhost:" + P + "\r\n" + form, "byte=0x13",
         "403 Forbidden"},
        {"POST /fan", "Host: localhost:" + P + "\r\nOrigin: http://localhost:" + P + "\r\n" + form, "byte=0x14",
         "200 OK"},
        {"POST /reboot", "Host: 127.0.0.1:" + P + "\r\n" + form, "", "200 OK"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method_path + " " + c.headers);
        // The valid cookie goes with every request, so a refusal can come only from the Host or
        // the Origin.
        std::string request = c.method_path + " HTTP/1.1\r\n" + c.headers + cookie() + "Connection: close\r\n";
        if (c.method_path.rfind("POST", 0) == 0)
            request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
        std::string answer = exchange(request + "\r\n" + c.body);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 " + c.status) << answer;
        // A refusal must carry neither the device log, which /state returns under "log", nor the
        // secret.
        if (c.status != "200 OK") {
            EXPECT_EQ(answer.find("\"log\""), std::string::npos) << "the device log went out: " << answer;
            EXPECT_EQ(answer.find(secret), std::string::npos) << "the secret went out: " << answer;
        }
    }
    // Byte 0x14 is 20, the one fan request that passed. A leak of the refused ones would show as
    // fan 17, 18 or 19.
    EXPECT_EQ(control_lines(), "fan 20\nreboot\n") << "only the requests under our own Host reach the simulator";
    // The refused request for state=suspended must leave the file as start wrote it.
    EXPECT_EQ(ScratchDir::get(udc_state), "configured\n");
}

// Every local user can reach the port; only who has the secret (from lcdsim's output or its
// 0600 file) gets more than 403, on every route, and the URL's secret leaves the cookie.
TEST_F(LiveViewServer, EveryRouteAnswersOnlyWithTheSecret)
{
    start();
    std::string other = secret;
    // Changes the first character to another letter of the same alphabet, so the wrong secret has
    // the right length and form and differs in content alone.
    other[0] = other[0] == 'A' ? 'B' : 'A';
    const std::string with_url = "secret=" + secret;
    const std::string P = std::to_string(port);
    struct Route {
        std::string method, path, body, status;  // path's query without the secret
    } routes[] = {
        {"GET", "/", "", "200 OK"},
        {"GET", "/screen.jpg?after=0", "", "200 OK"},
        {"GET", "/state", "", "200 OK"},
        {"GET", "/nothing", "", "404 Not Found"},
        {"POST", "/fan", "byte=0x21", "200 OK"},
        {"POST", "/usb", "state=suspended", "200 OK"},
        {"POST", "/reboot", "", "200 OK"},
        {"POST", "/state", "", "404 Not Found"},
    };
    // The near misses are chosen against loose matching: a shortened or lengthened secret against
    // comparing prefixes, "Secret" against ignoring case, and the cookie name with a 1 before the
    // port (lcdsim_view_143210 for port 43210) against comparing only the end of the name.
    struct Key {
        const char *what;
        std::string query;    // added to the path's query
        std::string headers;
        bool works;
    } keys[] = {
        {"none", "", "", false},
        {"a wrong secret in the URL", "secret=" + other, "", false},
        {"the secret cut short", "secret=" + secret.substr(0, secret.size() - 1), "", false},
        {"the secret and more", "secret=" + secret + "x", "", false},
        {"an empty secret", "secret=", "", false},
        {"the secret under another name", "Secret=" + secret, "", false},
        {"the secret as a header", "", "X-Secret: " + secret + "\r\n", false},
        {"a wrong cookie", "", "Cookie: lcdsim_view_" + P + "=" + other + "\r\n", false},
        {"the secret in another port's cookie", "", "Cookie: lcdsim_view_1" + P + "=" + secret + "\r\n", false},
        {"the URL's secret", with_url, "", true},
        {"the URL's secret after another parameter", "x=1&" + with_url, "", true},
        {"the cookie", "", cookie(), true},
        {"the cookie among others", "", "Cookie: a=1; lcdsim_view_" + P + "=" + secret + "; b=2\r\n", true},
    };
    // Counts the keys that open the view. Each of them presses the fan and the reboot once, which
    // gives the number of control lines expected at the end.
    int works = 0;
    for (const Key &k : keys)
        works += k.works;
    for (const Route &r : routes) {
        for (const Key &k : keys) {
            SCOPED_TRACE(r.method + " " + r.path + " with " + k.what);
            std::string path = r.path;
            // A path that already has a query, such as /screen.jpg?after=0, is extended with "&";
            // the others get their "?".
            if (!k.query.empty())
                path += (path.find('?') == std::string::npos ? "?" : "&") + k.query;
            std::string request = r.method + " " + path + " HTTP/1.1\r\nHost: " + here() + "\r\n" + k.headers +
                                  "Connection: close\r\n";
            if (r.method == "POST")
                request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(r.body.size()) + "\r\n";
            std::string answer = exchange(request + "\r\n" + r.body);
            std::string set_cookie = header(answer, "Set-Cookie");
            if (!k.works) {
                // Without the secret even /nothing answers 403 and not 404, so the status does not
                // tell which routes exist.
                EXPECT_EQ(status_line(answer), "HTTP/1.1 403 Forbidden") << answer;
                EXPECT_EQ(set_cookie, "");
                EXPECT_EQ(answer.find(secret), std::string::npos) << answer;
                continue;
            }
            EXPECT_EQ(status_line(answer), "HTTP/1.1 " + r.status) << answer;
            // The cookie is set only when the secret came in the URL, on a 404 as well. HttpOnly
            // keeps scripts from reading it, and SameSite=Strict keeps the browser from sending it
            // with requests started by other sites.
            if (k.query.empty())
                EXPECT_EQ(set_cookie, "") << "the cookie was already there";
            else
                EXPECT_EQ(set_cookie, "lcdsim_view_" + P + "=" + secret + "; Path=/; HttpOnly; SameSite=Strict");
        }
    }
    // The routes are the outer loop, so all fan presses come before the first reboot. Adding one
    // line at each end per working key gives that order: after two rounds it is fan 33 twice, then
    // reboot twice. Byte 0x21 is 33, and the /usb requests send no control line.
    std::string want;
    for (int i = 0; i < works; i++)
        want = "fan 33\n" + want + "reboot\n";
    EXPECT_EQ(control_lines(), want) << "only the presses with the secret reach the simulator";
}

// The secret's file: made afresh at each start with a new secret, mode 0600, never written
// through a link planted at its name, kept from other users, gone when the view stops.
TEST_F(LiveViewServer, TheSecretIsInAFileOnlyItsUserReads)
{
    ScratchDir::put("victim.txt", "vic's notes\n");
    // The link is planted before start, so the view finds its file name already taken by a way
    // into another file.
    ASSERT_EQ(symlink("victim.txt", "live-view.secret"), 0);
    start();
    EXPECT_EQ(ScratchDir::get("victim.txt"), "vic's notes\n") << "the secret was written through a link";
    // Each character of this 64-letter alphabet carries 6 bits: 22 characters hold 132, while 21
    // would hold only 126.
    EXPECT_GE(secret.size(), 22u) << "fewer than 128 bits";
    // These characters need no escaping in a URL or a cookie, so the secret can be used in both as
    // it stands.
    EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << url;
    struct stat st {};
    // lstat does not follow links, so a link left in place would show as one and fail the check
    // for a regular file.
    ASSERT_EQ(lstat("live-view.secret", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(ScratchDir::get("live-view.secret"), secret + "\n");

    std::string first = secret;
    live_view_stop();
    EXPECT_FALSE(ScratchDir::exists("live-view.secret")) << "the old secret stays behind";
    // Starts again in the same folder with the control fifo still open, to see that a new secret
    // is made and the old one is not reused.
    restart();
    EXPECT_NE(secret, first);
    EXPECT_EQ(ScratchDir::get("live-view.secret"), secret + "\n");
    live_view_stop();

    // A folder others can write does not take the secret: another user could have made the name.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    std::string err, ignored;
    // The start must fail and say why. The view was stopped above, so the folder's mode is what is
    // being refused here.
    EXPECT_EQ(live_view_start({dir.path() + "/root", dir.path() + "/mainapp.log", dir.path() + "/lcdsim.ctl"},
                              "127.0.0.1", 0, &ignored, &err),
              -1);
    EXPECT_NE(err.find("others can write"), std::string::npos) << err;
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
}

// Another user who can reach the folder cannot read the file: only its mode stands between.
TEST_F(LiveViewServer, AnotherUserCannotReadTheSecret)
{
    // Changing to another user id needs root, so the test can run only there.
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as uid 2001 takes root";
    start();
    // Lets others enter the folder but not write to it, so the folder itself no longer bars the
    // way.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    pid_t child = fork();
    if (child == 0) {
        // The order matters: groups and group id go first, because once the user id is given up
        // the process may no longer change them. Setting the real, effective and saved ids
        // together leaves no way back to root. Exit code 2 marks a failure here as distinct from a
        // secret that could be opened.
        if (setgroups(0, nullptr) != 0 || setresgid(2001, 2001, 2001) != 0 || setresuid(2001, 2001, 2001) != 0)
            _exit(2);
        int fd = open("live-view.secret", O_RDONLY);
        // Only a refusal for lack of permission counts as success, so a missing file does not pass
        // for a protected one. _exit leaves the child without running the parent's exit handlers
        // or the rest of the tests.
        _exit(fd < 0 && errno == EACCES ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "uid 2001 read the secret: " << status;
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
}

// Held long polls of the screen, with and without the secret, from the browser's own address
// and from others: the page's state is answered every time beside them.
TEST_F(LiveViewServer, HeldPollsLeaveThePageItsAnswers)
{
    start();
    struct Case {
        int polls;
        std::vector<const char *> from;
        bool with_secret;
    } cases[] = {
        {16, {"127.0.0.1"}, false},
        {16, {"127.0.0.1"}, true},
        {64, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, false},
        {64, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.polls) + " from " + c.from[0] + (c.with_secret ? " with" : " without") +
                     " the secret");
        // Asks for a picture far beyond the current one, so the server has nothing newer to send
        // and holds the request instead of answering at once.
        std::string poll = "GET /screen.jpg?after=999999999" + std::string(c.with_secret ? "&secret=" + secret : "") +
                           " HTTP/1.1\r\nHost: " + here() + "\r\nConnection: close\r\n\r\n";
        std::atomic<bool> stop{false};
        std::atomic<int> refused{0}, told_to_wait{0};
        std::vector<std::thread> pollers;
        for (int i = 0; i < c.polls; i++) {
            // Each polls again as soon as it is answered, after Retry-After as the page does.
            pollers.emplace_back([&, i] {
                while (!stop) {
                    std::string a = exchange(poll, 5000, c.from[i % c.from.size()]);
                    refused += status_line(a) == "HTTP/1.1 403 Forbidden";
                    std::string later = header(a, "Retry-After");
                    told_to_wait += !later.empty();
                    // Waits out the seconds of Retry-After in steps of 100 ms, so 2 becomes 20
                    // steps and a stop is noticed soon. A missing header gives atoi an empty
                    // string, thus 0 and no wait.
                    for (int t = 0; t < 10 * atoi(later.c_str()) && !stop; t++)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    // No answer at all means a failed connection or a timeout; the short pause
                    // keeps the thread from spinning on it.
                    if (a.empty())
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
        }
        // Gives the pollers time to occupy the view before the page asks for its state.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int round = 0; round < 10; round++) {
            SCOPED_TRACE(round);
            std::string answer = exchange(page_get("/state"), 20000);
            EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << answer;
        }
        // The pollers are joined before their counters are read and before the locals they hold by
        // reference go away. A thread inside exchange does not look at stop, so the join can take
        // up to that call's 5 seconds.
        stop = true;
        for (std::thread &t : pollers)
            t.join();
        // With the secret no poll may be refused, but some must be told to come back later, which
        // shows that not all were held. Without it the polls get 403.
        if (c.with_secret) {
            EXPECT_EQ(refused, 0);
            EXPECT_GT(told_to_wait, 0) << "every poll was held";
        } else {
            EXPECT_GT(refused, 0);
        }
    }
}

// Clients that each send a header line now and then, never ending their heads, as many as
// the live view takes and more.
class SlowClients {
public:
    // Takes over the sockets and closes them at the end. Each gets a valid start of a request
    // without the blank line that would finish it, and the thread starts only after that. A failed
    // send is ignored here because trickle finds the ended connection on its next read.
    SlowClients(const std::vector<int> &fds, const std::string &host) : fds_(fds), ended_(fds.size())
    {
        for (int fd : fds_) {
            std::string start = "GET /state HTTP/1.1\r\nHost: " + host + "\r\n";
            if (send(fd, start.data(), start.size(), MSG_NOSIGNAL) < 0) {
            }
        }
        thread_ = std::thread([this] { trickle(); });
    }
    ~SlowClients()
    {
        // The thread must have finished before the sockets are closed; otherwise it could read
        // from a descriptor already closed or given to something else.
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            close(fd);
    }
    size_t ended() const { return ended_count_; }
    size_t answered(const std::string &status) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        // Counts the answers that begin with this status; connections closed without a word are
        // stored as "" and do not match.
        for (const std::string &a : answers_)
            n += a.rfind("HTTP/1.1 " + status, 0) == 0;
        return n;
    }

private:
    // A header line every 100 ms to each, until the server ends it: closes it, or answers.
    void trickle()
    {
        for (int line = 0; !stop_; line++) {
            for (size_t i = 0; i < fds_.size(); i++) {
                if (ended_[i])
                    continue;
                char buf[512];
                // MSG_DONTWAIT lets one thread look after all sockets. EAGAIN means the connection
                // is open with nothing to read; 0 is a close, a positive count is an answer, and
                // other errors such as a reset count as ended too.
                ssize_t n = recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT);
                if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    ended_[i] = true;
                    ended_count_++;
                    std::lock_guard<std::mutex> lock(mutex_);
                    answers_.push_back(n > 0 ? std::string(buf, static_cast<size_t>(n)) : "");
                    continue;
                }
                // A complete header line each time, so the client keeps showing life while its
                // head never ends. A server that only measures silence between reads would hold it
                // for good.
                std::string h = "X-Slow-" + std::to_string(line) + ": 1\r\n";
                if (send(fds_[i], h.data(), h.size(), MSG_NOSIGNAL) < 0) {
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::vector<int> fds_;
    std::vector<bool> ended_;                // trickle thread only
    std::atomic<size_t> ended_count_{0};
    mutable std::mutex mutex_;               // guards answers_
    std::vector<std::string> answers_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(LiveViewServer, SlowClientsNeitherStallOthersNorStayPastTheirTime)
{
    LiveViewLimits limits;
    // A short limit of 2 seconds for a request, so the test does not have to sit out the default.
    limits.request_ms = 2000;
    start(limits);
    // Three times what one client may hold, all from the same address, so the view has to end some
    // connections to make room for others.
    const int n = 3 * limits.per_client;
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
        int fd = connect_to_view();
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    SlowClients slow(fds, here());
    // The page asks from the same address as the slow clients and must still be answered while
    // they hold their connections.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        std::string answer = exchange(page_get("/state"));
        EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << "while " << n - slow.ended() << " slow clients are held";
    }
    // Allows 20 seconds beyond the limit for a slow machine; the loop below leaves as soon as all
    // have ended.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.request_ms + 20000);
    while (slow.ended() < static_cast<size_t>(n) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(slow.ended(), static_cast<size_t>(n)) << "slow clients stay though their time is up";
    // The two statuses show the two ways out: 408 for a client whose time ran out, 503 for one
    // ended in favour of another.
    EXPECT_GT(slow.answered("408 Request Timeout"), 0u) << "no slow client was told its time was up";
    EXPECT_GT(slow.answered("503 Service Unavailable"), 0u) << "no slow client made room for another";
    // The view must still serve once the slow clients are gone. This request does not ask for a
    // close, so exchange returns when the server closes or after its 10 seconds.
    EXPECT_EQ(status_line(exchange("GET /state HTTP/1.1\r\nHost: " + here() + "\r\n" + cookie() + "\r\n")),
              "HTTP/1.1 200 OK");
}

}  // namespace

namespace {

// The log pane shows each run of equal lines once with its count, so that an idle link's
// repeated line leaves room for what else the device said; runs apart stay apart.
TEST_F(LiveViewServer, TheLogPaneFoldsRunsOfEqualLines)
{
    start();
    std::string log = "main start!\ninit_tty done!\n";
    for (int i = 0; i < 40; i++)
        log += "time over!\n";
    log += "set_brightness 30\ntime over!\ntime over!\nlone line\n";
    // The log is replaced while the view runs, so /state has to show the file as it is now and not
    // as it was at the start.
    ScratchDir::put("mainapp.log", log);
    std::string answer = exchange(page_get("/state"));
    ASSERT_EQ(status_line(answer), "HTTP/1.1 200 OK") << answer;
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_NE(body.find("\"log\":[\"main start!\",\"init_tty done!\",\"time over! \\u00d740\",\"set_brightness 30\","
                        "\"time over! \\u00d72\",\"lone line\"]"),
              std::string::npos)
        << body;
}

}  // namespace
