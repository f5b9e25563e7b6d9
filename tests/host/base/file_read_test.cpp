// Files lcdctl reads whole: only regular files of a size that fits what they are, never waited
// on, never read past their limit. Every case runs in a child process whose memory and time are
// bounded, so that a reader that takes /dev/zero for a file fails the test instead of filling
// the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "device/device_settings.h"
#include "base/file_read.h"
#include "device/link.h"
#include "pages/pages.h"
#include "pictures/picture.h"
#include "sanitized.h"
#include "scratch_dir.h"
#include "pictures/screenshot.h"
#include "pages/theme.h"
#include "cli/update.h"

namespace {

constexpr long kMemoryMiB = 1024;  // more than any reader under test needs, far less than /dev/zero takes
constexpr int kSecondsLimit = 30;

long status_kib(pid_t pid, const char *field)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
    if (f == nullptr)
        return 0;
    char line[256];
    long v = 0;
    while (fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, field, strlen(field)) == 0)
            v = atol(line + strlen(field));
    fclose(f);
    return v;
}

// Runs fn in a child with kMemoryMiB more address space than it starts with (under a sanitizer,
// whose shadow memory takes address space, its resident memory is watched instead), for at most
// kSecondsLimit. Returns what fn returned, or what became of the child.
std::string bounded(const std::function<std::string()> &fn)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
#ifndef LCD_SANITIZED
        rlim_t room = static_cast<rlim_t>(status_kib(getpid(), "VmSize:") + kMemoryMiB * 1024) * 1024;
        struct rlimit lim = {room, room};
        setrlimit(RLIMIT_AS, &lim);
#endif
        // Nothing may unwind into the test framework from here: the child would run on as the test.
        std::string r;
        try {
            r = fn();
        } catch (const std::exception &e) {
            r = std::string("the reader threw ") + e.what();
        } catch (...) {
            r = "the reader threw";
        }
        size_t done = 0;
        while (done < r.size()) {
            ssize_t n = write(p[1], r.data() + done, r.size() - done);
            if (n <= 0)
                _exit(1);
            done += size_t(n);
        }
        _exit(0);
    }
    close(p[1]);
    std::string got, why;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kSecondsLimit);
    for (;;) {
        pollfd pf = {p[0], POLLIN, 0};
        if (poll(&pf, 1, 20) > 0) {
            char buf[4096];
            ssize_t n = read(p[0], buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
        }
        if (std::chrono::steady_clock::now() >= end) {
            why = "still reading after " + std::to_string(kSecondsLimit) + " s";
            break;
        }
        if (status_kib(pid, "VmRSS:") > 2 * kMemoryMiB * 1024) {
            why = "more than " + std::to_string(2 * kMemoryMiB) + " MiB taken";
            break;
        }
    }
    close(p[0]);
    if (!why.empty())
        kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    if (!why.empty())
        return "the reader was stopped: " + why;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return "the reader died (" + std::string(WIFSIGNALED(st) ? strsignal(WTERMSIG(st)) : "exit status") + ")";
    return got;
}

// A sparse file of size bytes: no disk taken, however large.
bool sparse(const std::string &path, off_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ftruncate(fd, size) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

const FileKind kSmall = {"a test file", 1000};

// What the reader itself gives for a path: "ok N" and the errno value, or the message.
std::string read_small(const std::string &path, const FileKind &kind = kSmall)
{
    std::string data, err;
    int rc = read_whole_file(path, kind, &data, &err);
    if (rc != 0)
        return err + " [" + strerrorname_np(rc) + "]";
    return "ok " + std::to_string(data.size());
}

TEST(FileRead, OnlyRegularFilesWithinTheLimit)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    ASSERT_EQ(mkdir("folder", 0755), 0);
    ASSERT_TRUE(sparse("limit", 1000));
    ASSERT_TRUE(sparse("past", 1001));
    ASSERT_TRUE(sparse("large", off_t(3) << 30));
    ScratchDir::put("empty", "");
    ASSERT_EQ(mkfifo("\x1b]0;owned\x07\xc2\x9b" "2J", 0600), 0);
    struct Case {
        std::string path, want;
    };
    const Case cases[] = {
        {"missing", "missing: No such file or directory [ENOENT]"},
        {"folder", "folder: a folder, not a test file [EISDIR]"},
        {"fifo", "fifo: a fifo, not a regular file [EINVAL]"},
        {"/dev/zero", "/dev/zero: a character device, not a regular file [EINVAL]"},
        {"past", "past: 1001 bytes, more than the 1000 bytes a test file may have [EFBIG]"},
        {"large", "large: 3221225472 bytes, more than the 1000 bytes a test file may have [EFBIG]"},
        {"limit", "ok 1000"},
        {"empty", "ok 0"},
        // A name is printed escaped, whether it is missing or there.
        {"\x1b[2J\x9b", "\\x1b[2J\\x9b: No such file or directory [ENOENT]"},
        {"\x1b]0;owned\x07\xc2\x9b" "2J", "\\x1b]0;owned\\x07\\xc2\\x9b2J: a fifo, not a regular file [EINVAL]"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bounded([&] { return read_small(c.path); }), c.want) << c.path;
}

// A file of /proc says 0 bytes: it is read to its end, and caught when it holds more than its
// kind may have.
TEST(FileRead, ReadsToTheEndNotByTheSizeItGives)
{
    struct stat st;
    ASSERT_EQ(stat("/proc/self/status", &st), 0);
    ASSERT_EQ(st.st_size, 0) << "the case needs a file whose size says nothing";
    EXPECT_EQ(bounded([] {
                  std::string data, err;
                  if (read_whole_file("/proc/self/status", {"a status", 1 << 20}, &data, &err) != 0)
                      return err;
                  return data.substr(0, data.find('\t'));
              }),
              "Name:");
    EXPECT_EQ(bounded([] { return read_small("/proc/self/status", {"a status", 100}); }),
              "/proc/self/status: more than the 100 bytes a status may have [EFBIG]");
    EXPECT_EQ(file_size_text(16 << 20), "16 MiB");
    EXPECT_EQ(file_size_text(640000), "640000 bytes");
}

// Standard input (show -) is read to its end as bounded as a file: a pipe, /dev/zero stopped at
// the limit, nothing at all.
TEST(FileRead, StandardInputIsReadToItsEndWithinTheLimit)
{
    auto from = [](const std::function<int()> &input) {
        return bounded([&] {
            int fd = input();
            if (fd < 0 || dup2(fd, 0) != 0)
                return std::string("no input");
            std::string data, err;
            int rc = read_standard_input(kSmall, &data, &err);
            return rc != 0 ? err + " [" + strerrorname_np(rc) + "]" : "ok " + std::to_string(data.size());
        });
    };
    auto piped = [](size_t bytes) {
        return [bytes] {
            int p[2];
            if (pipe(p) != 0 || write(p[1], std::string(bytes, 'x').data(), bytes) != ssize_t(bytes))
                return -1;
            close(p[1]);
            return p[0];
        };
    };
    EXPECT_EQ(from(piped(1000)), "ok 1000");
    EXPECT_EQ(from(piped(1001)), "standard input: more than the 1000 bytes a test file may have [EFBIG]");
    EXPECT_EQ(from([] { return open("/dev/zero", O_RDONLY); }),
              "standard input: more than the 1000 bytes a test file may have [EFBIG]");
    EXPECT_EQ(from([] { return open("/dev/null", O_RDONLY); }), "ok 0");
}

// Every reader of lcdctl and its service: where it reads, what it reads the file as, the most it
// takes, and how it is called (its message, or "" when it read).
struct Reader {
    const char *name;
    std::string place;  // the file, relative to the scratch folder
    std::string shown;  // the file as the message names it
    const char *noun;
    off_t limit;
    std::function<std::string()> read;
};

std::vector<Reader> readers(const std::string &scratch)
{
    std::string kept = scratch + "/state/lcdctl/" + settings_key("root/host-port");
    auto load_kept = [] {
        DeviceSettings s;
        std::string err;
        if (settings_load("root/host-port", &s, &err) == 0)
            return std::string();
        // What the other file holds is in force all the same.
        if (s.rotation != 1 && s.picture.empty())
            return "nothing kept was loaded: " + err;
        return err;
    };
    return {
        {"picture", "pic.png", "pic.png", "a picture", off_t(256) << 20,
         [] {
             ScreenPicture p;
             std::string err;
             return prepare_picture("pic.png", PictureOptions(), &p, &err) ? "" : err;
         }},
        {"theme", "t.json", "t.json", "a theme", off_t(1) << 20,
         [] {
             Theme t;
             std::string err;
             return load_theme_file("t.json", &t, &err) ? "" : err;
         }},
        {"theme image", "img.png", "./img.png", "a theme image", off_t(8) << 20,
         [] {
             Theme t;
             std::string err;
             if (!load_theme_file("image.json", &t, &err))
                 return "the theme: " + err;
             PageRenderer r;
             return r.open(t, &err) ? "" : err;
         }},
        {"kept settings", kept + ".settings", kept + ".settings", "kept settings", 4096, load_kept},
        {"kept picture", kept + ".jpg", kept + ".jpg", "a kept picture", kPayloadLen, load_kept},
        {"frame", "root/dev/fb0", "root/./dev/fb0", "a frame", 640000,
         [] {
             std::string err;
             return framebuffer_screenshot("root", "shot.png", &err) == 0 ? "" : err;
         }},
        {"update", "prog", "prog", "an update", off_t(16) << 20,
         [] {
             std::vector<unsigned char> data;
             std::string err;
             return update_read_file("prog", &data, &err) == 0 ? "" : err;
         }},
    };
}

TEST(FileRead, EveryReaderRefusesWhatIsNotItsKindOfFile)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(setenv("XDG_STATE_HOME", (dir.path() + "/state").c_str(), 1), 0);
    ScratchDir::put("image.json", R"({"widgets": [{"type": "image", "x": 0, "y": 0, "w": 100, "h": 100,
                                                   "file": "img.png"}]})");
    ScratchDir::put("root/host-port", "");
    ASSERT_EQ(mkdir("root/dev", 0755), 0);
    std::string stem = "state/lcdctl/" + settings_key("root/host-port");
    struct Bad {
        const char *name;
        std::function<bool(const std::string &path, off_t limit)> make;
        std::function<std::string(const Reader &r)> reason;
    };
    const Bad bad[] = {
        {"fifo", [](const std::string &p, off_t) { return mkfifo(p.c_str(), 0600) == 0; },
         [](const Reader &) { return std::string("a fifo, not a regular file"); }},
        {"folder", [](const std::string &p, off_t) { return mkdir(p.c_str(), 0755) == 0; },
         [](const Reader &r) { return std::string("a folder, not ") + r.noun; }},
        {"/dev/zero", [](const std::string &p, off_t) { return symlink("/dev/zero", p.c_str()) == 0; },
         [](const Reader &) { return std::string("a character device, not a regular file"); }},
        {"one byte too many", [](const std::string &p, off_t limit) { return sparse(p, limit + 1); },
         [](const Reader &r) {
             return std::to_string(r.limit + 1) + " bytes, more than the " + file_size_text(size_t(r.limit)) + " " +
                    r.noun + " may have";
         }},
    };
    for (const Reader &r : readers(dir.path())) {
        for (const Bad &b : bad) {
            SCOPED_TRACE(std::string(r.name) + ", " + b.name);
            // The kept picture's row keeps settings beside it, and the other way round.
            ScratchDir::put(stem + ".settings", "rotation 1\n");
            ScratchDir::put(stem + ".jpg", "\xff\xd8\xff\xd9");
            unlink(r.place.c_str());
            ASSERT_TRUE(b.make(r.place, r.limit)) << strerror(errno);
            std::string err = bounded(r.read);
            std::string want = r.shown + ": " + b.reason(r);
            // A device root's frame is opened by the root's path rule: a link there is refused as one.
            if (std::string(r.name) == "frame" && std::string(b.name) == "/dev/zero")
                want = "root/dev/fb0 is a symbolic link";
            EXPECT_NE(err.find(want), std::string::npos) << err;
            if (rmdir(r.place.c_str()) != 0)
                unlink(r.place.c_str());
        }
    }
    unsetenv("XDG_STATE_HOME");
}

}  // namespace
