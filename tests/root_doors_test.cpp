// The doors into the device root through mainapp's store: an upload reaches nothing
// outside the root, whatever another user laid out inside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "scratch_dir.h"
#include "util.h"

namespace {

struct UploadDoor {
    const char *what;
    bool needs_root;
    std::function<void(const std::string &outside)> plant;
    const char *name;
    const char *refusal;  // in the log line, nullptr when stored
};

TEST(RootDoors, AnUploadNeverReachesAFileOutsideTheRoot)
{
    const UploadDoor doors[] = {
        {"usr/data of mode 0777 with a planted boot.jpg link", false,
         [](const std::string &out) {
             chmod("usr/data", 0777);
             symlink(out.c_str(), "usr/data/boot.jpg");
         },
         "/usr/data/boot.jpg", "/usr/data is writable by group or others (mode 0777)"},
        {"usr/data of mode 0777, a new name", false, [](const std::string &) { chmod("usr/data", 0777); },
         "/usr/data/new.jpg", "/usr/data is writable by group or others (mode 0777)"},
        {"a boot.jpg link to a file outside", false,
         [](const std::string &out) { symlink(out.c_str(), "usr/data/boot.jpg"); }, "/usr/data/boot.jpg",
         "/usr/data/boot.jpg is a symbolic link"},
        {"usr of another user", true, [](const std::string &) { chown("usr", 2001, 2001); }, "/usr/data/boot.jpg",
         "/usr belongs to uid 2001"},
        {"a hard link to a file outside is replaced, not written", false,
         [](const std::string &out) { link(out.c_str(), "usr/data/boot.jpg"); }, "/usr/data/boot.jpg", nullptr},
        {"a plain store", false, [](const std::string &) {}, "/usr/data/boot.jpg", nullptr},
    };
    for (const UploadDoor &d : doors) {
        SCOPED_TRACE(d.what);
        if (d.needs_root && geteuid() != 0)
            continue;
        ScratchDir outside;  // the other user's target, beside the root
        ScratchDir::put("notes.txt", "vic's notes");
        const std::string out = outside.path() + "/notes.txt";
        ScratchDir root;
        ASSERT_TRUE(root.ok());
        ASSERT_EQ(system("mkdir -p usr/data && chmod 0755 usr usr/data"), 0);
        d.plant(out);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const std::string data = "hostfile";
        int rc = store_upload(d.name, reinterpret_cast<const unsigned char *>(data.data()), int(data.size()), -1);
        std::string log = testing::internal::GetCapturedStdout();
        log += testing::internal::GetCapturedStderr();
        std::ifstream in(out);
        std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(kept, "vic's notes") << "the file outside the root was written";
        if (d.refusal == nullptr) {
            EXPECT_EQ(rc, 0) << log;
            EXPECT_EQ(ScratchDir::get(std::string("usr/data/boot.jpg")), data);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(log.find(std::string("upload refused: ") + d.name + ": " + d.refusal), std::string::npos) << log;
        }
    }
}

}  // namespace
