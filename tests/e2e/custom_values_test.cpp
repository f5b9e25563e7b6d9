// Custom values against simulated devices: lcdctl set gives them to every running service, whose
// pages and the pages through it show them until their time to live; the service's bounds (how
// many, how fast) refuse what is past them; lcdctl pages --values FILE follows a file that its
// writer replaces.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <regex>
#include <thread>

#include "device/serve.h"
#include "device/custom_values.h"
#include "programs_fixture.h"

namespace {

const char *const kAnswers = "answers; gave it back";

// A text of two custom values, and the same page with the texts drawn as they are: a page that
// shows the values is byte for byte the second one.
std::string text_theme(const std::string &format)
{
    return R"({"background": "#000000", "widgets": [{"type": "text", "x": 0, "y": 150, "w": 400, "h": 100,
        "format": ")" + format + R"(", "font": "DejaVu Sans 40", "align": "center"}]})";
}

// The whole screen lit by custom.level 0..100.
const char *const kLevelTheme = R"({"background": "#000000", "widgets": [{"type": "bar", "x": 0, "y": 0,
    "w": 400, "h": 400, "source": "custom.level", "min": 0, "max": 100, "color": "#ffffff",
    "track": "#000000"}]})";

// How much of the screen is lit, 0..1.
double lit(const Sim &s)
{
    const std::string fb = read_file(s.root + "/dev/fb0");
    if (fb.size() != kFrameBytes)
        return -1;
    size_t bright = 0;
    for (size_t i = 0; i < fb.size(); i += 4)  // BGRA: the green of each pixel
        bright += static_cast<unsigned char>(fb[i + 1]) > 128;
    return static_cast<double>(bright) / (kFrameBytes / 4);
}

class CustomValuesThroughServices : public SimWithPrograms {
protected:
    CustomValuesThroughServices() : SimWithPrograms(7) {}
    void TearDown() override
    {
        for (pid_t p : services)
            if (p > 0) {
                kill(p, SIGTERM);
                EXPECT_EQ(wait_program(p, 10000), 0) << output("serve.out") << output("serve2.out");
            }
        if (second.pid > 0)
            sim_stop(&second, HasFailure());
        SimWithPrograms::TearDown();
    }
    // A service for sim (in this test's folder, so that all share one folder of services).
    void serve(const Sim &sim, const std::string &name, const std::vector<std::string> &more = {})
    {
        std::vector<std::string> argv = {LCDCTL_PATH, "--port", sim.port, "--timeout", "3", "serve"};
        argv.insert(argv.end(), more.begin(), more.end());
        pid_t p = start_program(argv, s.dir, name);
        services.push_back(p);
        ASSERT_TRUE(wait_until([&] { return count_of(output(name + ".out"), kAnswers) == 1; }, 15000))
            << output(name + ".out") << output(name + ".err");
    }
    RunResult run(const std::vector<std::string> &args, const std::string &input = "")
    {
        std::vector<std::string> argv = {LCDCTL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        if (input.empty())
            return run_program(argv, s.dir);
        write_file(s.dir + "/input", input);
        return run_program({"/bin/sh", "-c", "exec \"$@\" < \"$0\"/input", s.dir, argv[0], "set", "--json"}, s.dir);
    }
    // A page of theme drawn through the service of the display on port, as a PNG file's bytes.
    std::string page(const std::string &port, const std::string &theme)
    {
        write_file(s.dir + "/theme.json", theme);
        const std::string out = s.dir + "/page.png";
        unlink(out.c_str());
        RunResult r = run({"--port", port, "pages", s.dir + "/theme.json", "--once", "--out", out});
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(out);
    }
    std::string drawn(const std::string &text) { return page(s.port + ".none", text_theme(text)); }

    Sim second;
    std::vector<pid_t> services;
};

TEST_F(CustomValuesThroughServices, SetGivesEveryServiceItsValuesUntilTheirTimeToLive)
{
    RunResult none = run({"set", "custom.room", "21.5"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no lcdctl serve runs to keep the values: start one (lcdctl serve), or give the pages "
                            "a file of values (lcdctl pages --values FILE)"),
              std::string::npos)
        << none.err;

    std::string err;
    ASSERT_TRUE(sim_start(&second, &err)) << err;
    write_file(s.dir + "/level.json", kLevelTheme);
    serve(s, "serve", {"--pages", s.dir + "/level.json", "--fps", "5"});
    serve(second, "serve2");

    RunResult r = run({"set", "custom.room", "21.5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "set: custom.room = 21.5 (2 services)\n");
    r = run({"set", "custom.build", "green", "--ttl", "3"});
    EXPECT_EQ(r.out, "set: custom.build = green for 3 s (2 services)\n") << r.err;
    r = run({"set", "custom.level", "100", "--ttl", "4"});
    EXPECT_EQ(r.status, 0) << r.err;

    // The service's own pages show them, until the level's time is past.
    EXPECT_TRUE(wait_until([&] { return lit(s) > 0.95; }, 10000)) << lit(s);
    // Pages through either service show them.
    const std::string both = page(s.port, text_theme("{custom.room:.1f} {custom.build}"));
    const std::string both2 = page(second.port, text_theme("{custom.room:.1f} {custom.build}"));
    const std::string want = drawn("21.5 green");
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(both, want);
    EXPECT_EQ(both2, want);

    RunResult listed = run({"--port", s.port, "sources"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(count_of(listed.out, "custom values kept by lcdctl serve on "), 2) << listed.out;
    EXPECT_TRUE(std::regex_search(listed.out, std::regex("\n  custom\\.build  green  \\([0-3] s left\\)\n")))
        << listed.out;
    EXPECT_EQ(count_of(listed.out, "\n  custom.room  21.5\n"), 2) << listed.out;

    // Past their time to live the values are absent: a dash, a dark screen.
    EXPECT_TRUE(wait_until([&] { return lit(s) < 0.05; }, 15000)) << lit(s);
    EXPECT_EQ(page(second.port, text_theme("{custom.room:.1f} {custom.build}")), drawn("21.5 -"));

    // Removed, a value is absent at once.
    r = run({"set", "custom.room", "--unset"});
    EXPECT_EQ(r.out, "set: custom.room removed (2 services)\n") << r.err;
    EXPECT_EQ(page(s.port, text_theme("{custom.room:.1f}")), drawn("-"));
}

// What a service takes is bounded: how many values it holds, what one request carries, how fast
// one connection gives them; past a bound nothing of the request is taken.
TEST_F(CustomValuesThroughServices, TheServiceRefusesWhatIsPastItsBounds)
{
    serve(s, "serve");
    std::string all = "{";
    for (size_t i = 0; i < kCustomValuesMax; i++)
        all += std::string(i ? "," : "") + "\"custom.v" + std::to_string(i) + "\": " + std::to_string(i);
    all += "}";
    RunResult r = run({}, all);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "set: 256 values (1 service)\n");
    r = run({"set", "custom.one_more", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("custom.one_more: 256 values are held, the most there may be"), std::string::npos) << r.err;
    EXPECT_EQ(run({"set", "custom.v3", "-3"}).status, 0) << "a value held may be set again";

    // Refused by lcdctl before anything is sent.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } refused[] = {
        {{"set", "room", "1"}, "a custom value's name is custom.NAME"},
        {{"set", "custom." + std::string(58, 'n'), "1"}, "a name has at most 64 bytes"},
        {{"set", "custom.t", std::string(129, 't')}, "custom.t: a text has at most 128 bytes, not 129"},
        {{"set", "custom.t", ""}, "custom.t: an empty text (--unset removes a value)"},
        {{"set", "custom.t", "1", "--ttl", "0"}, "0 is not a whole number in 1..604800"},
    };
    for (const auto &c : refused) {
        RunResult e = run(c.args);
        EXPECT_NE(e.status, 0) << c.args[1];
        EXPECT_NE(e.err.find(c.error), std::string::npos) << e.err;
    }
    RunResult bad_json = run({}, "[{\"name\": \"custom.a\", \"value\": [1]}]");
    EXPECT_EQ(bad_json.status, 1);
    EXPECT_NE(bad_json.err.find("custom.a: a value is a number, a text or null"), std::string::npos) << bad_json.err;
    RunResult big = run({}, "{\"custom.a\": \"" + std::string(70 << 10, 'a') + "\"}");
    EXPECT_EQ(big.status, 1);
    EXPECT_NE(big.err.find("standard input"), std::string::npos) << big.err;

    // One connection that sets faster than the rate is answered busy, and stays connected.
    std::smatch m;
    const std::string said = output("serve.out");
    ASSERT_TRUE(std::regex_search(said, m, std::regex("serve: listening on (\\S+) for "))) << said;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = m[1];
    ASSERT_LT(path.size(), sizeof a.sun_path);
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
    // Sent at once, as a client in a hurry does: the first 256 fill the burst, most of the rest
    // come faster than the rate.
    const int sent = 400;
    std::string burst;
    for (int i = 0; i < sent; i++)
        burst += serve_encode({"lcdctl/1", "set", "custom.v" + std::to_string(i % 200), "number", "1", "0"});
    for (size_t done = 0; done < burst.size();) {
        ssize_t n = send(fd, burst.data() + done, burst.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << strerror(errno);
        done += static_cast<size_t>(n);
    }
    int ok = 0, busy = 0;
    std::string in;
    EXPECT_TRUE(wait_until(
        [&] {
            char buf[4096];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                in.append(buf, static_cast<size_t>(n));
            for (;;) {
                std::vector<std::string> reply;
                size_t used = 0;
                std::string why;
                if (serve_parse(in.data(), in.size(), &reply, &used, &why) != ParseResult::complete)
                    break;
                in.erase(0, used);
                if (reply[1] == "ok")
                    ok++;
                else if (reply.size() > 2 && reply[2] == "busy")
                    busy++;
            }
            return ok + busy == sent;
        },
        10000))
        << ok << " ok, " << busy << " busy";
    close(fd);
    EXPECT_GE(ok, 256);
    EXPECT_GE(busy, 50);
    EXPECT_EQ(run({"set", "custom.v1", "5"}).status, 0) << "another connection has a rate of its own";
}

class CustomValuesFile : public SimWithPrograms {
protected:
    CustomValuesFile() : SimWithPrograms(8) {}
    // Replaces the file whole, as its writer should.
    void put(const std::string &text)
    {
        write_file(s.dir + "/values.new", text);
        ASSERT_EQ(rename((s.dir + "/values.new").c_str(), (s.dir + "/values.json").c_str()), 0);
    }
};

TEST_F(CustomValuesFile, PagesFollowTheFileAndKeepTheLastGoodValues)
{
    write_file(s.dir + "/level.json", kLevelTheme);
    put("{\"custom.level\": 100}");
    pid_t p = start_lcdctl({"pages", s.dir + "/level.json", "--fps", "5", "--values", s.dir + "/values.json"}, "pages");
    EXPECT_TRUE(wait_until([&] { return lit(s) > 0.95; }, 10000)) << lit(s) << output("pages.err");
    put("[{\"name\": \"custom.level\", \"value\": 0}]");
    EXPECT_TRUE(wait_until([&] { return lit(s) < 0.05; }, 10000)) << lit(s) << output("pages.err");
    put("{\"custom.level\": 100");  // cut short: the last good values stay, said once
    put("{\"custom.level\": 10");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(lit(s), 0.05);
    EXPECT_EQ(count_of(output("pages.err"), "; the last good values stay"), 1) << output("pages.err");
    put("{\"custom.level\": 50}");
    EXPECT_TRUE(wait_until([&] { return lit(s) > 0.45 && lit(s) < 0.55; }, 10000)) << lit(s);
    // A time to live counts from the file's writing.
    put("[{\"name\": \"custom.level\", \"value\": 100, \"ttl\": 2}]");
    EXPECT_TRUE(wait_until([&] { return lit(s) > 0.95; }, 10000)) << lit(s);
    EXPECT_TRUE(wait_until([&] { return lit(s) < 0.05; }, 10000)) << lit(s);
    kill(p, SIGTERM);
    EXPECT_EQ(wait_program(p, 10000), 0) << output("pages.err");
    EXPECT_EQ(count_of(output("pages.err"), "--values"), 1) << output("pages.err");
}

}  // namespace
