#include <gtest/gtest.h>

#include "disp.h"
#include "scratch_dir.h"

namespace {

const char *const kAttr = "sys/class/backlight/backlight_pwm0/brightness";

class Backlight : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        ScratchDir::put(kAttr, "");
        bright = 60;
    }
    // Runs f and returns what it logged on standard output.
    template <typename F> std::string logged(F f)
    {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }
    ScratchDir dir;
};

TEST_F(Backlight, ClampsRemembersAndLogs)
{
    EXPECT_EQ(logged([] { set_brightness(150, 0); }), "set_brightness 100\n100 3\n");
    EXPECT_EQ(ScratchDir::get(kAttr), "100");
    EXPECT_EQ(bright, 100);

    EXPECT_EQ(logged([] { set_brightness(7, 0); }), "set_brightness 7\n7 1\n");
    EXPECT_EQ(ScratchDir::get(kAttr), "7");

    // A transient level is written but not remembered.
    set_brightness(42, 1);
    EXPECT_EQ(ScratchDir::get(kAttr), "42");
    EXPECT_EQ(bright, 7);
}

TEST_F(Backlight, OffAndOnRestoreTheRememberedLevel)
{
    logged([] { inactive_brightness(); });
    EXPECT_EQ(ScratchDir::get(kAttr), "0");
    EXPECT_EQ(bright, 60);
    logged([] { active_brightness(); });
    EXPECT_EQ(ScratchDir::get(kAttr), "60");

    // Zero from the host is remembered: the panel stays dark when it is "restored".
    logged([] { set_brightness(0, 0); });
    logged([] { active_brightness(); });
    EXPECT_EQ(ScratchDir::get(kAttr), "0");
}

TEST_F(Backlight, MissingAttributeIsNotCreatedAndTheLevelIsStillRemembered)
{
    unlink(kAttr);
    EXPECT_EQ(logged([] { set_brightness(30, 0); }), "set_brightness 30\n30 2\n");
    EXPECT_FALSE(ScratchDir::exists(kAttr));
    EXPECT_EQ(bright, 30);
}

}  // namespace
