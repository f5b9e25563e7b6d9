// lcdctl serve against a simulated device: other lcdctl calls go through it, it gives the device
// back its rotation, backlight and last picture after a reboot and after its port vanished and
// came back, a stream through it lives through both, its socket refuses what is not a whole
// request, and clients that do not read, crowd it or use up its descriptors hold up no other.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "programs_fixture.h"
#include "device/serve.h"

namespace {

const char *const kAnswers = "answers; gave it back";

class Serve : public SimWithPrograms {
protected:
    Serve() : SimWithPrograms(5) {}
    void SetUp() override
    {
        SimWithPrograms::SetUp();
        if (HasFatalFailure())
            return;
        service = start_lcdctl({"--timeout", "3", "serve"}, "serve");
        ASSERT_TRUE(wait_until([&] { return count_of(log(), kAnswers) == 1; }, 15000)) << log();
        // Each display's service has a socket of its own in the folder of them all.
        std::smatch m;
        const std::string said = log();
        ASSERT_TRUE(std::regex_search(said, m, std::regex("serve: listening on (\\S+) for "))) << said;
        socket_path = m[1];
        EXPECT_EQ(socket_path.rfind(s.dir + "/run/lcdctl/", 0), 0u) << socket_path;
    }
    void TearDown() override
    {
        if (service > 0) {
            kill(service, SIGTERM);
            EXPECT_EQ(wait_program(service, 10000), 0) << log();
            EXPECT_NE(access(socket_path.c_str(), F_OK), 0) << "the socket was left behind";
        }
        SimWithPrograms::TearDown();
    }
    std::string log() const { return read_file(s.dir + "/serve.out") + read_file(s.dir + "/serve.err"); }
    // Starts the service again with the shell's ulimit OPTIONS in force.
    void restart_service_with_ulimit(const std::string &options)
    {
        kill(service, SIGTERM);
        ASSERT_EQ(wait_program(service, 10000), 0) << log();
        unlink((s.dir + "/serve.out").c_str());  // the new service's lines, not the old one's
        service = start_program({"/bin/sh", "-c", "ulimit " + options + " && exec \"$@\"", "sh", LCDCTL_PATH,
                                 "--port", s.port, "--timeout", "3", "serve"},
                                s.dir, "serve");
        started.push_back(service);
        ASSERT_TRUE(wait_until([&] { return count_of(log(), kAnswers) == 1; }, 15000)) << log();
    }
    void ok(const std::vector<std::string> &args, const std::string &line)
    {
        RunResult r = lcdctl(s, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, line);
        EXPECT_EQ(r.err, "");
    }

    std::string socket_path;
    pid_t service = -1;
};

TEST_F(Serve, GivesTheDeviceBackItsSettingsAfterARebootAndAReplug)
{
    struct stat st;
    ASSERT_EQ(stat(socket_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ok({"rotate", "90"}, "rotate: pictures from the next one on turned 90 degrees\n");
    ok({"brightness", "35"}, "brightness: backlight set to 35\n");
    ok({"show", s.dir + "/pic.jpg"},
       "show: shown " + s.dir + "/pic.jpg (sent as it stands, " + std::to_string(picture.size()) + " bytes)\n");
    EXPECT_TRUE(shows_picture_turned(1));
    // The service owns the port: lcdctl on its own meets it there.
    RunResult alone = lcdctl(s, {"--no-service", "version"});
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.err.find("lcdctl: " + s.port + ": in use by pid " + std::to_string(service) + " ("), 0u)
        << alone.err;
    EXPECT_NE(alone.err.find(" serve); --wait SECONDS waits for it\n"), std::string::npos) << alone.err;

    RunResult r = lcdctl(s, {"reboot", "--wait"}, 70000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("reboot: the device ran its reboot command\nreboot: the device answers again after [0-9.]+ s\n"))) << r.out;
    EXPECT_EQ(count_of(read_file(s.state + "/mainapp.prev.log"), "main start!"), 1) << "the device did not restart";
    EXPECT_EQ(count_of(log(), kAnswers), 2) << log();
    EXPECT_TRUE(backlight_given_back("35")) << backlight();
    EXPECT_TRUE(shows_picture_turned(1)) << "the last picture, turned, is not back on the screen";

    std::string err;
    ASSERT_TRUE(sim_replug(&s, &err)) << err;
    EXPECT_TRUE(wait_until([&] { return count_of(log(), kAnswers) == 3; }, 20000)) << log();
    EXPECT_TRUE(backlight_given_back("35")) << backlight();
    EXPECT_TRUE(shows_picture_turned(1));
    EXPECT_NE(log().find("serve: device gone (the port hung up); waiting for it to come back\n"), std::string::npos)
        << log();
    EXPECT_NE(log().find("gave it back rotation 90°, brightness 35, the last picture (" +
                         std::to_string(picture.size()) + " bytes)\n"),
              std::string::npos)
        << log();
    ok({"version"}, "version: tavo_2024091003_01\n");
}

// A restart the link does not show (the application started again behind the open port, the
// port never quiet long enough for a missed answer): the idle service sees it in the device's
// state and gives the new device its rotation, backlight and last picture again all the same.
TEST_F(Serve, AnIdleServiceMendsARestartItWasNotToldOf)
{
    ok({"rotate", "90"}, "rotate: pictures from the next one on turned 90 degrees\n");
    ok({"brightness", "35"}, "brightness: backlight set to 35\n");
    ok({"show", s.dir + "/pic.jpg"},
       "show: shown " + s.dir + "/pic.jpg (sent as it stands, " + std::to_string(picture.size()) + " bytes)\n");
    ASSERT_TRUE(shows_picture_turned(1));
    ASSERT_TRUE(restart_unannounced()) << sim_output(s);
    EXPECT_TRUE(given_back_after_restart("35", [&] { return shows_picture_turned(1); }))
        << "backlight " << backlight() << "; device log:\n" << sim_log(s) << "service log:\n" << log();
    EXPECT_TRUE(wait_until([&] { return count_of(log(), "serve: the device restarted behind the port") == 1; }, 10000))
        << log();
    // A rotation set after the picture turns the pictures from the next one on, not the one shown:
    // the next restart gets the picture as it was shown, then the later rotation.
    ok({"rotate", "180"}, "rotate: pictures from the next one on turned 180 degrees\n");
    ASSERT_TRUE(restart_unannounced()) << sim_output(s);
    EXPECT_TRUE(wait_until([&] { return count_of(log(), "serve: the device restarted behind the port") == 2; }, 20000))
        << log();
    EXPECT_NE(log().find("; gave it back rotation 180°, brightness 35, the last picture ("), std::string::npos) << log();
    EXPECT_TRUE(wait_until([&] { return shows_picture_turned(1); }, 10000))
        << "giving the picture again turned it by the later rotation";
    ok({"version"}, "version: tavo_2024091003_01\n");
}

TEST_F(Serve, AStreamThroughItTakesAShowAndLivesThroughARestartAndAReplug)
{
    ok({"brightness", "35"}, "brightness: backlight set to 35\n");
    std::vector<unsigned char> logo = sim_framebuffer(s);
    pid_t stream = start_lcdctl({"--timeout", "2", "stream", "--pattern", "--seconds", "12", "--reconnect"}, "stream");
    ASSERT_TRUE(wait_until([&] { return sim_framebuffer(s) != logo; }, 15000)) << output("stream.err");

    ok({"show", s.dir + "/pic.jpg"},
       "show: shown " + s.dir + "/pic.jpg (sent as it stands, " + std::to_string(picture.size()) + " bytes)\n");

    ASSERT_TRUE(sim_reboot_from_board(s));
    EXPECT_TRUE(wait_until([&] { return count_of(log(), kAnswers) == 2; }, 20000)) << log();
    EXPECT_EQ(count_of(read_file(s.state + "/mainapp.prev.log"), "main start!"), 1) << "the device did not restart";
    std::string err;
    ASSERT_TRUE(sim_replug(&s, &err)) << err;
    EXPECT_TRUE(wait_until([&] { return count_of(log(), kAnswers) == 3; }, 20000)) << log();
    EXPECT_TRUE(backlight_given_back("35")) << backlight();

    EXPECT_EQ(wait_program(stream, 30000), 0) << output("stream.err");
    EXPECT_TRUE(std::regex_search(output("stream.out"), std::regex(", the device came back [0-9]+ times?\\)\n$")))
        << output("stream.out");
    EXPECT_NE(output("stream.err").find("lcdctl: the device is back after "), std::string::npos)
        << output("stream.err");
}

TEST_F(Serve, PagesThroughItLiveThroughARestart)
{
    write_file(s.dir + "/counter.json", R"({"background": "#000000", "widgets": [
        {"type": "text", "x": 0, "y": 100, "w": 400, "h": 200, "format": "{page.count}",
         "font": "DejaVu Sans Bold 120", "align": "center"}]})");
    std::vector<unsigned char> logo = sim_framebuffer(s);
    pid_t pages = start_lcdctl({"--timeout", "2", "pages", s.dir + "/counter.json", "--fps", "4", "--seconds", "10"},
                               "pages");
    ASSERT_TRUE(wait_until([&] { return sim_framebuffer(s) != logo; }, 15000)) << output("pages.err");

    ASSERT_TRUE(sim_reboot_from_board(s));
    // The restart is mended either way the service learns of it: the device gone and back, or
    // (the port never went quiet long enough, as on a busy machine) its start mark changed.
    EXPECT_TRUE(wait_until(
        [&] { return count_of(log(), kAnswers) + count_of(log(), "the device restarted behind the port") == 2; },
        20000))
        << log();
    std::vector<unsigned char> now = sim_framebuffer(s);
    EXPECT_TRUE(wait_until([&] { return sim_framebuffer(s) != now; }, 10000)) << "no page after the restart";
    now = sim_framebuffer(s);
    EXPECT_TRUE(wait_until([&] { return sim_framebuffer(s) != now; }, 10000)) << "the pages stopped";

    EXPECT_EQ(wait_program(pages, 30000), 0) << output("pages.err");
    EXPECT_TRUE(std::regex_search(output("pages.out"), std::regex("^pages: [0-9]+ pages of ")))
        << output("pages.out");
}

// A connection to the service, or -1.
int connect_service(const std::string &socket_path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Sends bytes on a fresh connection, ends the sending side, returns the reply's fields.
std::vector<std::string> ask(const std::string &socket_path, const std::string &bytes)
{
    int fd = connect_service(socket_path);
    std::vector<std::string> fields;
    if (fd >= 0 && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()) &&
        shutdown(fd, SHUT_WR) == 0) {
        std::string in;
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
            in.append(buf, static_cast<size_t>(n));
        size_t used = 0;
        std::string why;
        if (serve_parse(in.data(), in.size(), &fields, &used, &why) != ParseResult::complete)
            fields = {"unparsed", in};
    }
    close(fd);
    return fields;
}

TEST_F(Serve, TheSocketRefusesWhatIsNotAWholeRequestAndASecondService)
{
    const std::string hello = serve_encode({"lcdctl/1", "hello", s.port});
    std::vector<std::string> r = ask(socket_path, hello);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[1], "ok");
    EXPECT_EQ(r[2], s.port);
    EXPECT_EQ(r[3], "1");

    const struct {
        std::string bytes;
        std::vector<std::string> reply;
    } cases[] = {
        {hello.substr(0, hello.size() - 1),
         {"lcdctl/1", "error", "request",
          "the connection ended inside a request (" + std::to_string(hello.size() - 1) + " bytes of an incomplete request)"}},
        {"x", {"lcdctl/1", "error", "request", "a length must come first"}},
        {serve_encode({"lcdctl/1", "jump"}), {"lcdctl/1", "error", "request", "unknown request jump with 0 fields"}},
        {serve_encode({"lcdctl/1", "command", "300", "", "", "0", "1000"}),
         {"lcdctl/1", "error", "request",
          "a command needs CODE 0..255, at most 496 bytes of arguments, at most 101888 of payload, WAIT "
          "-1..86400000 and TIMEOUT 1..3600000"}},
        {serve_encode({"lcdctl/1", "hello", s.dir + "/elsewhere"}),
         {"lcdctl/1", "error", "port", "lcdctl serve serves " + s.port + ", not " + s.dir + "/elsewhere"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 40));
        EXPECT_EQ(ask(socket_path, c.bytes), c.reply);
    }

    RunResult second = lcdctl(s, {"serve"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err.find("lcdctl: serve: another lcdctl serve runs on " + socket_path + " (pid " +
                              std::to_string(service) + " ("),
              0u)
        << second.err;
    ok({"fan"}, "fan: group 0 position 0\n");
}

// Clients that send requests as fast as the service takes them and never read a reply; each
// connects again when the service drops it. Until destroyed.
class Stallers {
public:
    Stallers(const std::string &socket_path, int count) : thread_([this, socket_path, count] {
        std::string batch;
        for (int i = 0; i < 100; i++)
            batch += serve_encode({"lcdctl/1", "status"});
        std::vector<int> fds(static_cast<size_t>(count), -1);
        while (!stop_) {
            for (int &fd : fds) {
                if (fd < 0)
                    fd = connect_service(socket_path);
                if (fd >= 0 && send(fd, batch.data(), batch.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
                    errno != EAGAIN) {
                    close(fd);
                    fd = -1;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }) {}
    ~Stallers()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(Serve, ClientsThatDoNotReadAreDroppedAndHoldUpNoOther)
{
    {
        Stallers stallers(socket_path, 5);
        // Each lcdctl call a client of its own: its hello and its command.
        int answered = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (answered < 20 && std::chrono::steady_clock::now() < end) {
            RunResult r = lcdctl(s, {"ack"});
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_EQ(r.out, "ack: answered (code 254)\n");
            answered++;
        }
        EXPECT_EQ(answered, 20) << "acks within 30 s beside five clients that never read";
    }
    EXPECT_NE(log().find("serve: dropped the client of pid " + std::to_string(getpid()) +
                         ": it does not read its replies ("),
              std::string::npos)
        << log();
    ok({"version"}, "version: tavo_2024091003_01\n");
}

// The sockets that a process holds.
int sockets_of(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    int n = 0;
    DIR *d = opendir(dir.c_str());
    for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        char target[64] = {};
        if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).rfind("socket:", 0) == 0)
            n++;
    }
    if (d != nullptr)
        closedir(d);
    return n;
}

TEST_F(Serve, ClientsAndTheStartsOfTheirRequestsAreCapped)
{
    // Forty clients, each with most of a large request that never ends.
    const std::string start = std::to_string(kServeMessageMax) + ":" + std::string(100000, 'x');
    std::vector<int> fds;
    for (int i = 0; i < 40; i++) {
        int fd = connect_service(socket_path);
        ASSERT_GE(fd, 0);
        send(fd, start.data(), start.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    const std::string refusing = "serve: refusing clients: 32 are connected, the most it takes\n";
    EXPECT_TRUE(wait_until([&] { return count_of(log(), refusing) == 1; }, 10000)) << log();
    // Those past the most it takes are let go; it holds the others and its listening socket.
    EXPECT_TRUE(wait_until([&] { return sockets_of(service) == 33; }, 10000)) << sockets_of(service);
    RunResult busy = lcdctl(s, {"version"});
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.err, "lcdctl: lcdctl serve (pid " + std::to_string(service) +
                            ") has 32 clients, the most it takes; try again when one has ended\n");
    EXPECT_EQ(count_of(log(), "serve: refusing clients: "), 1) << log();  // once, not once a client

    for (int fd : fds)
        close(fd);
    EXPECT_TRUE(wait_until([&] { return sockets_of(service) == 1; }, 10000)) << sockets_of(service);
    ok({"version"}, "version: tavo_2024091003_01\n");
}

// CPU seconds a process has used.
double cpu_seconds(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; i++)
        if (i >= 12)  // utime and stime, after the state and ten more
            ticks += atol(field.c_str());
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST_F(Serve, OutOfDescriptorsItRestsInsteadOfSpinning)
{
    restart_service_with_ulimit("-n 16");
    if (HasFatalFailure())
        return;
    // More clients than it has descriptors for; the rest wait in the listening socket's queue.
    std::vector<int> fds;
    for (int i = 0; i < 12; i++)
        fds.push_back(connect_service(socket_path));
    const std::string resting = "serve: cannot take a client: Too many open files; trying again every 500 ms\n";
    EXPECT_TRUE(wait_until([&] { return count_of(log(), resting) == 1; }, 10000)) << log();
    double before = cpu_seconds(service);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_LT(cpu_seconds(service) - before, 1.5) << "CPU seconds in 3 s";

    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    ok({"version"}, "version: tavo_2024091003_01\n");
}

}  // namespace
