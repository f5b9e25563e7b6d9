// One service per display: two simulated displays, each with its own service and socket, each
// reached through its port; and what is kept for a USB display found again when it comes back
// under another port number (a fake sysfs gives a simulator's pseudo-terminal a USB serial).
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "device/devices.h"
#include "programs_fixture.h"

namespace {

const char *const kAnswers = "answers; gave it back";

class Displays : public SimWithPrograms {
protected:
    Displays() : SimWithPrograms(6) {}
    void TearDown() override
    {
        for (pid_t p : services)
            if (wait_program(p, 0) < 0) {
                kill(p, SIGTERM);
                EXPECT_EQ(wait_program(p, 10000), 0);
            }
        if (second.pid > 0)
            sim_stop(&second, HasFailure());
        SimWithPrograms::TearDown();
    }
    // A service started with args (after lcdctl), its output in NAME.out and NAME.err, once it
    // has given its device back what is kept.
    pid_t serve(const std::vector<std::string> &env, const std::vector<std::string> &args, const std::string &name,
                const std::vector<std::string> &after = {})
    {
        std::vector<std::string> argv = {"/usr/bin/env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(LCDCTL_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("serve");
        argv.insert(argv.end(), after.begin(), after.end());
        pid_t p = start_program(argv, s.dir, name);
        services.push_back(p);
        EXPECT_TRUE(wait_until([&] { return count_of(output(name + ".out"), kAnswers) >= 1; }, 15000))
            << output(name + ".out") << output(name + ".err");
        return p;
    }
    void stop(pid_t p)
    {
        kill(p, SIGTERM);
        EXPECT_EQ(wait_program(p, 10000), 0);
        services.erase(std::find(services.begin(), services.end(), p));
    }
    // The socket a service said it listens on.
    std::string socket_of(const std::string &name) const
    {
        std::smatch m;
        const std::string said = output(name + ".out");
        return std::regex_search(said, m, std::regex("serve: listening on (\\S+) for ")) ? m[1].str() : "";
    }
    // lcdctl in an empty folder that sees no simulator and no USB port: only services.
    RunResult alone(const std::vector<std::string> &args)
    {
        const std::string empty = s.dir + "/empty";
        mkdir(empty.c_str(), 0755);
        std::vector<std::string> argv = {"/usr/bin/env", "-C", empty, "-u", "LCDCTL_PORT", "LCDCTL_SYSFS_ROOT=" + empty,
                                         "LCDCTL_PROC_ROOT=" + empty, LCDCTL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, s.dir);
    }

    Sim second;
    std::vector<pid_t> services;
};

TEST_F(Displays, TwoDisplaysHaveAServiceEachReachedByItsPort)
{
    second.dir = s.dir + "/second";
    second.state = second.dir + "/sim";
    second.root = second.state + "/root";
    second.port = sim_port_path(second.state);
    ASSERT_EQ(mkdir(second.dir.c_str(), 0700), 0);
    std::string err;
    ASSERT_TRUE(sim_start(&second, &err)) << err;

    pid_t a = serve({}, {"--port", s.port}, "serve-a");
    pid_t b = serve({}, {"--port", second.port}, "serve-b");
    ASSERT_LT(wait_program(a, 0), 0) << output("serve-a.err");
    ASSERT_LT(wait_program(b, 0), 0) << output("serve-b.err");
    EXPECT_NE(socket_of("serve-a"), socket_of("serve-b"));
    EXPECT_EQ(socket_of("serve-a").rfind(s.dir + "/run/lcdctl/", 0), 0u) << socket_of("serve-a");

    // Each port is held by its service: the commands can only have gone through it.
    RunResult r = lcdctl(s, {"brightness", "20"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_program({LCDCTL_PATH, "--port", second.port, "brightness", "70"}, s.dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_until([&] { return sim_backlight(s) == "20" && sim_backlight(second) == "70"; }, 10000))
        << sim_backlight(s) << " " << sim_backlight(second);
    EXPECT_NE(output("serve-a.out").find("kept: nothing"), std::string::npos);

    // With no port named and two services, none is guessed; with one, it is the one.
    r = alone({"version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("lcdctl: no device chosen: several lcdctl serve run (for "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(s.port), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(second.port), std::string::npos) << r.err;
    stop(b);
    r = alone({"brightness", "25"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_until([&] { return sim_backlight(s) == "25"; }, 10000)) << sim_backlight(s);
}

TEST_F(Displays, WhatIsKeptForAUsbDisplayIsFoundUnderAnotherPortName)
{
    // The simulator's pseudo-terminal stands for a USB port: a sysfs entry of its device number
    // with a serial, and a port name that is a link to it.
    struct stat st;
    ASSERT_EQ(stat(s.port.c_str(), &st), 0);
    const std::string sys = s.dir + "/sys", usb = sys + "/devices/usb1/1-4";
    for (const std::string &d : {sys, sys + "/class", sys + "/class/tty", sys + "/devices", sys + "/devices/usb1", usb,
                                 usb + "/1-4:1.0"})
        mkdir(d.c_str(), 0755);
    write_file(usb + "/idVendor", "1d6b\n");
    write_file(usb + "/idProduct", "0104\n");
    write_file(usb + "/serial", "SN42\n");
    auto plug = [&](const std::string &name) {
        const std::string cls = sys + "/class/tty/" + name;
        mkdir(cls.c_str(), 0755);
        EXPECT_EQ(symlink((usb + "/1-4:1.0").c_str(), (cls + "/device").c_str()), 0);
        write_file(cls + "/dev", std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "\n");
        EXPECT_EQ(symlink(s.port.c_str(), (s.dir + "/" + name).c_str()), 0);
        return s.dir + "/" + name;
    };
    const std::string first = plug("ttyACM5");
    const std::vector<std::string> env = {"LCDCTL_SYSFS_ROOT=" + sys};

    // What an earlier version kept under the port's path is taken over once.
    const std::string kept = s.dir + "/state/lcdctl";
    ASSERT_EQ(system(("mkdir -p " + kept).c_str()), 0);
    const std::string old = kept + "/" + port_path_key(first) + ".settings";
    write_file(old, "rotation 1\nbrightness 44\n");
    pid_t a = serve(env, {"--port", first}, "serve-a");
    EXPECT_NE(output("serve-a.out").find(" (USB 1d6b:0104 serial SN42); kept: rotation 90°, brightness 44\n"),
              std::string::npos)
        << output("serve-a.out");
    EXPECT_TRUE(wait_until([&] { return sim_backlight(s) == "44"; }, 10000)) << sim_backlight(s);
    EXPECT_NE(access(old.c_str(), F_OK), 0) << "the port's file was not moved to the display's";
    EXPECT_EQ(read_file(kept + "/usb-1d6b-0104-SN42.settings"), "rotation 1\nbrightness 44\n");

    RunResult r = run_program({"/usr/bin/env", env[0], LCDCTL_PATH, "--port", first, "brightness", "30"}, s.dir);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string socket = socket_of("serve-a");
    stop(a);

    // The display comes back as ttyACM6: the same display, its settings and its socket.
    ASSERT_EQ(system(("rm -r " + sys + "/class/tty/ttyACM5 " + first).c_str()), 0);
    const std::string again = plug("ttyACM6");
    serve(env, {"--port", again}, "serve-b");
    EXPECT_NE(output("serve-b.out").find("kept: rotation 90°, brightness 30\n"), std::string::npos)
        << output("serve-b.out");
    EXPECT_EQ(socket_of("serve-b"), socket);
    r = run_program({"/usr/bin/env", env[0], LCDCTL_PATH, "--port", again, "brightness", "33"}, s.dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_until([&] { return sim_backlight(s) == "33"; }, 10000)) << sim_backlight(s);
}

// A service with pages shows them without a client, and after the device restarted a page made
// then: never the picture kept from before, nor the last page as it was.
TEST_F(Displays, ServeWithPagesShowsThemAndAFreshOneAfterARestart)
{
    const std::vector<unsigned char> logo = sim_framebuffer(s);
    RunResult r = lcdctl(s, {"show", s.dir + "/pic.jpg"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<unsigned char> pic = sim_framebuffer(s);
    write_file(s.dir + "/counter.json", R"({"background": "#000000", "widgets": [
        {"type": "text", "x": 0, "y": 100, "w": 400, "h": 200, "format": "{page.count}",
         "font": "DejaVu Sans Bold 120", "align": "center"}]})");
    serve({}, {"--port", s.port, "--timeout", "2"}, "serve", {"--pages", s.dir + "/counter.json", "--fps", "4"});
    const std::string given = "gave it back nothing; the pages of " + s.dir + "/counter.json follow\n";
    EXPECT_NE(output("serve.out").find(given), std::string::npos)
        << output("serve.out");
    auto a_new_page = [&](const std::vector<unsigned char> &than) {
        return wait_until(
            [&] {
                std::vector<unsigned char> now = sim_framebuffer(s);
                return now != than && now != pic && now != logo && !now.empty();
            },
            10000);
    };
    EXPECT_TRUE(a_new_page(pic)) << "no page";
    std::vector<unsigned char> before = sim_framebuffer(s);
    EXPECT_TRUE(a_new_page(before)) << "the pages do not change";

    before = sim_framebuffer(s);
    ASSERT_TRUE(sim_reboot_from_board(s));
    EXPECT_TRUE(wait_until([&] { return count_of(output("serve.out"), kAnswers) == 2; }, 20000)) << output("serve.out");
    EXPECT_EQ(count_of(output("serve.out"), given), 2)
        << output("serve.out");
    EXPECT_TRUE(a_new_page(before)) << "no page after the restart";
    before = sim_framebuffer(s);
    EXPECT_TRUE(a_new_page(before)) << "the pages stopped after the restart";
}

// Pages sent by `lcdctl pages` are not kept either, through a service or not: what a restarted
// device is given is the last picture shown, not a stale page.
TEST_F(Displays, PagesAreNotKeptAsTheLastPicture)
{
    write_file(s.dir + "/counter.json", R"({"background": "#000000", "widgets": [
        {"type": "text", "x": 0, "y": 100, "w": 400, "h": 200, "format": "{page.count}",
         "font": "DejaVu Sans Bold 120", "align": "center"}]})");
    const std::string kept = "the last picture (" + std::to_string(picture.size()) + " bytes)";
    RunResult r = lcdctl(s, {"show", s.dir + "/pic.jpg"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = lcdctl(s, {"pages", s.dir + "/counter.json", "--fps", "4", "--seconds", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = lcdctl(s, {"status"});
    EXPECT_NE(r.out.find("kept:     " + kept + "\n"), std::string::npos) << r.out;

    serve({}, {"--port", s.port, "--timeout", "2"}, "serve");
    r = lcdctl(s, {"pages", s.dir + "/counter.json", "--fps", "4", "--seconds", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // An idle service notices a restart that it was told of.
    r = lcdctl(s, {"reboot", "--wait"}, 70000);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(output("serve.out"), "gave it back " + kept + "\n"), 2) << output("serve.out");
    EXPECT_TRUE(shows_picture_turned(0)) << "the restarted device does not show the last picture";
}

TEST_F(Displays, StatusTellsTheDeviceItsServiceWhatIsKeptAndTheAnswer)
{
    RunResult r = lcdctl(s, {"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "device:   " + s.port + " (the simulator in " + s.state + ")\n"
                     "service:  not running\n"
                     "kept:     nothing\n"
                     "answer:   version tavo_2024091003_01\n");
    ASSERT_EQ(lcdctl(s, {"brightness", "40"}).status, 0);

    pid_t service = serve({}, {"--port", s.port}, "serve");
    r = lcdctl(s, {"status", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["device"]["found"], true);
    EXPECT_EQ(j["device"]["kind"], "simulator");
    EXPECT_EQ(j["device"]["port"], s.port);
    EXPECT_EQ(j["service"]["running"], true);
    EXPECT_EQ(j["service"]["pid"], service);
    EXPECT_EQ(j["service"]["socket"], socket_of("serve"));
    EXPECT_EQ(j["service"]["connected"], true);
    EXPECT_EQ(j["kept"]["brightness"], 40);
    EXPECT_EQ(j["kept"]["rotation"], nullptr);
    EXPECT_EQ(j["answer"]["version"], "tavo_2024091003_01");
    // With no port named, the one service tells of its display.
    r = alone({"status", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["device"]["port"], s.port) << r.out;

    // The display away: the service runs and waits for it; no answer comes.
    kill(s.pid, SIGTERM);
    ASSERT_TRUE(sim_wait_exit(&s, 5000));
    EXPECT_TRUE(wait_until([&] { return output("serve.out").find("device gone") != std::string::npos; }, 10000))
        << output("serve.out");
    r = lcdctl(s, {"status"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "lcdctl: status: the device does not answer\n");
    EXPECT_NE(r.out.find("device:   " + s.port + " (the simulator in " + s.state + "), not there now\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("service:  running (pid " + std::to_string(service) + ") on " + socket_of("serve") +
                         " for " + s.port + "; the device is away, found 1 time\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("kept:     brightness 40\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("answer:   none (the device is not connected; "), std::string::npos) << r.out;

    // Nothing at all: said as such, and a failure, as for a device that does not answer.
    stop(service);
    r = alone({"status", "--json"});
    EXPECT_EQ(r.status, 1) << r.err;
    j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["device"]["found"], false);
    EXPECT_NE(j["device"]["why"].get<std::string>().find("no device: "), std::string::npos) << r.out;
    EXPECT_EQ(j["service"]["running"], false);
    EXPECT_EQ(j["answer"]["answered"], false);
}

}  // namespace
