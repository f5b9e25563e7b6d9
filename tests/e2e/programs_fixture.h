// A simulated device with lcdctl programs started against it in the background, and pic.jpg, a
// picture of four coloured quarters, in the test's folder. Programs still running when the test
// ends are killed.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "rotation_reference.h"
#include "sim_process.h"

class SimWithPrograms : public ::testing::Test {
protected:
    explicit SimWithPrograms(int picture_seed) : picture_seed_(picture_seed) {}

    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(sim_start(&s, &err)) << err;
        picture = jpeg_of_rgb(quarters_rgb(picture_seed_), kSide, kSide);
        write_bytes(s.dir + "/pic.jpg", picture);
    }
    void TearDown() override
    {
        for (pid_t p : started)
            if (wait_program(p, 0) < 0) {
                kill(p, SIGKILL);
                wait_program(p, 5000);
            }
        sim_stop(&s, HasFailure());
    }
    // lcdctl on the device's port with args, its output in the files name.out and name.err.
    pid_t start_lcdctl(const std::vector<std::string> &args, const std::string &name)
    {
        std::vector<std::string> argv = {LCDCTL_PATH, "--port", s.port};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t p = start_program(argv, s.dir, name);
        started.push_back(p);
        return p;
    }
    std::string output(const std::string &name) const { return read_file(s.dir + "/" + name); }
    std::string backlight() const { return sim_backlight(s); }
    // After a restart: the level was given back and the new device's own start-up write (its
    // second since the start) is behind it.
    bool backlight_given_back(const std::string &level) const { return sim_wait_backlight(s, level, 2); }
    // Restarts mainapp behind the open port as a crash and respawn would (the simulator's
    // reboot: the host port stays, nothing is said on it) and waits until the new one has
    // drawn its boot logo and has its link up. Returns false when it did not restart.
    bool restart_unannounced()
    {
        pid_t before = sim_mainapp_pid(s);
        if (before < 0 || lcdsim_cmd(s, {"reboot"}).status != 0)
            return false;
        return wait_until(
            [&] {
                pid_t now = sim_mainapp_pid(s);
                return now > 0 && now != before && count_of(sim_log(s), "init_tty done!") >= 1;
            },
            15000);
    }
    // After restart_unannounced: the backlight level was given to the new device and the
    // screen holds what screen_back() looks for, within a deadline far above the bound.
    bool given_back_after_restart(const std::string &level, const std::function<bool()> &screen_back) const
    {
        return wait_until([&] { return sim_backlight(s) == level && screen_back(); }, 20000) &&
               count_of(sim_log(s), "set_brightness " + level) >= 1;
    }
    // The screen shows pic.jpg turned by code.
    bool shows_picture_turned(int code) const
    {
        std::vector<unsigned char> upright = bgra_of_jpeg(picture), want(kFrameBytes);
        rotation_reference::rotate(code, upright.data(), want.data());
        return sim_framebuffer(s) == want;
    }

    Sim s;
    std::vector<unsigned char> picture;
    std::vector<pid_t> started;

private:
    int picture_seed_;
};
