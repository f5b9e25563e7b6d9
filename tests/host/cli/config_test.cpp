// lcdctl's configuration file: where it is, what it takes, and a one-line reason naming the file
// for everything it refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cli/config.h"
#include "scratch_dir.h"

namespace {

TEST(LcdctlConfig, ItsPathFollowsTheXdgRules)
{
    EXPECT_EQ(config_path("/x/conf", "/home/u"), "/x/conf/lcdctl/config");
    // A variable that is unset, empty or relative counts as not given, and the path falls back to
    // .config under the home folder. The XDG rules take absolute paths only.
    EXPECT_EQ(config_path(nullptr, "/home/u"), "/home/u/.config/lcdctl/config");
    EXPECT_EQ(config_path("", "/home/u"), "/home/u/.config/lcdctl/config");
    EXPECT_EQ(config_path("relative", "/home/u"), "/home/u/.config/lcdctl/config");
    EXPECT_EQ(config_path(nullptr, nullptr), "");
}

TEST(LcdctlConfig, TakesTheDefaultsWithCommentsAndNothingWhenThereIsNoFile)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    LcdctlConfig c;
    std::string err;
    // Having no file is no error: the call returns 0 and the fields keep their defaults, as it
    // does when there is no path to read.
    EXPECT_EQ(load_config(dir.path() + "/none", &c, &err), 0) << err;
    EXPECT_EQ(load_config("", &c, &err), 0) << err;
    EXPECT_EQ(c.port, "");
    // -1 stands for not set, because 0 is a value the file may give for brightness and for
    // rotation.
    EXPECT_EQ(c.brightness, -1);

    ScratchDir::put("config", "// set once\n{\n  \"port\": \"/dev/lcd-display\", /* the one plugged in */\n"
                              "  \"theme\": \"clock\",\n  \"brightness\": 40,\n  \"rotation\": 270\n}\n");
    ASSERT_EQ(load_config("config", &c, &err), 0) << err;
    EXPECT_EQ(c.port, "/dev/lcd-display");
    EXPECT_EQ(c.theme, "clock");
    EXPECT_EQ(c.brightness, 40);
    EXPECT_EQ(c.rotation, 270);

    // A fresh object, since c still holds the rotation of 270 from the load before and would hide
    // whether a key left out stays unset.
    LcdctlConfig some;
    ScratchDir::put("some", "{\"brightness\": 0}");
    ASSERT_EQ(load_config("some", &some, &err), 0) << err;
    EXPECT_EQ(some.brightness, 0);
    EXPECT_EQ(some.rotation, -1);
    EXPECT_EQ(some.port, "");
}

TEST(LcdctlConfig, ABadFileIsRefusedInOneLineNamingIt)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // In the first case the second line starts with a blank, so "rotation" with its quotes fills
    // columns 2 to 11 and 90 fills 13 and 14. The error gives the end of the token that was not
    // expected, hence column 14.
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        // The library's own words follow where it stopped.
        {"{\"port\": \"/dev/x\",\n \"rotation\" 90}", "config: not JSON: parse error at line 2, column 14: "},
        {"", "config: not JSON: parse error at line 1, column 1: "},
        {"[1, 2]", "config: not a JSON object ({\"port\": ..., \"theme\": ...})"},
        {"{\"brightnes\": 40}", "config: unknown key \"brightnes\" (known: port, device, theme, brightness, rotation)"},
        {"{\"brightness\": 101}", "config: \"brightness\" must be a whole number in 0..100, not 101"},
        {"{\"brightness\": 40.5}", "config: \"brightness\" must be a whole number in 0..100, not 40.5"},
        {"{\"rotation\": 45}", "config: \"rotation\" must be one of 0, 90, 180, 270, not 45"},
        {"{\"rotation\": \"90\"}", "config: \"rotation\" must be one of 0, 90, 180, 270, not \"90\""},
        {"{\"port\": \"\"}", "config: \"port\" must be a non-empty string, not \"\""},
        {"{\"theme\": 3}", "config: \"theme\" must be a non-empty string, not 3"},
    };
    for (const auto &c : cases) {
        ScratchDir::put("config", c.text);
        LcdctlConfig got;
        // 7 is neither the default nor a value in any of the cases, so it changes if a refused
        // file is taken even in part or the object is reset.
        got.brightness = 7;
        std::string err;
        EXPECT_EQ(load_config("config", &got, &err), -1) << c.text;
        // An expected text that ends in a blank is only the start of the message, as the parser's
        // own wording comes after it. The others must match in full.
        if (std::string(c.error).back() == ' ')
            EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
        else
            EXPECT_EQ(err, c.error) << c.text;
        // This covers the parser's wording too, which the comparison of the start leaves
        // unchecked.
        EXPECT_EQ(err.find('\n'), std::string::npos) << err;
        EXPECT_EQ(got.brightness, 7) << "nothing taken from a refused file";
    }
    // Read through the bounded reader: a folder or a file past its limit is refused with its reason.
    mkdir("folder", 0755);
    LcdctlConfig got;
    std::string err;
    EXPECT_EQ(load_config("folder", &got, &err), -1);
    EXPECT_EQ(err.rfind("folder: ", 0), 0u) << err;
    // Well-formed JSON with a known key, so none of the reasons in the table above applies to it.
    ScratchDir::put("big", "{\"theme\": \"" + std::string(70000, 'x') + "\"}");
    EXPECT_EQ(load_config("big", &got, &err), -1);
    EXPECT_EQ(err.rfind("big: ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
}

}  // namespace
