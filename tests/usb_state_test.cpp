#include <gtest/gtest.h>

#include <vector>

#include "scratch_dir.h"
#include "usb_state.h"

namespace {

// Feeds observations to the watcher's rule and returns what it did at each.
std::vector<usb_action> watch(const std::vector<int> &observations)
{
    usb_watch w;
    std::vector<usb_action> acts;
    for (int s : observations)
        acts.push_back(usb_watch_step(&w, s));
    return acts;
}

std::vector<int> seq(std::initializer_list<std::pair<int, int>> runs)
{
    std::vector<int> v;
    for (auto [value, times] : runs)
        v.insert(v.end(), times, value);
    return v;
}

// The positions at which the rule acted, as (index, action).
std::vector<std::pair<int, usb_action>> actions(const std::vector<usb_action> &acts)
{
    std::vector<std::pair<int, usb_action>> out;
    for (size_t i = 0; i < acts.size(); i++)
        if (acts[i] != usb_none)
            out.push_back({static_cast<int>(i), acts[i]});
    return out;
}

using Acts = std::vector<std::pair<int, usb_action>>;

TEST(UsbWatch, SequencesOfObservations)
{
    // Lit at once, nine absences are not enough, and a return of the host writes nothing.
    EXPECT_EQ(actions(watch(seq({{1, 1}, {0, 9}, {1, 1}}))), (Acts{{0, usb_light}}));
    // The tenth absence darkens; a later 1 lights again at once.
    EXPECT_EQ(actions(watch(seq({{1, 1}, {0, 10}, {1, 1}}))), (Acts{{0, usb_light}, {10, usb_darken}, {11, usb_light}}));
    // Observations equal to the last state neither count nor reset the count.
    EXPECT_EQ(actions(watch(seq({{1, 1}, {0, 5}, {1, 3}, {0, 5}}))), (Acts{{0, usb_light}, {13, usb_darken}}));
    // Once dark, further absences do nothing.
    EXPECT_EQ(actions(watch(seq({{1, 1}, {0, 25}}))), (Acts{{0, usb_light}, {10, usb_darken}}));
}

TEST(UsbWatch, MissingAttributeNeverChangesTheBacklight)
{
    EXPECT_EQ(actions(watch(seq({{-1, 50}}))), Acts{});
    // Before the first 1, absences of another kind count: ten 0s darken from undecided.
    EXPECT_EQ(actions(watch(seq({{0, 10}}))), (Acts{{9, usb_darken}}));
}

TEST(UsbState, AttributeText)
{
    struct Case {
        const char *text;
        int state;
    };
    const Case cases[] = {
        {"configured\n", 1}, {"configured", 1},    {"configured\nmore", 1}, {"configured \n", 0},
        {"configuredx", 0},  {"not attached\n", 0}, {"suspended\n", 0},       {"", 0},
    };
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ScratchDir::put("sys/class/udc/13500000.otg/state", c.text);
        EXPECT_EQ(get_usb_state(), c.state);
    }
}

TEST(UsbState, MissingAttributeIsLogged)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_usb_state(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open ./sys/class/udc/13500000.otg/state fail\n");
}

}  // namespace
