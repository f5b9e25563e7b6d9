// lcdsim as a user runs it: the host port it offers, the board it plays around mainapp (reboot,
// halt, fan controller, USB connection) and its control subcommands.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <dirent.h>
#include <ftw.h>
#include <functional>
#include <set>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include "device/link.h"
#include "sim_process.h"

namespace {

// Reads the text a symbolic link holds, without following it any further. A missing path, a plain
// file or an empty result all give an empty string, so callers compare targets and never see
// errno.
std::string link_target(const std::string &path)
{
    char buf[PATH_MAX];
    // readlink writes no closing zero byte, so the string is built from the returned length. One
    // byte of the buffer stays unused, and a longer target would be cut at that size.
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Gives each test a running simulator of its own. When the assertion in SetUp fails, gtest skips
// the test body but still calls TearDown, so sim_stop must also cope with a Sim whose start
// failed.
class Lcdsim : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(sim_start(&s, &err)) << err;
    }
    void TearDown() override { sim_stop(&s, HasFailure()); }

    Sim s;
};

TEST_F(Lcdsim, HostPortSurvivesBeingOpenedAndClosedManyTimes)
{
    LinkSettings link = default_link_settings();
    // The rounds cycle through three kinds, ten of each: a full exchange (0, 3, 6...), a request
    // whose reply stays unread (1, 4, 7...) and a bare open and close (2, 5, 8...).
    for (int i = 0; i < 30; i++) {
        SCOPED_TRACE(i);
        std::string err;
        int fd = host_port_open(s.port, &err);
        ASSERT_GE(fd, 0) << err;
        if (i % 3 == 0) {
            Reply r;
            // Tags tell the rounds apart: round 1 asks for the version with tag 201, round 3
            // acknowledges with tag 103, so a reply left over from one cannot pass for the other
            // by its tag.
            ASSERT_EQ(host_transact(fd, link, kCmdAck, 100 + i, {}, nullptr, 5000, &r, &err), 0) << err;
            EXPECT_EQ(r.status, kStatusOk);
        } else if (i % 3 == 1) {
            // A reply nobody reads: the next exchange must not take it for its own.
            std::vector<unsigned char> f = make_frame(link, kCmdVersion, 200 + i);
            ASSERT_TRUE(host_write_all(fd, f.data(), f.size(), 5000));
            pollfd p{fd, POLLIN, 0};
            // Closing must wait until the reply is really there. Without the poll the port could
            // be closed before the device answered, and no unread reply would be left to test
            // with.
            EXPECT_EQ(poll(&p, 1, 5000), 1) << "no reply came";
        }
        close(fd);
    }
    RunResult r = lcdctl(s, {"ack"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ack: answered (code 254)\n");
    r = lcdctl(s, {"version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "version: tavo_2024091003_01\n");
    // One start message after all the rounds shows that the same mainapp served them; a restart
    // hidden behind working replies would be missed by the checks above.
    EXPECT_EQ(count_of(sim_log(s), "main start!"), 1) << "the device restarted";
}

TEST_F(Lcdsim, RebootRestartsMainappWithTheUploadedBootLogo)
{
    std::vector<unsigned char> logo = jpeg_of_rgb(quarters_rgb(3), kSide, kSide);
    write_bytes(s.dir + "/logo.jpg", logo);
    RunResult r = lcdctl(s, {"upload", s.dir + "/logo.jpg", "/usr/data/boot.jpg"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Compared byte for byte against the device's tree, so a wrong screen after the reboot cannot
    // be blamed on a damaged upload.
    EXPECT_EQ(read_file(s.root + "/usr/data/boot.jpg"), std::string(logo.begin(), logo.end()));
    // Something else on the screen, and turned, so that only a fresh start shows the logo upright.
    std::vector<unsigned char> other = jpeg_of_rgb(quarters_rgb(9), kSide, kSide);
    write_bytes(s.dir + "/other.jpg", other);
    ASSERT_EQ(lcdctl(s, {"rotate", "180"}).status, 0);
    ASSERT_EQ(lcdctl(s, {"show", s.dir + "/other.jpg"}).status, 0);
    // The expected pixels are decoded here from the same JPEG bytes that were uploaded, in the
    // framebuffer's own layout, so the two can be compared whole.
    std::vector<unsigned char> want = bgra_of_jpeg(logo);
    ASSERT_EQ(want.size(), kFrameBytes);
    // The screen must differ from the logo before the reboot; if it already matched, the
    // comparison after the restart would prove nothing.
    ASSERT_FALSE(sim_framebuffer(s) == want);
    pid_t before = sim_mainapp_pid(s);

    r = lcdctl(s, {"reboot"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "reboot: the device ran its reboot command\n");
    // The old log is moved aside before the new device starts: once it is there, the log is new.
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(s.state + "/mainapp.prev.log"), "main start!") == 1 &&
                                        count_of(sim_log(s), "init_tty done!") >= 1; },
                           10000))
        << sim_output(s);
    // Position 0 means the log begins with the start message, so the new device writes to a fresh
    // log and does not append to the old one.
    EXPECT_EQ(sim_log(s).find("main start!\n"), 0u) << sim_log(s);
    EXPECT_NE(sim_mainapp_pid(s), before);
    EXPECT_TRUE(sim_framebuffer(s) == want) << "the screen is not the uploaded logo";
    EXPECT_NE(sim_output(s).find("lcdsim: reboot: restarting the device\n"), std::string::npos) << sim_output(s);

    // The same port serves the new device.
    r = lcdctl(s, {"ack"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Lcdsim, HaltEndsMainappAndTheSimulator)
{
    pid_t app = sim_mainapp_pid(s);
    // The pid must be positive before it goes to kill: there 0 means the test's own process group
    // and negative values mean other groups, so the later check would no longer be about mainapp.
    ASSERT_GT(app, 0);
    RunResult r = lcdctl(s, {"halt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "halt: the device ran its halt command\n");
    ASSERT_TRUE(sim_wait_exit(&s, 15000)) << "lcdsim still runs after halt";
    EXPECT_EQ(s.exit_status, 0) << sim_output(s);
    // Signal 0 delivers nothing and only asks whether the process exists. A dead child that nobody
    // has waited for still counts as existing, so this also requires that mainapp was reaped.
    EXPECT_NE(kill(app, 0), 0) << "mainapp still runs";
    EXPECT_NE(sim_output(s).find("lcdsim: halt: the device stops\n"), std::string::npos) << sim_output(s);
    EXPECT_NE(access(s.port.c_str(), F_OK), 0) << "the host port link was left behind";
}

TEST_F(Lcdsim, FanByteAndStatusReachTheHost)
{
    RunResult r = lcdsim_cmd(s, {"fan", "0x3A"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "fan: sent 0x3A\n");
    // The high four bits of the byte are the group and the low four the position: 0x3A gives 3 and
    // 10. The byte travels to the device on its own time, so the host asks again until it shows.
    EXPECT_TRUE(wait_until([&] { return lcdctl(s, {"fan"}).out == "fan: group 3 position 10\n"; }, 15000))
        << lcdctl(s, {"fan"}).out;

    // The starting value of 60 has to be in place first; arriving late, it could replace the 30
    // set on the next line.
    ASSERT_TRUE(sim_wait_backlight(s, "60")) << sim_backlight(s);
    ASSERT_EQ(lcdctl(s, {"brightness", "30"}).status, 0);
    r = lcdsim_cmd(s, {"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("simulator: running (pid " + std::to_string(s.pid) + ")\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("host port: " + s.port + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("backlight: 30\n"), std::string::npos) << r.out;
    // Status quotes the end of the device log with each line set off by a bar, so this finds the
    // brightness command as the device itself logged it.
    EXPECT_NE(r.out.find("  | set_brightness 30\n"), std::string::npos) << "the device log's last lines:\n" << r.out;
}

// The watcher darkens only after ten observations a second apart: the one slow test here.
TEST_F(Lcdsim, UsbStateDarkensAndRestoresTheBacklight)
{
    // Sets the baseline: without having seen 60 first, neither the drop to 0 nor the return to 60
    // below would show a change.
    ASSERT_TRUE(sim_wait_backlight(s, "60")) << sim_backlight(s);
    RunResult r = lcdsim_cmd(s, {"usb", "not attached"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "usb: not attached\n");
    // Ten observations a second apart need about ten seconds, so the 30-second limit leaves room
    // for a slow machine.
    EXPECT_TRUE(wait_until([&] { return sim_backlight(s) == "0"; }, 30000)) << sim_backlight(s);
    EXPECT_NE(lcdsim_cmd(s, {"status"}).out.find("backlight: 0\n"), std::string::npos);

    r = lcdsim_cmd(s, {"usb", "configured"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_until([&] { return sim_backlight(s) == "60"; }, 15000)) << sim_backlight(s);
}

TEST_F(Lcdsim, CtrlCStopsEverythingAndTheRootServesAgain)
{
    pid_t app = sim_mainapp_pid(s);
    ASSERT_GT(app, 0);
    // Kept from before the second start, so that the comparison afterwards shows whether the
    // refused simulator touched the device's serial link.
    std::string line = link_target(s.root + "/dev/ttyGS0");
    // A second simulator on the same root is refused while the first runs.
    RunResult second = run_program({LCDSIM_PATH, "--root", s.state}, s.dir, 10000);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("lcdsim: a simulator already runs in " + s.state), std::string::npos) << second.err;
    EXPECT_EQ(line_count(second.err), 1) << second.err;
    EXPECT_EQ(link_target(s.root + "/dev/ttyGS0"), line) << "the refused simulator rewired the device's port";

    write_file(s.dir + "/kept.txt", "kept");
    ASSERT_EQ(lcdctl(s, {"upload", s.dir + "/kept.txt", "/media/kept.txt"}).status, 0);
    // The signal goes to the simulator's process alone, whereas Ctrl-C in a terminal reaches the
    // whole foreground group. Mainapp can therefore end only because the simulator ends it.
    kill(s.pid, SIGINT);
    ASSERT_TRUE(sim_wait_exit(&s, 15000)) << "lcdsim ignored SIGINT";
    EXPECT_EQ(s.exit_status, 0) << sim_output(s);
    EXPECT_NE(kill(app, 0), 0) << "mainapp outlived the simulator";
    // These files describe a running simulator. If one stayed behind, a later start or control
    // command could take the folder for one in use.
    for (const char *f : {"/host-port", "/lcdsim.pid", "/lcdsim.ctl"})
        EXPECT_NE(access((s.state + f).c_str(), F_OK), 0) << f << " left behind";

    std::string err;
    // The same Sim is started again, so it works on the folders of the first run; the file
    // uploaded before the stop is then looked for in the same root.
    ASSERT_TRUE(sim_start(&s, &err)) << err;
    RunResult r = lcdctl(s, {"version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "version: tavo_2024091003_01\n");
    EXPECT_EQ(read_file(s.root + "/media/kept.txt"), "kept") << "the root lost its files";
}

// The device sees its own tree only: what a host uploads under the names of the simulator's
// own files lands in that tree and leaves the simulator alone.
TEST_F(Lcdsim, UploadsUnderTheSimulatorsOwnNamesStayInTheDeviceTree)
{
    struct Case {
        const char *name;
        const char *content;
    };
    const Case cases[] = {
        {"/lcdsim.ctl", "fan 58\nstop\n"},
        {"/lcdsim.pid", "1\n"},
        {"/mainapp.log", "forged\n"},
        {"/mainapp.prev.log", "forged\n"},
        {"/bin/calls.log", "halt\nreboot\n"},
        {"/calls.log", "halt\nreboot\n"},
        {"/calls.log.old", "halt\nreboot\n"},
        {"/host-port", "forged\n"},
    };
    std::string port_line = link_target(s.port);
    pid_t app = sim_mainapp_pid(s);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(s.dir + "/upload.txt", c.content);
        RunResult r = lcdctl(s, {"upload", s.dir + "/upload.txt", c.name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(s.root + c.name), c.content) << "not stored in the device's tree";
        EXPECT_FALSE(sim_wait_exit(&s, 300)) << "the simulator stopped:\n" << sim_output(s);
        if (s.pid < 0)
            return;
    }
    RunResult r = lcdctl(s, {"fan"});
    EXPECT_EQ(r.out, "fan: group 0 position 0\n") << "a fan byte was faked";
    EXPECT_EQ(sim_output(s).find("fan controller sent"), std::string::npos) << sim_output(s);
    EXPECT_EQ(sim_output(s).find("reboot"), std::string::npos) << sim_output(s);
    EXPECT_EQ(sim_mainapp_pid(s), app) << "the device was restarted";
    EXPECT_EQ(link_target(s.port), port_line);
    EXPECT_EQ(count_of(sim_log(s), "init_tty done!"), 1) << sim_log(s);
    r = lcdsim_cmd(s, {"status"});
    EXPECT_NE(r.out.find("simulator: running (pid " + std::to_string(s.pid) + ")\n"), std::string::npos) << r.out;
    r = lcdsim_cmd(s, {"fan", "0x21"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_until([&] { return lcdctl(s, {"fan"}).out == "fan: group 2 position 1\n"; }, 15000))
        << "the control fifo no longer reaches the simulator";
}

// The device's own programs run on the PC: no upload may replace one, by any name that reaches
// into the root's bin/, beside the root or through the root's links.
TEST_F(Lcdsim, NoUploadIsRunByTheRebootHaltOrVideoCommand)
{
    const std::string standins = device_root_standins_path(s.root);
    const char *const programs[] = {"reboot", "halt", "cmd_h264_direct_decode", "cp"};
    std::vector<std::string> originals;
    for (const char *prog : programs)
        originals.push_back(read_file(standins + "/" + prog));
    ASSERT_NE(originals[0].find("calls.log"), std::string::npos) << "no stand-in in " << standins;
    const char *const names[] = {
        "/bin/reboot",
        "/bin/halt",
        "/bin/cmd_h264_direct_decode",
        "/bin/cp",
        "../stand-ins/cp",
        "/../stand-ins/reboot",
        "../stand-ins/halt",
        "/dev/ttyGS0/../../stand-ins/reboot",
        "/dev/ttyS1/../../../../stand-ins/cmd_h264_direct_decode",
        "/stand-ins/reboot",
    };
    const std::string ran = s.dir + "/ran";
    for (const char *name : names) {
        SCOPED_TRACE(name);
        write_file(s.dir + "/evil.sh", std::string("#!/bin/sh\necho '") + name + "' >> '" + ran + "'\n");
        RunResult r = lcdctl(s, {"upload", s.dir + "/evil.sh", name});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_NE(read_file(s.root + "/bin/reboot").find(ran), std::string::npos) << "the upload was not stored";

    RunResult r = lcdctl(s, {"video"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_until([&] { return count_of(device_root_calls(s.root), "cmd_h264_direct_decode") == 1; }, 15000))
        << device_root_calls(s.root);
    r = lcdctl(s, {"reboot"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_until([&] { return count_of(sim_log(s) + read_file(s.state + "/mainapp.prev.log"), "init_tty done!") == 2; }, 15000))
        << "the simulator did not restart the device:\n" << sim_output(s);
    r = lcdctl(s, {"halt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sim_wait_exit(&s, 15000)) << "lcdsim still runs after halt";
    EXPECT_EQ(read_file(ran), "") << "an upload ran on the PC";
    EXPECT_EQ(device_root_calls(s.root),
              "cmd_h264_direct_decode infile=./media/out.h264 width=400 height=400\nreboot\nhalt\n");
    for (size_t i = 0; i < originals.size(); i++)
        EXPECT_EQ(read_file(standins + "/" + programs[i]), originals[i]) << programs[i] << " was changed";
}

// A host that starts the video test over and over makes a call a time: lcdsim reads only what
// is new, acts on each call once, and moves the record aside past its bound (256 KiB).
TEST_F(Lcdsim, TheRecordOfCallsIsReadAsItGrowsAndStaysBounded)
{
    const std::string line = "cmd_h264_direct_decode infile=./media/out.h264 width=400 height=400\n";
    const int calls = 6000;  // some 400 KB
    std::string many;
    for (int i = 0; i < calls; i++)
        many += line;
    // Written as the stand-ins would, only faster: whole lines, 64 KiB or so at a time, each part
    // once lcdsim has taken in the one before.
    const std::string record = device_root_calls_path(s.root);
    const size_t part = 65536 / line.size() * line.size();
    auto ran = [&] { return count_of(sim_output(s), "lcdsim: ran cmd_h264_direct_decode"); };
    for (size_t at = 0; at < many.size(); at += part) {
        FILE *f = fopen(record.c_str(), "ae");
        ASSERT_NE(f, nullptr);
        fputs(many.substr(at, part).c_str(), f);
        fclose(f);
        const int ended = static_cast<int>(std::min(many.size(), at + part) / line.size());
        ASSERT_TRUE(wait_until([&] { return ran() >= ended; }, 30000)) << ran() << " of " << ended;
    }
    ASSERT_TRUE(wait_until([&] { return access(device_root_old_calls_path(s.root).c_str(), F_OK) == 0; }, 10000))
        << "the record was never moved aside";
    struct stat st;
    for (const std::string &f : {record, device_root_old_calls_path(s.root)})
        if (stat(f.c_str(), &st) == 0) {
            EXPECT_LE(st.st_size, static_cast<off_t>((256 << 10) + part)) << f;
        }

    // The next call, and lcdsim acts on it.
    ASSERT_TRUE(sim_reboot_from_board(s));
    EXPECT_TRUE(wait_until([&] { return count_of(read_file(s.state + "/mainapp.prev.log"), "main start!") == 1 &&
                                        count_of(sim_log(s), "init_tty done!") == 1; },
                           15000))
        << sim_output(s);
    // The two files hold the latest calls, whole.
    const std::string kept = device_root_calls(s.root), want = many + "reboot\n";
    EXPECT_TRUE(kept.size() > (256 << 10) && want.compare(want.size() - kept.size(), kept.size(), kept) == 0)
        << kept.size() << " bytes kept, ending " << kept.substr(kept.size() - std::min<size_t>(kept.size(), 200));
    EXPECT_EQ(count_of(sim_output(s), "lcdsim: ran cmd_h264_direct_decode"), calls) << "a call was acted on twice";
    EXPECT_EQ(count_of(sim_output(s), "lcdsim: reboot: restarting the device"), 1);
    EXPECT_EQ(lcdctl(s, {"ack"}).status, 0);
}

// lcdsim writes the size of the device's storage where the application reads it at start-up.
TEST_F(Lcdsim, StorageSizeIsWrittenBesideTheRoot)
{
    const std::string storage = device_root_standins_path(s.root) + "/storage";
    EXPECT_EQ(read_file(storage), "67108864\n");
    s.options = {"--storage", "3G"};
    std::string err;
    ASSERT_TRUE(sim_replug(&s, &err)) << err;
    EXPECT_EQ(read_file(storage), "3221225472\n");
}

// What the root holds as the device's storage counts it: its files but those under dev/, sys/
// and proc/.
long long bytes_held = 0;
int add_held(const char *path, const struct stat *st, int type, struct FTW *)
{
    std::string p = path;
    for (const char *skip : {"/dev/", "/sys/", "/proc/"})
        if (p.find(skip) != std::string::npos)
            return 0;
    if (type == FTW_F && S_ISREG(st->st_mode))
        bytes_held += st->st_size;
    return 0;
}

long long root_bytes(const std::string &root)
{
    bytes_held = 0;
    nftw(root.c_str(), add_held, 16, FTW_PHYS);
    return bytes_held;
}

// A host that uploads under new names until the storage is full: the uploads past it fail, each
// with its line in the device log, the root holds no more than the storage, and the device still
// answers. The reserve the device keeps on its data partition refuses the last ones before the
// storage is full.
TEST(LcdsimStorage, UploadsPastTheStorageFailAndTheDeviceAnswers)
{
    const long long storage = 6 << 20;
    Sim s;
    s.options = {"--storage", "6M"};
    std::string err;
    ASSERT_TRUE(sim_start(&s, &err)) << err;
    ASSERT_LT(root_bytes(s.root), 1 << 20) << "the root holds more than the test leaves room for";
    int fd = host_port_open(s.port, &err);
    ASSERT_GE(fd, 0) << err;
    LinkSettings link = default_link_settings();
    const int uploads = 80, size = 100000;  // 8 MB
    std::vector<unsigned char> payload(size, 0x5a);
    int stored = 0;
    for (int i = 0; i < uploads; i++) {
        SCOPED_TRACE(i);
        const std::string name = "/usr/data/fill-" + std::to_string(i);
        Reply r;
        ASSERT_EQ(host_transact(fd, link, kCmdUpload, 100 + i, upload_args(name, size), &payload, 20000, &r, &err), 0)
            << err;
        EXPECT_EQ(r.status, kStatusOk);
        struct stat st;
        stored += stat((s.root + name).c_str(), &st) == 0 && st.st_size == size;
    }
    close(fd);
    EXPECT_GT(stored, 0) << "no upload fitted";
    EXPECT_LT(stored, uploads) << "every upload was stored past the storage";
    EXPECT_LE(root_bytes(s.root), storage);
    const std::string log = read_file(s.state + "/mainapp.log.old") + sim_log(s);
    EXPECT_GE(count_of(log, "errno:28  No space left on device") +
                  count_of(log, " would leave less than 4096 KiB free on /usr/data"),
              uploads - stored)
        << log;
    RunResult r = lcdctl(s, {"version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "version: tavo_2024091003_01\n");
    EXPECT_EQ(count_of(sim_log(s), "main start!"), 1) << "the device restarted";
    sim_stop(&s, ::testing::Test::HasFailure());
}

// A device whose code says it has none copies its application to update.app at start-up: with
// the device's own cp, the stand-in, never the PC's.
TEST(LcdsimStandIns, DeviceCodeZeroCopiesTheApplicationWithTheStandIn)
{
    Sim s;
    s.dir = fresh_dir("lcdsim");
    ASSERT_FALSE(s.dir.empty());
    s.state = s.dir + "/sim";
    s.root = s.state + "/root";
    s.port = sim_port_path(s.state);
    for (const std::string &d : {s.state, s.root, s.root + "/etc", s.root + "/etc/init.d", s.dir + "/path"})
        ASSERT_EQ(mkdir(d.c_str(), d == s.state ? 0700 : 0755), 0) << d;
    write_file(s.root + "/etc/init.d/dev", "00");
    // The PC's cp, first on the search path, would leave a note.
    const std::string pc_cp = s.dir + "/path/cp", note = s.dir + "/pc-cp-ran";
    write_file(pc_cp, "#!/bin/sh\necho \"$@\" >> '" + note + "'\n");
    ASSERT_EQ(chmod(pc_cp.c_str(), 0755), 0);
    const char *path = getenv("PATH");
    const std::string saved = path ? path : "/usr/bin:/bin";
    setenv("PATH", (s.dir + "/path:" + saved).c_str(), 1);
    std::string err;
    bool up = sim_start(&s, &err);
    setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(up) << err;

    const std::string call = "cp ./usr/data/mainapp ./usr/data/update.app";
    EXPECT_TRUE(wait_until([&] { return device_root_calls(s.root) == call + "\n"; }, 15000))
        << device_root_calls(s.root);
    EXPECT_TRUE(wait_until([&] { return sim_output(s).find("lcdsim: ran " + call + "\n") != std::string::npos; },
                           15000))
        << sim_output(s);
    EXPECT_EQ(read_file(s.root + "/usr/data/update.app"), read_file(s.root + "/usr/data/mainapp"));
    EXPECT_EQ(read_file(note), "") << "the PC's cp ran";
    RunResult r = lcdctl(s, {"version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "version: tavo_2024091003_00\n");
    sim_stop(&s, ::testing::Test::HasFailure());
}

// What mainapp holds open beyond its standard streams: descriptors it opened itself (device
// files, the serial lines) or ones the test itself was started with; nothing of lcdsim's.
TEST_F(Lcdsim, MainappInheritsNoDescriptorOfTheSimulator)
{
    pid_t app = sim_mainapp_pid(s);
    ASSERT_GT(app, 0);
    std::string fds = "/proc/" + std::to_string(app) + "/fd";
    // An open descriptor shows the device it leads to, not the link in the root's dev/ it was
    // opened through. The links' targets are therefore collected here for comparison.
    std::set<std::string> lines = {link_target(s.root + "/dev/ttyGS0"), link_target(s.root + "/dev/ttyS1")};
    EXPECT_EQ(link_target(fds + "/0"), "/dev/null");
    for (int std_fd : {1, 2})
        EXPECT_EQ(link_target(fds + "/" + std::to_string(std_fd)), s.state + "/mainapp.log") << std_fd;
    DIR *dir = opendir(fds.c_str());
    ASSERT_NE(dir, nullptr);
    int seen = 0;
    for (dirent *e; (e = readdir(dir)) != nullptr;) {
        int fd = atoi(e->d_name);
        if (e->d_name[0] == '.' || fd <= 2)
            continue;
        seen++;
        std::string target = link_target(fds + "/" + e->d_name);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The added slash keeps a neighbouring folder such as root2 from counting as
        // root.
        bool own = target.rfind(s.root + "/", 0) == 0 || lines.count(target) == 1;
        // An inherited descriptor keeps its number, so one passed down from the test's own start
        // has the same number and the same target in this process.
        bool ours = link_target("/proc/self/fd/" + std::string(e->d_name)) == target;
        EXPECT_TRUE(own || ours) << "descriptor " << fd << " of mainapp: " << target;
    }
    closedir(dir);
    // Without a minimum the loop would also pass if it had found no descriptors to check.
    EXPECT_GE(seen, 2) << "the serial lines are not open";
}

TEST(LcdsimControl, WithoutASimulatorControlsFailInOneLine)
{
    Sim s;
    s.dir = fresh_dir("lcdsim");
    ASSERT_FALSE(s.dir.empty());
    s.state = s.dir;  // a folder where no simulator runs
    struct Case {
        std::vector<std::string> args;
        const char *needle;
    };
    const Case cases[] = {
        {{"fan", "0x3A"}, "lcdsim: no simulator runs in "},
        {{"stop"}, "lcdsim: no simulator runs in "},
        {{"usb", "configured"}, "lcdsim: no simulator runs in "},
        {{"fan", "300"}, "lcdsim: usage: lcdsim fan BYTE"},
        {{"jump"}, "lcdsim: unknown command jump"},
        // Refused before anything is looked at: the device would take a wrong state for a
        // link that is down, a viewer a PNG under another name for a broken picture.
        {{"usb", "bogus-state"}, "lcdsim: usb: \"bogus-state\" is not a USB state: configured, suspended or"},
        {{"usb", "Configured"}, "lcdsim: usb: \"Configured\" is not a USB state"},
        {{"screenshot", "x.jpg"}, "lcdsim: screenshot: x.jpg: a screenshot is a PNG picture; give the file a .png"},
        {{"screenshot", "shots.d/x.JPEG"}, "lcdsim: screenshot: shots.d/x.JPEG: a screenshot is a PNG picture"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = lcdsim_cmd(s, c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.err.find(c.needle), 0u) << r.err;
        EXPECT_EQ(line_count(r.err), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(access((s.dir + "/x.jpg").c_str(), F_OK), -1);
    // A storage size that is none is named, and nothing is laid out.
    for (const char *size : {"12X", "0", "", "64MB", "-1M", "99999999999G"}) {
        SCOPED_TRACE(size);
        RunResult r = run_program({LCDSIM_PATH, "--root", s.dir + "/sim", "--storage", size}, s.dir);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string("lcdsim: --storage needs a size in bytes or with K, M or G (e.g. 64M), not ") +
                             size + "\n");
        EXPECT_NE(access((s.dir + "/sim").c_str(), F_OK), 0);
    }
    RunResult r = lcdsim_cmd(s, {"status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("simulator: not running\n"), 0u) << r.out;
    r = run_program({LCDSIM_PATH, "--version"}, s.dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "lcdsim 0.1.0\n");

    r = run_program({LCDSIM_PATH, "--root", s.dir + "/nowhere", "fan", "1"}, s.dir);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("no simulator folder there"), std::string::npos) << r.err;
    sim_stop(&s, ::testing::Test::HasFailure());
}

// A folder that an earlier lcdsim used as the device root itself: refused and left as it was,
// so that nothing of the user's is laid over or lost.
TEST(LcdsimControl, AFolderOfTheEarlierLayoutIsRefusedAsItStands)
{
    std::string dir = fresh_dir("lcdsim");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(mkdir((dir + "/dev").c_str(), 0755), 0);
    // A framebuffer directly under DIR/dev marks the earlier layout. It is filled with one known
    // byte over its full size, so any write to it shows in the comparison below.
    write_file(dir + "/dev/fb0", std::string(kFrameBytes, 'x'));
    RunResult r = run_program({LCDSIM_PATH, "--root", dir}, dir, 10000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("lcdsim: " + dir + " is a device root of an earlier lcdsim"), 0u) << r.err;
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    for (const char *f : {"/root", "/lcdsim.pid", "/lcdsim.ctl", "/host-port", "/mainapp.log"})
        EXPECT_NE(access((dir + f).c_str(), F_OK), 0) << f;
    EXPECT_EQ(read_file(dir + "/dev/fb0"), std::string(kFrameBytes, 'x'));
    // The folder is removed only after a pass and stays for inspection after a failure. A removal
    // that does not succeed does not fail the test.
    if (!::testing::Test::HasFailure() && system(("rm -rf '" + dir + "'").c_str()) != 0) {
    }
}

// The programs the device runs and the tree it writes to are the simulator's own: lcdsim refuses
// to start where another user could change them, naming the folder and why, and lays nothing
// out there. The cases of another owner need the superuser, who can give a folder to nobody;
// run by anyone else, this test covers the modes and links only.
TEST(LcdsimControl, AFolderSomeoneElseCouldChangeIsRefused)
{
    const passwd *nobody = getpwnam("nobody");
    // Both conditions are needed: only the superuser may give a folder away, and there must be an
    // account to give it to. Where this is false, the cases marked chown are skipped, so nobody is
    // not dereferenced when null.
    const bool can_chown = geteuid() == 0 && nobody != nullptr;
    const std::string other_uid = nobody ? std::to_string(nobody->pw_uid) : "";
    const std::string us = std::to_string(geteuid());
    struct Case {
        const char *what;
        bool chown;                            // needs the superuser
        std::function<void(const std::string &)> make;  // given the test's folder; DIR is its sim/
        const char *folder;                    // the one refused, under the test's folder
        std::string why;
    };
    // The mode is set by chmod because mkdir applies the umask: under 022, asking mkdir for 0777
    // would give 0755 and the case would test nothing.
    auto folder = [](const std::string &path, mode_t mode) {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    };
    auto give = [&](const std::string &path) {
        ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
    };
    // For T/sim/root the cut at "/sim/" leaves T, so the real folder is T/elsewhere. The link's
    // text is relative to T/sim, where "../elsewhere" leads to that same folder.
    auto link_to_elsewhere = [&](const std::string &path) {
        folder(path.substr(0, path.find("/sim/")) + "/elsewhere", 0700);
        ASSERT_EQ(symlink("../elsewhere", path.c_str()), 0) << path;
    };
    // Sticky does not excuse DIR itself: mode 1777 is refused here, while a folder above DIR is
    // refused only when the sticky bit is missing.
    const Case cases[] = {
        {"DIR writable by others", false, [&](const std::string &d) { folder(d + "/sim", 0777); }, "/sim",
         " is writable by group or others (mode 0777)"},
        {"DIR writable by others, sticky", false, [&](const std::string &d) { folder(d + "/sim", 01777); }, "/sim",
         " is writable by group or others (mode 1777)"},
        {"DIR writable by its group", false, [&](const std::string &d) { folder(d + "/sim", 0770); }, "/sim",
         " is writable by group or others (mode 0770)"},
        {"DIR/root a link", false,
         [&](const std::string &d) {
             folder(d + "/sim", 0700);
             link_to_elsewhere(d + "/sim/root");
         },
         "/sim/root", " is a symbolic link"},
        {"DIR/root writable by others", false,
         [&](const std::string &d) {
             folder(d + "/sim", 0700);
             folder(d + "/sim/root", 0757);
         },
         "/sim/root", " is writable by group or others (mode 0757)"},
        {"the stand-ins' folder a link", false,
         [&](const std::string &d) {
             folder(d + "/sim", 0700);
             link_to_elsewhere(d + "/sim/stand-ins");
         },
         "/sim/stand-ins", " is a symbolic link"},
        {"the stand-ins' folder writable by its group", false,
         [&](const std::string &d) {
             folder(d + "/sim", 0700);
             folder(d + "/sim/stand-ins", 0775);
         },
         "/sim/stand-ins", " is writable by group or others (mode 0775)"},
        {"a folder above writable by others", false,
         [&](const std::string &d) { ASSERT_EQ(chmod(d.c_str(), 0777), 0); }, "",
         " is writable by group or others without the sticky bit (mode 0777)"},
        {"DIR of another user", true,
         [&](const std::string &d) {
             // Mode 0755 passes the checks for group and others, so the owner is the only reason
             // left for the refusal. The other cases of a foreign owner are built the same way.
             folder(d + "/sim", 0755);
             give(d + "/sim");
         },
         "/sim", " belongs to uid " + other_uid + ", not to uid " + us + " who runs the simulator"},
        {"DIR/root of another user", true,
         [&](const std::string &d) {
             folder(d + "/sim", 0700);
             folder(d + "/sim/root", 0755);
             give(d + "/sim/root");
         },
         "/sim/root", " belongs to uid " + other_uid + ", not to uid " + us},
        {"the stand-ins' folder of another user", true,
         [&](const std::string &d) {
             folder(d + "/sim", 0700);
             folder(d + "/sim/stand-ins", 0755);
             give(d + "/sim/stand-ins");
         },
         "/sim/stand-ins", " belongs to uid " + other_uid + ", not to uid " + us},
        {"a folder above of another user", true, [&](const std::string &d) { give(d); }, "",
         " belongs to uid " + other_uid + ": its owner could swap"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.chown && !can_chown)
            continue;
        std::string dir = fresh_dir("lcdsim");
        ASSERT_FALSE(dir.empty());
        c.make(dir);
        // An assertion inside one of the lambdas leaves only that lambda. This stops the test when
        // a folder could not be prepared, before lcdsim is run on a half-made case.
        if (::testing::Test::HasFatalFailure())
            return;
        RunResult r = run_program({LCDSIM_PATH, "--root", dir + "/sim"}, current_dir(), 10000);
        EXPECT_EQ(r.status, 1);
        // The pieces join into the start of the message: "/sim/root" and " is a symbolic link"
        // follow the test's folder. An empty folder field means the test's own folder, the one
        // above DIR, is named.
        EXPECT_EQ(r.err.find("lcdsim: " + dir + c.folder + c.why), 0u) << r.err;
        EXPECT_EQ(line_count(r.err), 1) << r.err;
        // The paths under elsewhere show whether something was written through a link before the
        // refusal.
        for (const char *f : {"/sim/host-port", "/sim/lcdsim.pid", "/sim/mainapp.log", "/sim/root/dev",
                              "/sim/stand-ins/reboot", "/elsewhere/reboot", "/elsewhere/dev"})
            EXPECT_NE(access((dir + f).c_str(), F_OK), 0) << f << " was made";
        // Takes back the open mode that a case may have given the test's folder, so that it is not
        // left writable by others if it is kept.
        chmod(dir.c_str(), 0700);
        if (!::testing::Test::HasFailure() && system(("rm -rf '" + dir + "'").c_str()) != 0) {
        }
    }
}

// Folders only their owner can change are taken as they are: the simulator runs in a folder
// under a shared one with the sticky bit (as /tmp), and makes its own folders private.
TEST(LcdsimControl, RunsUnderASharedStickyFolderInFoldersOfItsOwn)
{
    Sim s;
    s.dir = fresh_dir("lcdsim");
    ASSERT_FALSE(s.dir.empty());
    ASSERT_EQ(mkdir((s.dir + "/shared").c_str(), 0700), 0);
    // In a sticky folder only an entry's owner, the folder's owner or the superuser may rename or
    // remove it, so other users cannot swap the simulator's folder for another.
    ASSERT_EQ(chmod((s.dir + "/shared").c_str(), 01777), 0);
    // The paths are set by hand before the start, so that the simulator makes its folder one level
    // deeper, inside the shared one.
    s.state = s.dir + "/shared/sim";
    s.root = s.state + "/root";
    s.port = sim_port_path(s.state);
    std::string err;
    ASSERT_TRUE(sim_start(&s, &err)) << err << sim_output(s);
    RunResult r = lcdctl(s, {"version"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    for (const auto &f : {std::make_pair(s.state, 0700), std::make_pair(s.root, 0755),
                          std::make_pair(device_root_standins_path(s.root), 0755)}) {
        // lstat looks at the entry itself, so a link standing in for one of these folders would
        // show its own mode instead of its target's.
        ASSERT_EQ(lstat(f.first.c_str(), &st), 0) << f.first;
        // The mask keeps the setuid, setgid and sticky bits along with the permissions, so an
        // unexpected special bit fails the comparison too.
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(f.second)) << f.first;
    }
    sim_stop(&s, ::testing::Test::HasFailure());
}

}  // namespace
