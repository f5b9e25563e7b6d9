// The device log under a host that writes what it likes: upload names with line breaks and
// terminal escapes, a stream of garbage, refused uploads one after another. Each name is one
// escaped line, lcdsim keeps the log and its old copy bounded, and the device still answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/outside_text.h"
#include "device/link.h"
#include "sim_process.h"

namespace {

constexpr long long kLogLimit = 65536;  // lcdsim's --log-limit in these tests

// A name the way a hostile host writes it, and the text the log must show for it.
const std::string kForgery = "\ninit_tty done!\n\x1b[2J\x1b]0;owned\x07\r";
const std::string kForgeryLogged = "\\ninit_tty done!\\n\\x1b[2J\\x1b]0;owned\\x07\\x0d";

// name with each forgery in it as the log shows it.
std::string logged_name(std::string name)
{
    for (size_t at; (at = name.find(kForgery)) != std::string::npos;)
        name.replace(at, kForgery.size(), kForgeryLogged);
    return name;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);)
        lines.push_back(l);
    return lines;
}

int lines_beginning(const std::string &text, const std::string &start)
{
    int n = 0;
    for (const std::string &l : lines_of(text))
        n += l.rfind(start, 0) == 0;
    return n;
}

long long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

class LogBound : public ::testing::Test {
protected:
    void SetUp() override
    {
        s.options = {"--log-limit", std::to_string(kLogLimit)};
        std::string err;
        ASSERT_TRUE(sim_start(&s, &err)) << err;
        fd = host_port_open(s.port, &err);
        ASSERT_GE(fd, 0) << err;
    }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
        sim_stop(&s, HasFailure());
    }

    // An upload of data under name; the device acknowledges every upload, stored or not.
    void upload(const std::string &name, const std::string &data = "\n")
    {
        SCOPED_TRACE(name);
        std::vector<unsigned char> payload(data.begin(), data.end());
        Reply r;
        std::string err;
        ASSERT_EQ(host_transact(fd, link, kCmdUpload, ++tag, upload_args(name, int32_t(data.size())), &payload, 20000,
                                &r, &err),
                  0)
            << err;
        EXPECT_EQ(r.status, kStatusOk);
    }
    std::string logs() const { return read_file(s.state + "/mainapp.log.old") + sim_log(s); }

    Sim s;
    int fd = -1;
    LinkSettings link = default_link_settings();
    uint32_t tag = 0;
};

TEST_F(LogBound, HostNamesReachTheLogAsOneEscapedLine)
{
    const std::string gadget = "/sys/kernel/config/usb_gadget/g/UDC" + kForgery;
    const std::string host_link = "/usr" + kForgery + "/../../dev/ttyGS0";
    const std::string stored = "/usr/data/note" + kForgery;
    upload(gadget);
    upload(host_link);
    upload(stored);
    const std::string gadget_logged = logged_name(gadget), host_link_logged = logged_name(host_link),
                      stored_logged = logged_name(stored);
    const std::vector<std::string> want = {
        "save_small_file name: " + gadget_logged + " \n",
        "upload refused: " + gadget_logged + " is on the kernel's configfs\n",
        "save_small_file name: " + host_link_logged + " \n",
        "upload refused: " + host_link_logged + " is the host link\n",
        "save_small_file name: " + stored_logged + " \n",
    };
    for (const std::string &line : want)
        EXPECT_TRUE(wait_until([&] { return sim_log(s).find(line) != std::string::npos; }, 10000))
            << "no line " << line << " in:\n" << sim_log(s);
    // The name is stored as sent; only its log text is escaped.
    EXPECT_EQ(read_file(s.root + stored), "\n");
    EXPECT_NE(access((s.root + "/sys/kernel/config/usb_gadget").c_str(), F_OK), 0) << "a refused upload was stored";

    std::string log = sim_log(s);
    EXPECT_EQ(lines_beginning(log, "init_tty done!"), 1) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    // status shows a file of the device root too: an upload cannot reach the backlight, but
    // what the attribute holds is shown escaped all the same.
    const std::string backlight = "/sys/class/backlight/backlight_pwm0/brightness";
    upload(backlight, "\x1b]0;owned\x07");
    EXPECT_TRUE(wait_until([&] { return sim_log(s).find("upload refused: " + backlight + " is on the kernel's sysfs\n") !=
                                        std::string::npos; }, 10000))
        << sim_log(s);
    write_file(s.root + backlight, "\x1b]0;owned\x07");
    RunResult r = lcdsim_cmd(s, {"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Each log line is text from outside to lcdsim, escaped again (its backslashes among it).
    EXPECT_NE(r.out.find(outside_text(stored_logged, 4096)), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

// Garbage makes a log line per frame and refused uploads two long lines each: flooded with both
// for long enough to pass the limit many times, the log and its old copy stay under the bound.
TEST_F(LogBound, FloodOfGarbageAndRefusedUploadsKeepsTheLogBounded)
{
    // The limit and what mainapp may write between two of lcdsim's looks at the size, with room
    // for a slow machine: far more than one look's worth (under 200 KiB), far less than the
    // flood writes (about 7 MB).
    const long long bound = kLogLimit + (1 << 20);
    const pid_t app = sim_mainapp_pid(s);
    const std::string log_path = s.state + "/mainapp.log", old_path = log_path + ".old";
    std::atomic<bool> flooding{true};
    std::atomic<long long> largest_log{0}, largest_old{0}, total_largest{0};
    std::atomic<int> rotations{0};
    std::thread sampler([&] {
        long long last = 0;
        while (flooding) {
            long long log = file_size(log_path), old = file_size(old_path);
            if (log < last)
                rotations++;
            last = log;
            largest_log = std::max(largest_log.load(), log);
            largest_old = std::max(largest_old.load(), old);
            total_largest = std::max(total_largest.load(), log + std::max(old, 0LL));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    // Whole frames of garbage, so that the uploads between them are read as frames.
    std::mt19937 random(18);
    std::vector<unsigned char> garbage(64 * kFrameLen);
    for (unsigned char &b : garbage)
        b = static_cast<unsigned char>(random());
    std::string long_name = "/sys/kernel/config/usb_gadget/g/";
    while (long_name.size() + kForgery.size() <= kPlainLen - 16)
        long_name += kForgery;
    // About 60 bytes of log per 512 of garbage: 60 MB of it is some 7 MB of log.
    const long long garbage_bytes = 60LL << 20;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    long long sent = 0;
    for (int i = 0; sent < garbage_bytes && std::chrono::steady_clock::now() < deadline; i++) {
        ASSERT_TRUE(host_write_all(fd, garbage.data(), garbage.size(), 20000)) << "the device stopped reading";
        sent += static_cast<long long>(garbage.size());
        if (i % 32 == 0)
            upload(long_name);
        if (HasFatalFailure())
            break;
    }
    flooding = false;
    sampler.join();
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_GE(rotations.load(), 4) << "sent " << sent << " bytes";
    EXPECT_LE(largest_log.load(), bound);
    EXPECT_LE(largest_old.load(), bound);
    EXPECT_LE(total_largest.load(), 2 * bound);

    Reply r;
    std::string err;
    ASSERT_EQ(host_transact(fd, link, kCmdVersion, ++tag, {}, nullptr, 20000, &r, &err), 0) << err;
    EXPECT_EQ(r.status, kStatusOk);
    EXPECT_EQ(reply_text(r).rfind("tavo_", 0), 0u) << reply_text(r);

    // The refused names are in the log escaped; none of them made a line of its own.
    upload(long_name);
    std::string logged = "upload refused: " + logged_name(long_name) + " is on the kernel's configfs\n";
    EXPECT_TRUE(wait_until([&] { return logs().find(logged) != std::string::npos; }, 10000)) << logs();
    EXPECT_LE(lines_beginning(logs(), "init_tty done!"), 1);
    EXPECT_EQ(logs().find('\x1b'), std::string::npos);
    RunResult st = lcdsim_cmd(s, {"status"});
    EXPECT_EQ(st.status, 0) << st.err;
    EXPECT_NE(st.out.find("is on the kernel's configfs"), std::string::npos) << st.out;
    EXPECT_EQ(st.out.find('\x1b'), std::string::npos) << st.out;
    EXPECT_EQ(sim_mainapp_pid(s), app) << "the device was restarted";
}

}  // namespace
