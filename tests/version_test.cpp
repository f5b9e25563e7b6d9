#include <gtest/gtest.h>

#include <unistd.h>

#include "device_root.h"
#include "scratch_dir.h"
#include "version.h"

namespace {

struct CodeCase {
    const char *file;   // contents of the code file, or null for none
    const char *info;   // identity string
    const char *log;    // what goes to standard output
    bool copied;        // whether the update copy was made
};

TEST(DevVersion, IdentityAndUpdateCopyFollowTheCodeFile)
{
    const CodeCase cases[] = {
        {"01", "tavo_2024091003_01", "dev version:1  info:tavo_2024091003_01 \n", false},
        {"00", "tavo_2024091003_00", "dev version:0  info:tavo_2024091003_00 \n", true},
        {"ab", "tavo_2024091003_ab", "dev version:0  info:tavo_2024091003_ab \n", true},
        {"-1", "tavo_2024091003_-1", "dev version:-1  info:tavo_2024091003_-1 \n", false},
        {"42\n", "tavo_2024091003_42", "dev version:42  info:tavo_2024091003_42 \n", false},
        {"7", "tavo_2024091003_7", "dev version:7  info:tavo_2024091003_7 \n", false},
        {"", "tavo_2024091003_", "dev version:0  info:tavo_2024091003_ \n", true},
        // A code file holding control bytes: the identity keeps them, the log line shows them escaped.
        {"\n\x1b", "tavo_2024091003_\n\x1b", "dev version:0  info:tavo_2024091003_\\n\\x1b \n", true},
        {nullptr, "tavo_2024091003_00", "dev read failed\n", true},
    };
    for (const CodeCase &c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(no file)");
        ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        // The copy is made by the device's cp, the stand-in beside a laid-out root.
        DeviceRoot root;
        std::string err;
        ASSERT_EQ(device_root_layout(dir.path() + "/root", &root, &err), 0) << err;
        device_root_close(&root);
        ASSERT_EQ(chdir(root.dir.c_str()), 0);
        ScratchDir::put("usr/data/mainapp", "the application");
        unlink("etc/init.d/dev");
        if (c.file)
            ScratchDir::put("etc/init.d/dev", c.file);
        testing::internal::CaptureStdout();
        std::string info = check_dev_version();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(info, c.info);
        EXPECT_EQ(out, c.log);
        EXPECT_EQ(ScratchDir::exists("usr/data/update.app"), c.copied);
        if (c.copied) {
            EXPECT_EQ(ScratchDir::get("usr/data/update.app"), "the application");
        }
    }
}

}  // namespace
