// The PC side's packaging: the systemd user unit and the udev rule in packaging/host/, checked
// by the tools that read them where those tools run here.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "scratch_dir.h"

namespace {

const std::string kDir = std::string(SOURCE_DIR) + "/packaging/host/";

// Runs a shell command line; returns its exit status with stdout and stderr in *out.
int run(const std::string &cmd, std::string *out)
{
    out->clear();
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(HostPackaging, TheUnitVerifiesCleanAndTheRuleStartsIt)
{
    std::string unit = ScratchDir::get(kDir + "lcdctl-serve@.service");
    std::string rule = ScratchDir::get(kDir + "70-lcd-display.rules");
    ASSERT_FALSE(unit.empty());
    ASSERT_FALSE(rule.empty());
    // The rule names the unit by this file's name, one instance per port.
    EXPECT_NE(rule.find("ENV{SYSTEMD_USER_WANTS}+=\"lcdctl-serve@%k.service\""), std::string::npos);
    // Modem probing leaves the port alone: its bytes would reach the display as frames.
    EXPECT_NE(rule.find(", ENV{ID_MM_DEVICE_IGNORE}=\"1\", "), std::string::npos);
    EXPECT_NE(unit.find("ExecStart=/usr/local/bin/lcdctl --port /dev/%I serve\n"), std::string::npos);

    std::string out;
    if (run("systemd-analyze --version", &out) != 0)
        GTEST_SKIP() << "systemd-analyze cannot run here: " << out;
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // An instance of the template, its program one that exists here (verify checks that).
    ScratchDir::put("lcdctl-serve@ttyACM0.service",
                    std::regex_replace(unit, std::regex("/usr/local/bin/lcdctl"), "/bin/true"));
    int rc = run("systemd-analyze verify --man=no " + dir.path() + "/lcdctl-serve@ttyACM0.service", &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "") << "warnings count: a misspelt key is only warned about";
}

TEST(HostPackaging, TheRuleVerifies)
{
    std::string out;
    // `udevadm verify` came with systemd 253; `udevadm test` reads only the system's own rules.
    if (run("udevadm verify --help", &out) != 0)
        GTEST_SKIP() << "udevadm verify cannot run here (udevadm missing, or older than systemd 253): " << out;
    int rc = run("udevadm verify " + kDir + "70-lcd-display.rules", &out);
    EXPECT_EQ(rc, 0) << out;
}

}  // namespace
