// lcdctl update against the simulator: the program lands in the staging folder in parts with a
// manifest that matches it, the device restarts and lcdctl reports it; a program for another
// machine is refused before anything is sent; a device that does not come back is reported as
// such. The simulator never runs what was sent (nothing a host writes may run on the PC); the
// installing is the init script's, tested with it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "sim_process.h"

namespace {

const size_t kPart = 98304;

std::string sha256_of(const std::string &data)
{
    unsigned char sum[32];
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    mbedtls_sha256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), sum, 0);
#else
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(data.data()), data.size(), sum, 0);
#endif
    char hex[65];
    for (int i = 0; i < 32; i++)
        snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
}

std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

class Update : public ::testing::Test {
protected:
    void SetUp() override
    {
        program = read_file(MAINAPP_PATH);
        ASSERT_GT(program.size(), 2 * kPart) << "the test wants a program of several parts";
    }
    void start(const std::vector<std::string> &options = {})
    {
        s.options = options;
        std::string err;
        ASSERT_TRUE(sim_start(&s, &err)) << err;
        staging = s.root + "/usr/data/update";
    }
    void TearDown() override { sim_stop(&s, HasFailure()); }

    // The staging folder holds the program's parts and its manifest, nothing else.
    void expect_staged()
    {
        const size_t parts = (program.size() + kPart - 1) / kPart;
        std::set<std::string> want = {"manifest"};
        std::string manifest = "lcd-update 1\nsize " + std::to_string(program.size()) + "\nsha256 " +
                               sha256_of(program) + "\n";
        std::string joined;
        for (size_t i = 0; i < parts; i++) {
            char name[32];
            snprintf(name, sizeof name, "part.%03zu", i);
            want.insert(name);
            std::string part = read_file(staging + "/" + name);
            EXPECT_EQ(part.size(), i + 1 < parts ? kPart : program.size() - i * kPart) << name;
            manifest += std::string("part ") + name + " " + std::to_string(part.size()) + "\n";
            joined += part;
        }
        EXPECT_EQ(names_in(staging), want);
        EXPECT_EQ(read_file(staging + "/manifest"), manifest);
        EXPECT_TRUE(joined == program) << "the parts do not make the program";
    }

    Sim s;
    std::string program, staging;
};

TEST_F(Update, ForcedProgramIsStagedInPartsAndTheDeviceRestarts)
{
    start();
    RunResult r = lcdctl(s, {"update", "--force", MAINAPP_PATH}, 150000);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string parts = std::to_string((program.size() + kPart - 1) / kPart);
    EXPECT_EQ(r.out, "update: " MAINAPP_PATH ": " + std::to_string(program.size()) + " bytes, sha256 " +
                         sha256_of(program) + " (not checked: --force)\n"
                         "update: sent " + parts + " parts; the device restarted and answers\n");
    expect_staged();
    EXPECT_EQ(count_of(device_root_calls(s.root), "reboot"), 1);
    EXPECT_EQ(count_of(read_file(s.state + "/mainapp.prev.log"), "main start!"), 1) << "the device did not restart";
    EXPECT_EQ(count_of(sim_log(s), "init_tty done!"), 1) << "lcdctl returned before the device was back";
    EXPECT_EQ(count_of(read_file(s.state + "/mainapp.prev.log"), "upload refused"), 0);

    // Checked as a program for an x86-64 board, sent again over what is there: the same set.
    r = lcdctl(s, {"--json", "update", "--machine", "x86-64", "--wait", "60", MAINAPP_PATH}, 150000);
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["command"], "update");
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["checked"], true);
    EXPECT_EQ(j["machine"], "x86-64");
    EXPECT_EQ(j["bytes"], program.size());
    EXPECT_EQ(j["sha256"], sha256_of(program));
    EXPECT_EQ(j["parts"], std::stoi(parts));
    EXPECT_EQ(j["restarted"], true);
    EXPECT_TRUE(j["installed"].is_null()) << "lcdctl cannot know whether the device installed it";
    expect_staged();
    EXPECT_EQ(count_of(device_root_calls(s.root), "reboot"), 2);
}

TEST_F(Update, AProgramForAnotherMachineIsRefusedBeforeAnythingIsSent)
{
    start();
    RunResult r = lcdctl(s, {"update", MAINAPP_PATH});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lcdctl: update: " MAINAPP_PATH ": an x86-64 program, the device needs MIPS32 little-endian\n");
    write_file(s.dir + "/script", "#!/bin/sh\nexit 0\n");
    r = lcdctl(s, {"update", "--machine", "x86-64", s.dir + "/script"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lcdctl: update: " + s.dir + "/script: a script, not a program (the device's init script runs "
                     "only ELF programs)\n");
    r = lcdctl(s, {"update", "--machine", "arm", MAINAPP_PATH});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "lcdctl: update: arm is not one of mips, x86-64 (see lcdctl help update)\n");

    EXPECT_EQ(names_in(staging), std::set<std::string>());
    EXPECT_EQ(count_of(sim_log(s), "save_small_file"), 0) << sim_log(s);
    EXPECT_EQ(device_root_calls(s.root), "");
}

// The device takes the parts and the reboot, and then does not come back: its application cannot
// start again (here the command lcdsim starts it with is gone).
TEST_F(Update, ADeviceThatDoesNotComeBackIsReportedWithWhatWasSent)
{
    s.dir = fresh_dir("lcdsim");
    ASSERT_FALSE(s.dir.empty());
    s.state = s.dir + "/sim";
    s.root = s.state + "/root";
    s.port = sim_port_path(s.state);
    const std::string app = s.dir + "/app";
    write_file(app, std::string("#!/bin/sh\nexec ${LCD_MAINAPP:-") + MAINAPP_PATH + "} \"$@\"\n");
    ASSERT_EQ(chmod(app.c_str(), 0755), 0);
    start({"--mainapp", app});
    ASSERT_EQ(unlink(app.c_str()), 0);

    RunResult r = lcdctl(s, {"update", "--force", "--wait", "3", MAINAPP_PATH}, 60000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string parts = std::to_string((program.size() + kPart - 1) / kPart);
    EXPECT_EQ(r.err.find("lcdctl: update: sent " + parts +
                         " parts and asked the device to restart, but the device did not answer again within 3 s"),
              0u)
        << r.err;
    expect_staged();
    EXPECT_EQ(count_of(device_root_calls(s.root), "reboot"), 1);
}

}  // namespace
