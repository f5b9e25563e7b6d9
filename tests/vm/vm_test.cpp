// The device on a real Linux kernel: an emulated board (tools/vm_board.h) booted from an image
// that `make vm-image` assembles, driven from outside as a host PC drives the device:
// commands over the real USB gadget link (relayed to a pseudo-terminal here), bytes on the
// board's real UART, the display read back from the emulated hardware, power cut by killing
// the machine. The figures that matter (boot time, pictures per second over the link, the
// application's processor time while unplugged) are printed as the tests pass.
//
// Board runs one machine through its scenarios in order, halting it last; PowerCut boots its
// own machine again and again. LCD_VM_POWER_CUTS sets the number of cuts (default 3).
//
// The same scenarios run on each board: LCD_VM_IMAGE_DIR names the image (the x86-64 board's by
// default; the MIPS board's is build/vm-mipsel/image) and LCD_VM_RUN_DIR the folder of the
// machines' own folders. When a scenario fails, the guest's clock is set against the wall
// clock: an emulated machine that stood still is reported as that, not as a fault of the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "jpeg_util.h"
#include "device/link.h"
#include "rotation_reference.h"
#include "cli/update.h"
#include "vm_board.h"

namespace {

constexpr int N = 400;
const char *kGadget = "/sys/kernel/config/usb_gadget/";

long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string env_or(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    return v && *v ? v : fallback;
}

// The image under test and where its machines keep their folders.
const std::string &image_dir()
{
    static const std::string dir = env_or("LCD_VM_IMAGE_DIR", VM_IMAGE_DIR);
    return dir;
}
std::string image_file(const std::string &name) { return image_dir() + "/" + name; }
std::string run_dir(const std::string &name)
{
    std::string base = env_or("LCD_VM_RUN_DIR", VM_RUN_DIR);
    std::string d = base + "/" + name;
    std::string cmd = "rm -rf '" + d + "'";
    if (system(cmd.c_str()) != 0)
        return "";
    std::string mk = "mkdir -p '" + d + "'";
    if (system(mk.c_str()) != 0)
        return "";
    return d;
}

std::vector<unsigned char> read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// A picture with no symmetry: gradients across and down, a block in one corner.
std::vector<unsigned char> card_rgb(int seed)
{
    std::vector<unsigned char> rgb(N * N * 3);
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++) {
            unsigned char *p = &rgb[(i * N + j) * 3];
            p[0] = static_cast<unsigned char>(i * 255 / (N - 1));
            p[1] = static_cast<unsigned char>(j * 255 / (N - 1));
            p[2] = static_cast<unsigned char>((i < 100 && j < 60) ? 255 : (seed * 40) & 0xff);
        }
    return rgb;
}

struct Screen {
    std::vector<unsigned char> rgb;
    int width = 0, height = 0;
};

// How far the 400 x 400 region of the screen at (x, y) is from a B, G, R, A frame: the largest
// and the mean difference of a colour channel.
void screen_distance(const Screen &s, int x, int y, const std::vector<unsigned char> &bgra, int *max_diff,
                     double *mean_diff)
{
    long long sum = 0;
    *max_diff = 0;
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++) {
            const unsigned char *sp = &s.rgb[((size_t(y + i) * s.width) + x + j) * 3];
            const unsigned char *fp = &bgra[(size_t(i) * N + j) * 4];
            for (int c = 0; c < 3; c++) {
                int d = abs(int(sp[c]) - int(fp[2 - c]));
                sum += d;
                *max_diff = std::max(*max_diff, d);
            }
        }
    *mean_diff = double(sum) / (N * N * 3);
}

// One machine and a host port open on its link.
class BoardDriver {
public:
    VmBoard vm;
    int port = -1;
    LinkSettings link = default_link_settings();
    uint32_t tag = 1;
    int frame_x = -1, frame_y = -1;   // where the layer shows the frame on the screen
    double boot_s = 0;

    long long clock_asked_ms = -1;   // the last reading of the guest's clock (vm_clock)
    double clock_uptime_s = 0;
    std::string clock_boot;           // and the boot it was of ("" for the one starting)
    size_t stills_seen = 0;           // lines of the guest's /var/run/vm_stood_still taken
    long long most_stood_ms = 0;      // the longest the guest's clock stood still, as seen

    bool boot(std::string *err)
    {
        long long t0 = now_ms();
        clock_asked_ms = -1;
        clock_boot.clear();
        if (!vm_start(&vm, err) || !vm_wait_ready(&vm, 180000, err)) {
            // The guest's clock starts some seconds after QEMU does (about 3 s for the MIPS
            // board here, its kernel's clock starting late in its boot): a boot that took long
            // because the machine stood still shows as a clock far behind that.
            clock_asked_ms = t0 + 5000;
            clock_uptime_s = 0;
            std::string still = stood_still();
            if (!still.empty())
                *err += "\n" + still;
            return false;
        }
        boot_s = (now_ms() - t0) / 1000.0;
        read_clock();
        return open_port(err) && find_frame(err);
    }
    bool open_port(std::string *err)
    {
        if (port >= 0)
            close(port);
        port = host_port_open(vm.host_port, err);
        return port >= 0;
    }
    bool find_frame(std::string *err)
    {
        std::string log = shell("cat /tmp/mainapp.log");
        size_t at = log.rfind("frame copied to ");
        if (at == std::string::npos || sscanf(log.c_str() + at, "frame copied to %d,%d", &frame_x, &frame_y) != 2) {
            *err = "no placement of the frame in the log:\n" + log;
            return false;
        }
        return true;
    }
    std::string shell(const std::string &cmd, int timeout_ms = 20000)
    {
        std::string out;
        vm_shell(&vm, cmd, &out, timeout_ms);
        return out;
    }
    int command(int code, const std::vector<unsigned char> &args = {}, const std::vector<unsigned char> *payload = nullptr,
                Reply *r = nullptr, int timeout_ms = 20000, std::string *err = nullptr)
    {
        Reply tmp;
        std::string e;
        int rc = host_transact(port, link, code, tag++, args, payload, timeout_ms, r ? r : &tmp, err ? err : &e);
        return rc;
    }
    bool screen(Screen *s, std::string *err) { return vm_screen(&vm, &s->rgb, &s->width, &s->height, err); }
    int app_pid() { return atoi(shell("pidof mainapp").c_str()); }
    // The application's processor time so far, in clock ticks.
    long long app_ticks(int pid)
    {
        std::istringstream in(shell("cat /proc/" + std::to_string(pid) + "/stat"));
        std::string f;
        long long utime = 0, stime = 0;
        for (int i = 1; i <= 15 && in >> f; i++) {
            if (i == 14)
                utime = atoll(f.c_str());
            if (i == 15)
                stime = atoll(f.c_str());
        }
        return utime + stime;
    }
    // Reads the guest's clock and returns how much less it moved than the wall clock since the
    // last reading: about 0 while the machine runs, seconds when it stood still. 0 when there
    // was no earlier reading of this boot (the guest booted again meanwhile: its boot id
    // changed), -1 without an answer.
    long long read_clock(int timeout_ms = 10000)
    {
        long long asked;
        double up;
        std::string boot;
        if (!vm_running(&vm) || !vm_clock(&vm, &asked, &up, &boot, timeout_ms))
            return -1;
        long long stood = 0;
        if (clock_asked_ms >= 0 && (boot == clock_boot || clock_boot.empty()) && up >= clock_uptime_s)
            stood = std::max(0LL, (asked - clock_asked_ms) - static_cast<long long>((up - clock_uptime_s) * 1000));
        if (boot != clock_boot)
            stills_seen = 0;   // a new boot, a new log of stand-stills
        clock_asked_ms = asked;
        clock_uptime_s = up;
        clock_boot = boot;
        most_stood_ms = std::max(most_stood_ms, stood);
        return stood;
    }
    // How long the machine stood still since the last look, in ms: its clock behind the wall
    // clock (read_clock), or the stretches its own watch logged since (scripts/vm/stillwatch:
    // its timers stood still while its clock kept time), whichever is more. -1 without an
    // answer.
    long long stands_ms(int timeout_ms = 10000)
    {
        long long g = read_clock(timeout_ms);
        if (g < 0)
            return -1;
        std::istringstream in(shell("cat /var/run/vm_stood_still 2>/dev/null", timeout_ms));
        long long from, to, watched = 0;   // hundredths of a second of uptime
        size_t line = 0;
        while (in >> from >> to)
            if (++line > stills_seen)
                watched += std::max(0LL, (to - from) * 10 - 200);   // beyond the sleep's own 0.2 s
        stills_seen = std::max(stills_seen, line);
        g = std::max(g, watched);
        most_stood_ms = std::max(most_stood_ms, g);
        return g;
    }
    // A note when the machine stood still for seconds: what failed then failed for the
    // emulator, not for the device. "" otherwise.
    std::string stood_still()
    {
        // The watch wakes when the machine goes on, as the scenario does: give it its second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        long long g = stands_ms(60000);
        if (g < 3000)
            return "";
        char note[256];
        snprintf(note, sizeof note,
                 "the emulated %s machine stood still for about %.1f s (its clock fell that far behind the "
                 "wall clock, or its timers did not fire for that long): an emulation freeze, not a fault "
                 "of the device",
                 vm.arch.c_str(), g / 1000.0);
        return note;
    }
    void stop()
    {
        if (port >= 0)
            close(port);
        port = -1;
        vm_stop(&vm);
    }
};

// After a failed scenario, tells whether the machine stood still meanwhile (see stood_still).
void report_freeze(BoardDriver *b)
{
    if (!::testing::Test::HasFailure() || !b)
        return;
    std::string note = b->stood_still();
    if (!note.empty())
        ADD_FAILURE() << note;
    bool emulation = false;
    std::string disk = vm_running(&b->vm) ? vm_disk_report(&b->vm, &emulation) : "";
    if (emulation)
        ADD_FAILURE() << disk;
}
// The guest's clock against the wall clock over a suite: the evidence that it never stood still.
void print_clock(BoardDriver *b)
{
    if (b)
        printf("[ figure ] %s guest clock against the wall clock: at most %lld ms behind between two readings\n",
               b->vm.arch.c_str(), b->most_stood_ms);
}
struct FreezeCheck {
    BoardDriver *b;
    ~FreezeCheck() { report_freeze(b); }
};

std::string gadget_udc_file(BoardDriver *b)
{
    std::string g = b->shell(std::string("ls -d ") + kGadget + "*/ | head -1");
    while (!g.empty() && (g.back() == '\n' || g.back() == '/'))
        g.pop_back();
    return g + "/UDC";
}

// The frame reaches the emulated display through the DRM fbdev emulation's deferred flush, a
// little after the reply: the screen is read until its frame region matches bgra, up to 5 s.
// Returns how long that took, or -1 when the screen could not be read.
long long wait_for_screen(BoardDriver *b, const std::vector<unsigned char> &bgra, int *max_diff, double *mean,
                          std::string *err)
{
    Screen s;
    long long t0 = now_ms();
    do {
        if (!b->screen(&s, err))
            return -1;
        if (s.width < b->frame_x + N || s.height < b->frame_y + N) {
            *err = "the screen is smaller than the frame's place";
            return -1;
        }
        screen_distance(s, b->frame_x, b->frame_y, bgra, max_diff, mean);
    } while ((*max_diff > 8 || *mean > 1.0) && now_ms() - t0 < 5000);
    return now_ms() - t0;
}

// Waits up to timeout_ms for the guest command line to succeed. Returns whether it did.
bool wait_shell(BoardDriver *b, const std::string &cmd, int timeout_ms)
{
    long long end = now_ms() + timeout_ms;
    for (;;) {
        if (vm_shell(&b->vm, cmd) == 0)
            return true;
        if (now_ms() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// Waits up to timeout_ms for the device to answer the version query. Returns whether it did.
bool wait_answer(BoardDriver *b, int timeout_ms)
{
    long long end = now_ms() + timeout_ms;
    while (now_ms() < end) {
        Reply r;
        std::string err;
        if (b->command(kCmdVersion, {}, nullptr, &r, 3000, &err) == 0 && r.status == kStatusOk)
            return true;
        tcflush(b->port, TCIFLUSH);
    }
    return false;
}

// Where the loaded segments of a little-endian ELF program (32- or 64-bit) end in its file; 0
// when it is not one (what follows, such as debug sections, is not needed to run it).
size_t elf_loaded_end(const std::vector<unsigned char> &elf)
{
    auto get = [&](size_t at, int bytes) {
        uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; i--)
            v = v << 8 | (at + size_t(i) < elf.size() ? elf[at + size_t(i)] : 0);
        return v;
    };
    if (elf.size() < 52 || elf[0] != 0x7f || (elf[4] != 1 && elf[4] != 2) || elf[5] != 1)
        return 0;
    bool is64 = elf[4] == 2;
    int w = is64 ? 8 : 4;
    uint64_t phoff = get(is64 ? 32 : 28, w), phentsize = get(is64 ? 54 : 42, 2), phnum = get(is64 ? 56 : 44, 2);
    size_t end = 0;
    for (uint64_t i = 0; i < phnum; i++) {
        size_t ph = size_t(phoff + i * phentsize);
        if (get(ph, 4) == 1)   // PT_LOAD: p_offset and p_filesz
            end = std::max(end, size_t(get(ph + (is64 ? 8 : 4), w) + get(ph + (is64 ? 32 : 16), w)));
    }
    return end;
}

// Bytes behind the header of a program of like's kind (class, machine) that the kernel starts: one
// executable segment over the whole file, the entry point in it. Its code is the bytes given.
std::vector<unsigned char> behind_elf_header(std::vector<unsigned char> code, const std::vector<unsigned char> &like)
{
    const bool is64 = like.size() > 4 && like[4] == 2;
    const size_t ehsize = is64 ? 64 : 52, phsize = is64 ? 56 : 32;
    auto put = [&](size_t at, int bytes, uint64_t v) {
        for (int i = 0; i < bytes; i++)
            code[at + size_t(i)] = static_cast<unsigned char>(v >> (8 * i));
    };
    std::fill(code.begin(), code.begin() + long(ehsize + phsize), 0);
    std::copy(like.begin(), like.begin() + 7, code.begin());  // magic, class, byte order, version
    const int w = is64 ? 8 : 4;
    put(16, 2, 2), put(18, 2, like[18] | like[19] << 8), put(20, 4, 1), put(24, w, 0x400000 + ehsize + phsize);
    put(is64 ? 32 : 28, w, ehsize), put(is64 ? 52 : 40, 2, ehsize), put(is64 ? 54 : 42, 2, phsize);
    put(is64 ? 56 : 44, 2, 1);
    const size_t ph = ehsize;
    put(ph, 4, 1), put(ph + (is64 ? 4 : 24), 4, 5);  // PT_LOAD, read and execute
    put(ph + (is64 ? 16 : 8), w, 0x400000), put(ph + (is64 ? 24 : 12), w, 0x400000);
    put(ph + (is64 ? 32 : 16), w, code.size()), put(ph + (is64 ? 40 : 20), w, code.size());
    return code;
}

// lcdctl update's name for a board's machine (VmBoard::arch).
std::string update_machine(const std::string &arch) { return arch == "mipsel" ? "mips" : "x86-64"; }

std::string sha256_of(const std::vector<unsigned char> &data) { return sha256_hex(data.data(), data.size()); }

// The first word that sha256sum prints for a file on the board, "" when it has none.
std::string board_sha256(BoardDriver *b, const std::string &path)
{
    std::string out = b->shell("sha256sum " + path + " 2>/dev/null | cut -d' ' -f1");
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

}  // namespace

class Board : public ::testing::Test {
protected:
    static BoardDriver *b;
    static std::string boot_error;

    static void SetUpTestSuite()
    {
        b = new BoardDriver;
        b->vm.image_dir = image_dir();
        b->vm.run_dir = run_dir("board");
        if (!b->boot(&boot_error))
            return;
        printf("[ figure ] %s board, boot to host link up: %.1f s (%s)\n", b->vm.arch.c_str(), b->boot_s,
                   b->vm.accel.c_str());
    }
    static void TearDownTestSuite()
    {
        printf("[ figure ] longest wait from reply to picture on the display: %lld ms\n", latest_ms);
        print_clock(b);
        b->stop();
        delete b;
        b = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(boot_error.empty()) << boot_error;
        ASSERT_TRUE(vm_running(&b->vm)) << "the board is not running";
    }
    void TearDown() override
    {
        if (HasFailure())
            report_freeze(b);
        else
            b->stands_ms();
    }
    void ok(int code, const std::vector<unsigned char> &args = {}, const std::vector<unsigned char> *payload = nullptr,
            Reply *r = nullptr)
    {
        Reply tmp;
        std::string err;
        ASSERT_EQ(b->command(code, args, payload, r ? r : &tmp, 20000, &err), 0) << "command " << code << ": " << err;
        EXPECT_EQ((r ? r : &tmp)->status, kStatusOk);
    }
    void expect_on_screen(const std::vector<unsigned char> &bgra, const char *what)
    {
        int max_diff = 0;
        double mean = 0;
        std::string err;
        long long took = wait_for_screen(b, bgra, &max_diff, &mean, &err);
        ASSERT_GE(took, 0) << err;
        latest_ms = std::max(latest_ms, took);
        EXPECT_LE(max_diff, 8) << what;
        EXPECT_LE(mean, 1.0) << what;
    }
    static long long latest_ms;   // the longest wait for the screen to show a picture
};
BoardDriver *Board::b = nullptr;
long long Board::latest_ms = 0;
std::string Board::boot_error;

TEST_F(Board, BootShowsTheDefaultLogoOnTheDisplay)
{
    std::string log = b->shell("cat /tmp/mainapp.log");
    EXPECT_NE(log.find("main start!"), std::string::npos) << log;
    EXPECT_NE(log.find("init_tty done!"), std::string::npos) << log;
    EXPECT_EQ(b->shell("cat /sys/class/udc/dummy_udc.0/state"), "configured\n");
    std::vector<unsigned char> logo = read_bytes(image_file("initramfs/media/halvik.jpg"));
    ASSERT_FALSE(logo.empty());
    expect_on_screen(bgra_of_jpeg(logo), "default logo");

    // Around the frame the screen is black: no console text, no cursor over the panel's edge.
    Screen s;
    std::string err;
    ASSERT_TRUE(b->screen(&s, &err)) << err;
    int lit = 0;
    for (int y = 0; y < s.height; y++)
        for (int x = 0; x < s.width; x++) {
            bool inside = x >= b->frame_x && x < b->frame_x + N && y >= b->frame_y && y < b->frame_y + N;
            const unsigned char *p = &s.rgb[(size_t(y) * s.width + x) * 3];
            if (!inside && (p[0] | p[1] | p[2]) != 0)
                lit++;
        }
    EXPECT_EQ(lit, 0) << "pixels lit outside the frame";
}

TEST_F(Board, CommandsOverTheGadgetLink)
{
    Reply r;
    ok(kCmdVersion, {}, nullptr, &r);
    std::string version = reply_text(r);
    EXPECT_EQ(version.size(), 18u) << version;
    EXPECT_EQ(version.substr(version.size() - 3), "_01") << version;

    std::vector<unsigned char> jpeg = jpeg_of_rgb(card_rgb(1), N, N);
    std::vector<unsigned char> upright = bgra_of_jpeg(jpeg);
    for (int code : {1, 2, 3, 0}) {
        SCOPED_TRACE(code);
        ok(kCmdRotation, byte_arg(code));
        ok(kCmdShowImage, image_args(int32_t(jpeg.size())), &jpeg);
        std::vector<unsigned char> turned(upright.size());
        rotation_reference::rotate(code, upright.data(), turned.data());
        expect_on_screen(turned, "rotated picture");
    }

    ok(kCmdBrightness, byte_arg(37));
    EXPECT_EQ(b->shell(". /etc/vm/board.conf; cat \"$VM_BACKLIGHT\""), "37")
        << b->shell("grep -n 'bright\\|usb\\|state' /tmp/mainapp.log; cat /sys/class/udc/dummy_udc.0/state");
    ok(kCmdFrameRate, byte_arg(25));
    EXPECT_NE(b->shell("cat /tmp/mainapp.log").find("set  frameTime: 40 ms"), std::string::npos);

    // The fan controller's bytes on the board's UART at 2400 baud, then the query; group 15
    // shows the installed test picture (rotation 0 by now).
    struct {
        unsigned char byte;
        int group, position;
    } fan[] = {{0x3A, 3, 10}, {0xF2, 15, 2}};
    for (auto &f : fan) {
        SCOPED_TRACE(f.byte);
        ASSERT_TRUE(vm_fan_send(&b->vm, {f.byte}));
        long long end = now_ms() + 10000;
        do {
            ok(kCmdFanState, {}, nullptr, &r);
        } while ((r.results[0] != f.group || r.results[1] != f.position) && now_ms() < end);
        EXPECT_EQ(r.results[0], f.group);
        EXPECT_EQ(r.results[1], f.position);
    }
    std::vector<unsigned char> test_picture = read_bytes(image_file("initramfs/media/test.jpg"));
    ASSERT_FALSE(test_picture.empty()) << "no media/test.jpg in the image";
    expect_on_screen(bgra_of_jpeg(test_picture), "test picture after fan byte 0xF2");
    EXPECT_EQ(b->shell("grep -c 'Failed to open src file' /tmp/mainapp.log"), "0\n");

    // The rate of pictures through the whole path: relay, cdc-acm, dummy controller, gadget.
    const int pictures = 20;
    long long t0 = now_ms();
    for (int i = 0; i < pictures; i++)
        ok(kCmdShowImage, image_args(int32_t(jpeg.size())), &jpeg);
    double s = (now_ms() - t0) / 1000.0;
    printf("[ figure ] pictures over the gadget link: %.1f per second (%d in %.1f s)\n", pictures / s, pictures, s);
}

// The cable is pulled at the host's end: the dummy host controller's port is disabled, so the
// host sees the device go and its port goes, while the gadget stays bound, as on a board whose
// cable goes. (The controller's soft_connect would be the board's end, but on this kernel a
// dummy controller disconnected and connected that way never enumerates again: error -71.)
TEST_F(Board, UnplugAndReplugWhileIdleAndMidStream)
{
    const std::string cable = "/sys/bus/usb/devices/usb1/1-0:1.0/usb1-port1/disable";
    std::string udc = gadget_udc_file(b);
    ASSERT_EQ(b->shell("cat " + udc), "dummy_udc.0\n");
    int pid = b->app_pid();
    ASSERT_GT(pid, 0);
    auto unplug = [&] {
        ASSERT_EQ(vm_shell(&b->vm, "echo 1 >" + cable), 0);
        // The host side's port goes with the cable; the relay lets it go.
        long long end = now_ms() + 20000;
        while (b->shell("cat /var/run/vm_relay.state") != "down\n" && now_ms() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(b->shell("cat /var/run/vm_relay.state"), "down\n") << "the host side's port stayed";
    };

    // Idle: the cable out for 30 s.
    unplug();
    long long ticks0 = b->app_ticks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    long long ticks1 = b->app_ticks(pid);
    long hz = sysconf(_SC_CLK_TCK);
    double cpu_s = double(ticks1 - ticks0) / hz;
    printf("[ figure ] mainapp processor time over 30 s unplugged: %.2f s\n", cpu_s);
    // A busy loop would take most of the 30 s; waking every few seconds takes almost nothing.
    EXPECT_LT(cpu_s, 1.5);
    EXPECT_EQ(b->app_pid(), pid) << "mainapp restarted while unplugged";
    EXPECT_EQ(b->shell("cat " + udc), "dummy_udc.0\n") << "the gadget was unbound by the unplug";

    // Back in: the host enumerates the gadget again and the relay opens the new port; nothing
    // written from then on is lost.
    auto replug = [&] {
        ASSERT_EQ(vm_shell(&b->vm, "echo 0 >" + cable), 0);
        long long end = now_ms() + 30000;
        while (vm_shell(&b->vm, "grep -qx configured /sys/class/udc/dummy_udc.0/state && "
                                "grep -qx up /var/run/vm_relay.state") != 0 && now_ms() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(b->shell("cat /var/run/vm_relay.state"), "up\n") << "the host side's port did not come back";
    };
    replug();
    {
        Reply r;
        std::string err;
        EXPECT_EQ(b->command(kCmdVersion, {}, nullptr, &r, 20000, &err), 0) << "first command after replug: " << err;
    }

    // Mid-stream: pictures flowing when the cable goes.
    std::vector<unsigned char> jpeg = jpeg_of_rgb(card_rgb(4), N, N);
    std::atomic<bool> streaming{true};
    std::atomic<int> sent{0};
    std::thread stream([&] {
        while (streaming) {
            Reply r;
            std::string err;
            if (b->command(kCmdShowImage, image_args(int32_t(jpeg.size())), &jpeg, &r, 3000, &err) == 0)
                sent++;
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    unplug();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    streaming = false;
    stream.join();
    EXPECT_GT(sent.load(), 0);
    replug();
    // Whatever half-block the device held ends with the 2 s gap; the host starts afresh.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    tcflush(b->port, TCIFLUSH);
    Reply r;
    std::string err;
    EXPECT_EQ(b->command(kCmdVersion, {}, nullptr, &r, 20000, &err), 0) << "first command after replug: " << err;
    EXPECT_EQ(b->app_pid(), pid) << "mainapp restarted";
    ok(kCmdShowImage, image_args(int32_t(jpeg.size())), &jpeg);
    expect_on_screen(bgra_of_jpeg(jpeg), "picture after replug");
}

TEST_F(Board, KilledApplicationIsStartedAgain)
{
    int pid = b->app_pid();
    ASSERT_GT(pid, 0);
    int before = atoi(b->shell("grep -c 'init_tty done!' /tmp/mainapp.log").c_str());
    ASSERT_EQ(vm_shell(&b->vm, "kill -9 " + std::to_string(pid)), 0);
    long long end = now_ms() + 30000;
    while (atoi(b->shell("grep -c 'init_tty done!' /tmp/mainapp.log").c_str()) <= before && now_ms() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int again = b->app_pid();
    EXPECT_GT(again, 0);
    EXPECT_NE(again, pid);
    EXPECT_NE(b->shell("cat /tmp/mainapp.log").find("mainapp ended with status"), std::string::npos);
    ok(kCmdAck);
}

// The board's code is 01; a device whose code is 0 copies the application to update.app at
// start and names itself with "00". The code file is in the RAM root file system, so the
// change lasts until the next boot; it is put back here all the same.
TEST_F(Board, DeviceCodeZeroCopiesTheApplicationAtStart)
{
    ASSERT_EQ(vm_shell(&b->vm, "rm -f /usr/data/update.app"), 0);
    auto restart_with_code = [&](const char *code) {
        int pid = b->app_pid();
        ASSERT_GT(pid, 0);
        int before = atoi(b->shell("grep -c 'init_tty done!' /tmp/mainapp.log").c_str());
        ASSERT_EQ(vm_shell(&b->vm, std::string("printf ") + code + " >/etc/init.d/dev && kill " + std::to_string(pid)), 0);
        long long end = now_ms() + 60000;
        while (atoi(b->shell("grep -c 'init_tty done!' /tmp/mainapp.log").c_str()) <= before && now_ms() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_NE(b->app_pid(), pid) << b->shell("tail -20 /tmp/mainapp.log");
    };
    restart_with_code("00");
    Reply r;
    ok(kCmdVersion, {}, nullptr, &r);
    std::string version = reply_text(r);
    EXPECT_EQ(version.substr(version.size() - 3), "_00") << version;
    EXPECT_EQ(vm_shell(&b->vm, "cmp /usr/data/mainapp /usr/data/update.app"), 0) << b->shell("ls -l /usr/data");

    ASSERT_EQ(vm_shell(&b->vm, "rm -f /usr/data/update.app"), 0);
    restart_with_code("01");
    ok(kCmdVersion, {}, nullptr, &r);
    version = reply_text(r);
    EXPECT_EQ(version.substr(version.size() - 3), "_01") << version;
    EXPECT_NE(vm_shell(&b->vm, "test -e /usr/data/update.app"), 0) << "code 01 copied the application";
}

// The gadget that carries the host link is the device's own: an upload into its configuration
// is refused, and a gadget unbound from the control shell is bound again by the init script.
TEST_F(Board, TheGadgetStaysBound)
{
    std::string udc = gadget_udc_file(b);
    ASSERT_EQ(b->shell("cat " + udc), "dummy_udc.0\n");
    std::vector<unsigned char> newline = {'\n'};
    int rebinds = atoi(b->shell("grep -c 'USB gadget was unbound' /tmp/mainapp.log").c_str());
    ok(kCmdUpload, upload_args(udc, 1), &newline);
    EXPECT_TRUE(wait_shell(b, "grep -q \"upload refused: .* is on the kernel's configfs\" /tmp/mainapp.log", 10000))
        << b->shell("tail -5 /tmp/mainapp.log");
    EXPECT_EQ(b->shell("cat " + udc), "dummy_udc.0\n") << "an upload unbound the gadget";
    ok(kCmdVersion);
    EXPECT_EQ(atoi(b->shell("grep -c 'USB gadget was unbound' /tmp/mainapp.log").c_str()), rebinds)
        << "the upload unbound the gadget and the init script bound it again";

    long long t0 = now_ms();
    ASSERT_EQ(vm_shell(&b->vm, "echo '' >" + udc), 0);
    bool bound = wait_shell(b, "grep -qx dummy_udc.0 " + udc + " && grep -qx configured /sys/class/udc/dummy_udc.0/state"
                               " && grep -qx up /var/run/vm_relay.state", 60000);
    double bound_s = (now_ms() - t0) / 1000.0;
    ASSERT_TRUE(bound) << "the gadget stayed unbound:\n" << b->shell("tail -20 /tmp/mainapp.log");
    EXPECT_NE(b->shell("cat /tmp/mainapp.log").find("USB gadget was unbound; bound it to dummy_udc.0 again"),
              std::string::npos);
    ASSERT_TRUE(wait_answer(b, 30000)) << "no answer after the gadget was bound again";
    printf("[ figure ] gadget unbound by hand: bound again and the port back after %.1f s, answering after %.1f s\n",
           bound_s, (now_ms() - t0) / 1000.0);
}

// Garbage on the link makes a log line per frame; the init script keeps the log and its old
// copy under a bound however long it goes on.
TEST_F(Board, LogStaysBoundedUnderAFloodOfGarbage)
{
    // The bound the init script keeps: LOG_MAX bytes for each of the two files, plus what one
    // check interval (a second) lets through beyond it.
    std::string max_text = b->shell("sed -n 's/^LOG_MAX=[^0-9]*\\([0-9][0-9]*\\).*/\\1/p' /etc/init.d/S90mainapp | head -1");
    long long log_max = atoll(max_text.c_str());
    ASSERT_GT(log_max, 0) << "no LOG_MAX in the init script";
    // The sizes of the log and of its old copy.
    auto sizes = [&] {
        std::istringstream in(b->shell("echo $(wc -c </tmp/mainapp.log) $(cat /tmp/mainapp.log.old 2>/dev/null | wc -c)"));
        long long log = -1, old = -1;
        in >> log >> old;
        return std::make_pair(log, old);
    };
    std::atomic<bool> flooding{true};
    std::atomic<long long> sent{0};
    std::thread flood([&] {
        std::mt19937 rng(7);
        std::vector<unsigned char> junk(16384);
        while (flooding) {
            for (auto &c : junk)
                c = static_cast<unsigned char>(rng());
            ssize_t n = write(b->port, junk.data(), junk.size());
            if (n > 0)
                sent += n;
        }
    });
    // Long enough for the log to pass LOG_MAX several times at the flood's rate.
    long long t0 = now_ms(), largest = 0, written = 0, last = sizes().first;
    int rotations = 0;
    while (now_ms() - t0 < 120000) {
        auto [log, old] = sizes();
        if (log < 0 || old < 0)
            continue;
        largest = std::max(largest, log + old);
        if (log < last) {
            rotations++;
            written += log;
        } else {
            written += log - last;
        }
        last = log;
        if (rotations >= 4 && now_ms() - t0 >= 20000)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    double s = (now_ms() - t0) / 1000.0;
    flooding = false;
    flood.join();
    // The init script's stated bound: each file LOG_MAX plus one second of what mainapp writes.
    printf("[ figure ] log flood: %.0f KiB/s of garbage on the link for %.0f s, the log growing at about %.0f KiB/s "
           "(%d rotations seen); log and old log together at most %lld bytes; stated bound 2 x (LOG_MAX %lld + 1 s "
           "of writes) = %.0f bytes\n",
           sent.load() / 1024.0 / s, s, written / 1024.0 / s, rotations, largest, log_max,
           2 * (log_max + written / s));
    EXPECT_GE(rotations, 2) << "the flood did not pass LOG_MAX: " << written << " bytes logged";
    // Each file holds at most LOG_MAX and the growth of one check interval; a second's worth
    // at the measured rate, doubled for a busy machine, is allowed beyond the two LOG_MAX.
    long long slack = std::max(256LL << 10, 2 * written / std::max(1LL, (long long)s));
    EXPECT_LE(largest, 2 * log_max + 2 * slack) << "the log outgrew its bound";

    // The device answers afterwards: the half frame it holds ends with the 2 s gap.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    tcflush(b->port, TCIFLUSH);
    EXPECT_TRUE(wait_answer(b, 30000)) << "no answer after the flood";
    auto [log, old] = sizes();
    EXPECT_LE(log + old, 2 * log_max + 2 * slack);
}

TEST_F(Board, RebootShowsTheUploadedLogoFromDisk)
{
    std::vector<unsigned char> logo = jpeg_of_rgb(card_rgb(6), N, N);
    std::vector<unsigned char> args = upload_args("/usr/data/boot.jpg", int32_t(logo.size()));
    ok(kCmdUpload, args, &logo);
    // The reply may or may not leave before the reboot takes the link down.
    Reply r;
    std::string err;
    vm_forget_events(&b->vm);
    b->command(kCmdReboot, {}, nullptr, &r, 5000, &err);
    ASSERT_TRUE(vm_wait_event(&b->vm, "RESET", 60000)) << "the board did not reboot";
    vm_forget_events(&b->vm);
    ASSERT_TRUE(vm_wait_ready(&b->vm, 180000, &err)) << err;
    ASSERT_TRUE(b->open_port(&err)) << err;
    ASSERT_TRUE(b->find_frame(&err)) << err;
    expect_on_screen(bgra_of_jpeg(logo), "uploaded logo after reboot");
    ok(kCmdVersion);
}

// Nothing a host uploads reaches the kernel's controls, its devices or the watcher's good copy:
// each upload is refused with its line, the device answers after each and keeps its link. A
// case that went through would do no lasting harm: sysrq's "h" prints its help, the disk's
// first bytes lie before its file system's, and /dev/mem is sent nothing.
TEST_F(Board, UploadsNeverReachTheKernelItsDevicesOrTheWatcher)
{
    auto trimmed = [](std::string s) {
        while (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    };
    std::string unbind = trimmed(b->shell("ls /sys/bus/gadget/drivers/*/unbind /sys/bus/platform/drivers/dummy_udc/unbind"
                                          " 2>/dev/null | head -1"));
    ASSERT_FALSE(unbind.empty()) << b->shell("ls /sys/bus/*/drivers");
    const std::string good = board_sha256(b, "/usr/data/watcher/mainapp");
    ASSERT_FALSE(good.empty()) << b->shell("ls -l /usr/data /usr/data/watcher");
    const std::string disconnect = "disconnect", sysfs = "is on the kernel's sysfs", node = "is a device node";
    const struct {
        std::string name, data, why;
    } cases[] = {
        {"/sys/class/udc/dummy_udc.0/soft_connect", disconnect, sysfs},
        {unbind, disconnect, sysfs},
        {"/proc/sysrq-trigger", "h", "is on the kernel's procfs"},
        {"/dev/vda", disconnect, node},
        {"/dev/mem", "", node},
        {"/dev/fb0", disconnect, node},
        {"/dev/upload", disconnect, "is on the kernel's devtmpfs"},
        {"/usr/data/watcher/mainapp", "garbage", "is one of the watcher's files"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = "upload refused: " + c.name + " " + c.why;
        const std::string count = "grep -cF \"" + line + "\" /tmp/mainapp.log";
        int before = atoi(b->shell(count).c_str());
        std::vector<unsigned char> data(c.data.begin(), c.data.end());
        ok(kCmdUpload, upload_args(c.name, int32_t(data.size())), &data);
        EXPECT_TRUE(wait_shell(b, "[ $(" + count + ") -gt " + std::to_string(before) + " ]", 10000))
            << b->shell("tail -5 /tmp/mainapp.log");
        ok(kCmdVersion);
    }
    EXPECT_EQ(b->shell("cat /sys/class/udc/dummy_udc.0/state"), "configured\n");
    for (const char *dev : {"/dev/vda", "/dev/fb0"})
        EXPECT_EQ(b->shell(std::string("dd if=") + dev + " bs=16 count=1 2>/dev/null | grep -c disconnect"), "0\n")
            << "the upload reached " << dev;
    EXPECT_NE(vm_shell(&b->vm, "test -e /dev/upload"), 0) << "an upload made /dev/upload";
    EXPECT_EQ(board_sha256(b, "/usr/data/watcher/mainapp"), good) << "an upload reached the good copy";
    EXPECT_TRUE(wait_answer(b, 10000));
}

// Last: the board is gone afterwards.
// The harness tells a machine that stood still from a device that failed: QEMU holds the
// machine for 4 s (as an emulation freeze does), and the guest's clock is found that far behind.
TEST_F(Board, AMachineThatStoodStillIsToldApartFromAFaultOfTheDevice)
{
    long long seen_before = b->most_stood_ms;
    ASSERT_GE(b->read_clock(), 0);
    ASSERT_NE(vm_qmp(&b->vm, "{\"execute\":\"stop\"}").find("\"return\""), std::string::npos);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_NE(vm_qmp(&b->vm, "{\"execute\":\"cont\"}").find("\"return\""), std::string::npos);
    long long stood = b->read_clock(60000);
    EXPECT_GE(stood, 3500) << "the guest's clock went on while the machine was held";
    EXPECT_LE(stood, 30000);
    b->most_stood_ms = seen_before;   // held on purpose: not a stand-still of the emulator
    EXPECT_TRUE(wait_answer(b, 30000)) << "no answer after the machine went on";
}

TEST_F(Board, HaltStopsTheMachine)
{
    Reply r;
    std::string err;
    b->command(kCmdHalt, {}, nullptr, &r, 5000, &err);
    EXPECT_TRUE(vm_wait_exit(&b->vm, 60000)) << "QEMU still runs after halt";
    EXPECT_TRUE(WIFEXITED(b->vm.exit_status) && WEXITSTATUS(b->vm.exit_status) == 0);
}

// Power cuts while uploads of one logo over another stream to /usr/data/boot.jpg: after each,
// the file system checks clean and the file is one of the two logos whole.
TEST(PowerCut, UploadsSurviveWholeOrNotAtAll)
{
    int cuts = 3;
    if (const char *n = getenv("LCD_VM_POWER_CUTS"))
        cuts = atoi(n);
    std::vector<unsigned char> logos[2] = {jpeg_of_rgb(card_rgb(2), N, N), jpeg_of_rgb(card_rgb(7), N, N)};
    std::seed_seq seed{int(time(nullptr))};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delay_ms(500, 6000);
    std::string dir = run_dir("powercut");
    ASSERT_FALSE(dir.empty());
    BoardDriver b;
    b.vm.image_dir = image_dir();
    b.vm.run_dir = dir;
    FreezeCheck freeze{&b};
    std::string err;
    int outcome[2] = {0, 0};   // boots that found the first or the second logo in the file
    for (int cut = 0; cut <= cuts; cut++) {
        SCOPED_TRACE("boot " + std::to_string(cut));
        ASSERT_TRUE(b.boot(&err)) << err;
        if (cut > 0) {
            // The file on disk after the cut, as this boot found it, is on the screen.
            std::string on_disk = b.shell("md5sum /usr/data/boot.jpg | cut -d' ' -f1");
            int which = -1;
            for (int i = 0; i < 2; i++) {
                std::string path = dir + "/expect.jpg";
                std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(logos[i].data()), logos[i].size());
                FILE *p = popen(("md5sum '" + path + "' | cut -d' ' -f1").c_str(), "r");
                char sum[64] = {0};
                if (p && fgets(sum, sizeof sum, p) && on_disk == sum)
                    which = i;
                if (p)
                    pclose(p);
            }
            EXPECT_GE(which, 0) << "boot.jpg is neither logo after cut " << cut;
            if (which >= 0) {
                outcome[which]++;
                int max_diff;
                double mean;
                ASSERT_GE(wait_for_screen(&b, bgra_of_jpeg(logos[which]), &max_diff, &mean, &err), 0) << err;
                EXPECT_LE(mean, 1.0) << "the screen does not show boot.jpg after cut " << cut;
            }
        }
        if (cut == cuts)
            break;
        // The first boot stores the old logo; then uploads alternate until the power goes.
        if (cut == 0) {
            Reply r;
            ASSERT_EQ(b.command(kCmdUpload, upload_args("/usr/data/boot.jpg", int32_t(logos[0].size())), &logos[0], &r,
                                20000, &err), 0) << err;
        }
        std::atomic<bool> run{true};
        std::atomic<int> done{0};
        std::thread uploads([&] {
            for (int i = 1; run; i++) {
                Reply r;
                std::string e;
                const auto &l = logos[i % 2];
                if (b.command(kCmdUpload, upload_args("/usr/data/boot.jpg", int32_t(l.size())), &l, &r, 5000, &e) == 0)
                    done++;
            }
        });
        int wait = delay_ms(rng);
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        vm_power_cut(&b.vm);
        run = false;
        uploads.join();
        printf("[ power cut %d ] after %d ms, %d uploads answered\n", cut + 1, wait, done.load());
        fflush(stdout);
        // The partition as the power left it: its journal replayed, as a mount would, then a
        // full check that may change nothing.
        std::string copy = dir + "/check.ext4";
        std::string cmd = "cp '" + dir + "/data.ext4' '" + copy + "' && e2fsck -E journal_only -y '" + copy +
                          "' >/dev/null 2>&1; e2fsck -fn '" + copy + "' >'" + dir + "/fsck.log' 2>&1";
        EXPECT_EQ(system(cmd.c_str()), 0) << "the file system does not check clean after cut " << cut + 1
                                          << " (" << dir << "/fsck.log)";
        if (b.port >= 0)
            close(b.port);
        b.port = -1;
    }
    // A cut between an upload's fsync and its rename leaves its temporary file behind; the next
    // upload to the same name clears it, so that no more than one stays, whatever the cuts.
    int leftovers = atoi(b.shell("ls -A /usr/data | grep -c '^\\.upload-' || true").c_str());
    printf("[ power cuts ] %d: boot.jpg was the first logo %d times, the second %d times; "
           "temporary upload files left in /usr/data: %d; the data disk's interrupt lost in the emulation and "
           "raised again: %d times\n", cuts, outcome[0], outcome[1], leftovers, b.vm.disk_rescues);
    EXPECT_LE(leftovers, 1) << b.shell("ls -lA /usr/data");
    b.stop();
}

// A data disk that never completes a request (QEMU holds its first read of the start-up for
// ever): the board's start-up stops waiting for its partition after its bound, says so in one
// line and starts the application on a tmpfs in its place; the runner reports the board as
// started without its data partition and the emulator's disk as standing still, not as up.
TEST(PowerCut, ADataMountThatDoesNotEndDoesNotHoldTheStart)
{
    std::string dir = run_dir("nodata");
    ASSERT_FALSE(dir.empty());
    BoardDriver b;
    b.vm.image_dir = image_dir();
    b.vm.run_dir = dir;
    b.vm.hold_disk = true;
    std::string err;
    ASSERT_FALSE(b.boot(&err)) << "the board came up as if its data partition were there";
    EXPECT_NE(err.find("started without its data partition (vm: /usr/data is a tmpfs of 64 MiB, not the data "
                       "partition: the disk has not been mounted in 30 s)"), std::string::npos) << err;
    EXPECT_NE(err.find("the emulator's disk stands still"), std::string::npos) << err;
    std::ifstream in(dir + "/console.log");
    std::string line;
    int said = 0;
    while (std::getline(in, line))
        said += line.compare(0, 4, "vm: ") == 0 && line.find("/usr/data") != std::string::npos;
    EXPECT_EQ(said, 1) << "lines of the start-up about /usr/data on the console";
    EXPECT_EQ(b.shell("grep ' /usr/data ' /proc/mounts | cut -d' ' -f3"), "tmpfs\n");
    ASSERT_TRUE(b.open_port(&err)) << err;
    EXPECT_TRUE(wait_answer(&b, 60000)) << "the application does not answer without its data partition:\n"
                                        << b.shell("tail -20 /tmp/mainapp.log");
    b.stop();
}

// Application updates on the board, its own machine: lcdctl update with a good program that
// becomes the last good application, then with each kind of program that cannot come up, each
// of which leaves the device answering with the previous one; then power cuts while the parts
// go over the link and while the init script installs them. LCD_VM_UPDATE_CUTS sets the number
// of cuts of each kind (default 3).
class Update : public ::testing::Test {
protected:
    static BoardDriver *b;
    static std::string boot_error;
    static std::vector<unsigned char> image_app;   // the image's own mainapp

    static void SetUpTestSuite()
    {
        b = new BoardDriver;
        b->vm.image_dir = image_dir();
        // The suite's tests may run as processes of their own side by side (a --gtest_filter each):
        // each boots its machine in a folder of its own, named short (its sockets' paths must fit).
        // The folder: the suite and the initials of the test's words, which tell its tests apart.
        std::string filter = ::testing::GTEST_FLAG(filter), part;
        size_t dot = filter.find('.');
        for (char c : filter.substr(dot == std::string::npos ? 0 : dot + 1))
            if (isupper(static_cast<unsigned char>(c)) && part.size() < 14)
                part += c;
        std::string suite = dot == std::string::npos ? "update" : filter.substr(0, dot);
        for (char &c : suite)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        b->vm.run_dir = run_dir(suite + "-" + (part.empty() ? std::string("all") : part));
        image_app = read_bytes(image_file("data/mainapp"));
        if (image_app.empty())
            boot_error = "no mainapp in the image's data folder";
        else if (b->boot(&boot_error))
            printf("[ figure ] %s board, boot to host link up: %.1f s (%s)\n", b->vm.arch.c_str(), b->boot_s,
                   b->vm.accel.c_str());
    }
    static void TearDownTestSuite()
    {
        b->stands_ms();
        print_clock(b);
        b->stop();
        delete b;
        b = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(boot_error.empty()) << boot_error;
        ASSERT_TRUE(vm_running(&b->vm)) << "the board is not running";
    }
    void TearDown() override { report_freeze(b); }

    std::string write_local(const std::string &name, const std::vector<unsigned char> &data)
    {
        std::string path = b->vm.run_dir + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), data.size());
        chmod(path.c_str(), 0755);
        return path;
    }
    static std::vector<unsigned char> with_marker(const std::string &marker)
    {
        std::vector<unsigned char> app = image_app;
        std::string m = "\n" + marker + "\n";
        app.insert(app.end(), m.begin(), m.end());
        return app;
    }

    // lcdctl update on the board's host port, with this suite's own descriptor closed meanwhile
    // (two readers of one terminal would split the replies). Returns lcdctl's exit status.
    int lcdctl_update(const std::string &file, bool force, std::string *out)
    {
        if (b->port >= 0)
            close(b->port);
        b->port = -1;
        vm_forget_events(&b->vm);
        std::string cmd = std::string(VM_LCDCTL) + " --port '" + b->vm.host_port + "' update '" + file +
                          "' --machine " + update_machine(b->vm.arch) + " --wait 600" +
                          (force ? " --force" : "") + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        out->clear();
        char buf[4096];
        size_t n;
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
            out->append(buf, n);
        int st = p ? pclose(p) : -1;
        std::string err;
        if (!b->open_port(&err))
            ADD_FAILURE() << err;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // Waits for the board, after a reboot, to run the application with that digest and answer.
    bool wait_running(const std::string &sha, int timeout_ms, std::string *why)
    {
        long long end = now_ms() + timeout_ms;
        std::string err;
        if (!vm_wait_ready(&b->vm, timeout_ms, &err)) {
            *why = err;
            return false;
        }
        while (board_sha256(b, "/usr/data/mainapp") != sha) {
            if (now_ms() >= end) {
                *why = "the board runs " + board_sha256(b, "/usr/data/mainapp") + ", not " + sha;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        if (!wait_shell(b, "pidof mainapp >/dev/null && grep -q 'starting mainapp, sha256 " + sha.substr(0, 16) +
                               "' /tmp/mainapp.log", std::max(1000, int(end - now_ms())))) {
            *why = "mainapp " + sha.substr(0, 16) + " is not running:\n" + b->shell("tail -20 /tmp/mainapp.log");
            return false;
        }
        if (!wait_answer(b, std::max(1000, int(end - now_ms())))) {
            *why = "no answer";
            return false;
        }
        return true;
    }
    // Waits for the application with that digest to have passed its trial: the watcher's good copy.
    bool wait_good(const std::string &sha, int timeout_ms)
    {
        return wait_shell(b, "[ \"$(sha256sum /usr/data/watcher/mainapp | cut -d' ' -f1)\" = " + sha + " ]", timeout_ms);
    }

    // Confirms the application with that digest as a host does after its checks (command 21), and
    // waits for it to be the good copy.
    bool confirm(const std::string &sha)
    {
        std::vector<unsigned char> digest(32);
        for (size_t i = 0; i < 32; i++)
            digest[i] = static_cast<unsigned char>(std::stoi(sha.substr(i * 2, 2), nullptr, 16));
        Reply r;
        std::string err;
        b->command(kCmdConfirmApp, digest, nullptr, &r, 5000, &err);
        return wait_good(sha, 30000);
    }

    // Uploads the staging set of app as lcdctl does (the empty manifest, the parts in order,
    // the manifest), here parts from..to-1 only, the empty manifest before them when from is 0
    // and the manifest after them when to is the number of parts. Returns whether every upload
    // was answered.
    bool send_set(const std::vector<unsigned char> &app, int from = 0, int to = -1)
    {
        std::vector<UpdatePart> all = update_parts(app.size());
        if (to < 0)
            to = int(all.size());
        std::string dir = kUpdateStagingDir;
        Reply r;
        std::string err;
        std::vector<unsigned char> empty;
        if (from == 0 && b->command(kCmdUpload, upload_args(dir + "manifest", 0), &empty, &r, 20000, &err) != 0)
            return false;
        for (int i = from; i < to; i++) {
            auto begin = app.begin() + long(all[i].offset);
            std::vector<unsigned char> part(begin, begin + long(all[i].size));
            if (b->command(kCmdUpload, upload_args(dir + all[i].name, int32_t(part.size())), &part, &r, 20000, &err) != 0)
                return false;
        }
        if (to < int(all.size()))
            return true;
        std::string m = update_manifest(app.size(), sha256_of(app), all);
        std::vector<unsigned char> manifest(m.begin(), m.end());
        return b->command(kCmdUpload, upload_args(dir + "manifest", int32_t(manifest.size())), &manifest, &r, 20000,
                          &err) == 0;
    }

    // Boots the board again after a power cut, on the same data partition.
    bool boot_again(std::string *err)
    {
        if (b->port >= 0)
            close(b->port);
        b->port = -1;
        return b->boot(err);
    }
};
BoardDriver *Update::b = nullptr;
std::string Update::boot_error;
std::vector<unsigned char> Update::image_app;

TEST_F(Update, AGoodUpdateComesUpAndBecomesTheLastGoodApplication)
{
    std::string first = sha256_of(image_app);
    // The image's own application proves itself first.
    ASSERT_TRUE(wait_good(first, 120000)) << b->shell("ls -l /usr/data; tail -20 /tmp/mainapp.log");

    std::vector<unsigned char> app = with_marker("update one");
    std::string sha = sha256_of(app), out;
    long long t0 = now_ms();
    ASSERT_EQ(lcdctl_update(write_local("good.app", app), false, &out), 0) << out;
    EXPECT_NE(out.find("the device restarted and answers"), std::string::npos) << out;
    EXPECT_NE(out.find("installed and confirmed"), std::string::npos) << out;
    EXPECT_TRUE(vm_wait_event(&b->vm, "RESET", 1000)) << "lcdctl did not reboot the board";
    std::string why;
    ASSERT_TRUE(wait_running(sha, 180000, &why)) << why;
    double up_s = (now_ms() - t0) / 1000.0;
    std::string log = b->shell("cat /tmp/mainapp.log");
    EXPECT_NE(log.find("mainapp update installed: " + std::to_string(app.size()) + " bytes, sha256 " + sha),
              std::string::npos) << log;
    ASSERT_TRUE(wait_good(sha, 120000)) << b->shell("ls -l /usr/data; tail -20 /tmp/mainapp.log");
    EXPECT_NE(b->shell("cat /tmp/mainapp.log").find("mainapp confirmed by the host; kept as the last good application"),
              std::string::npos);
    EXPECT_NE(vm_shell(&b->vm, "ls -A /usr/data/update | grep -q ."), 0) << "the staging folder was not emptied";
    printf("[ figure ] good update of %zu bytes: answering %.1f s after lcdctl started, the last good copy %.1f s "
           "after\n", app.size(), up_s, (now_ms() - t0) / 1000.0);
}

// Each kind of program that cannot come up, sent with --force where lcdctl would refuse it:
// the device answers again with the application that ran before.
TEST_F(Update, EachBadKindBringsBackThePreviousApplication)
{
    std::string previous = board_sha256(b, "/usr/data/mainapp");
    ASSERT_TRUE(wait_good(previous, 120000)) << "the running application never proved itself";
    std::vector<unsigned char> garbage(300000);
    std::mt19937 rng(11);
    for (auto &c : garbage)
        c = static_cast<unsigned char>(rng());
    // Cut in the middle of what is loaded: its code and data are not all there.
    size_t loaded = elf_loaded_end(image_app);
    ASSERT_GT(loaded, 0u);
    std::vector<unsigned char> truncated(image_app.begin(), image_app.begin() + long(loaded / 2));
    std::vector<unsigned char> wrong_arch = read_bytes(image_file("stand-ins/exit"));
    ASSERT_GT(wrong_arch.size(), 20u);
    wrong_arch[18] = 183;   // e_machine: AArch64
    wrong_arch[19] = 0;
    // lcdctl refuses the first three; the stand-ins are programs of the board that it takes. A
    // program that no kernel would start (the cut copy) is refused with --force too: the device
    // never sees it and goes on running what it ran.
    struct {
        const char *kind;
        std::vector<unsigned char> program;
        bool force;
        bool refused = false;
    } bad[] = {
        {"garbage behind a program's header", behind_elf_header(garbage, image_app), true},
        {"truncated", truncated, true, true},
        {"wrong architecture", wrong_arch, true},
        {"exits at once", read_bytes(image_file("stand-ins/exit")), false},
        {"crashes after a second", read_bytes(image_file("stand-ins/crash")), false},
        {"hangs without opening the link", read_bytes(image_file("stand-ins/hang")), false},
    };
    for (auto &k : bad) {
        SCOPED_TRACE(k.kind);
        ASSERT_FALSE(k.program.empty());
        std::string out;
        long long t0 = now_ms();
        int rc = lcdctl_update(write_local("bad.app", k.program), k.force, &out);
        if (k.refused) {
            EXPECT_EQ(rc, 1) << out;
            EXPECT_NE(out.find(": truncated or damaged: its "), std::string::npos) << out;
            EXPECT_EQ(board_sha256(b, "/usr/data/mainapp"), previous);
            continue;
        }
        std::string why;
        bool back = wait_running(previous, 600000, &why);
        double s = (now_ms() - t0) / 1000.0;
        printf("[ figure ] update that %s: back answering with the previous application %.1f s after lcdctl "
               "started\n", k.kind, s);
        fflush(stdout);
        ASSERT_TRUE(back) << why << "\nlcdctl: " << out;
        EXPECT_EQ(rc, 1) << out;
        EXPECT_NE(out.find("rolled back"), std::string::npos) << out;
        EXPECT_LE(s, 240.0) << "the device took too long to come back";
        std::string log = b->shell("cat /tmp/mainapp.log");
        EXPECT_NE(log.find("put back the last good application"), std::string::npos) << log;
        EXPECT_EQ(board_sha256(b, "/usr/data/watcher/mainapp"), previous);
    }
}

// Power cuts while the parts go over the link, and while the init script installs a complete
// set at start: the application on the disk is the old one or the new one, whole, and the
// device answers.
TEST_F(Update, PowerCutsLeaveTheOldOrTheNewApplicationWhole)
{
    int cuts = 3;
    if (const char *n = getenv("LCD_VM_UPDATE_CUTS"))
        cuts = atoi(n);
    std::seed_seq seed{int(time(nullptr))};
    std::mt19937 rng(seed);
    int parts = int(update_parts(image_app.size() + 32).size());
    int outcome[2][2] = {{0, 0}, {0, 0}};   // [during uploads, during install][old, new]
    // When the install happens in a boot: one update installed without a cut, the log line
    // looked for from the reboot on. The cuts of the install fall around that moment.
    long long install_ms = 0;
    {
        std::vector<unsigned char> app = with_marker("install timing");
        ASSERT_TRUE(send_set(app));
        Reply r;
        std::string err;
        vm_forget_events(&b->vm);
        b->command(kCmdReboot, {}, nullptr, &r, 5000, &err);
        ASSERT_TRUE(vm_wait_event(&b->vm, "RESET", 60000)) << "the board did not reboot";
        long long t0 = now_ms();
        while (vm_shell(&b->vm, "grep -q 'mainapp update installed' /tmp/mainapp.log", nullptr, 1000) != 0 &&
               now_ms() - t0 < 180000)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        install_ms = now_ms() - t0;
        std::string why;
        ASSERT_TRUE(wait_running(sha256_of(app), 180000, &why)) << why;
        printf("[ figure ] a staged update of %zu bytes is installed within %lld ms of the reboot\n", app.size(),
               install_ms);
        // Confirmed, as lcdctl would: the cuts below would otherwise end its trial (boots that did
        // not last), which is not what they test.
        ASSERT_TRUE(confirm(sha256_of(app)));
    }
    for (int round = 0; round < 2 * cuts; round++) {
        bool install = round >= cuts;
        SCOPED_TRACE(std::string(install ? "install" : "uploads") + " cut " + std::to_string(round % cuts + 1));
        std::string old = board_sha256(b, "/usr/data/mainapp");
        std::vector<unsigned char> app = with_marker("power cut " + std::to_string(round) + " " + std::to_string(rng()));
        std::string sha = sha256_of(app);
        std::string err, what;
        if (!install) {
            // Cut after a random number of whole parts, somewhere in the next upload.
            int whole = std::uniform_int_distribution<int>(0, parts)(rng);
            int more = std::uniform_int_distribution<int>(0, 60)(rng);
            ASSERT_TRUE(send_set(app, 0, whole));
            std::thread next([&] { send_set(app, whole); });
            std::this_thread::sleep_for(std::chrono::milliseconds(more));
            vm_power_cut(&b->vm);
            next.join();
            what = "after " + std::to_string(whole) + " parts and " + std::to_string(more) + " ms";
        } else {
            // The whole set, a reboot, and the power cut at a random moment of the boot that
            // installs it.
            ASSERT_TRUE(send_set(app));
            Reply r;
            vm_forget_events(&b->vm);
            b->command(kCmdReboot, {}, nullptr, &r, 5000, &err);
            ASSERT_TRUE(vm_wait_event(&b->vm, "RESET", 60000)) << "the board did not reboot";
            int delay = std::uniform_int_distribution<int>(int(std::max(0LL, install_ms - 2000)), int(install_ms + 200))(rng);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            vm_power_cut(&b->vm);
            what = std::to_string(delay) + " ms into the boot";
        }
        ASSERT_TRUE(boot_again(&err)) << err;
        std::string now = board_sha256(b, "/usr/data/mainapp");
        int which = now == old ? 0 : now == sha ? 1 : -1;
        // Whether the set was installed at this boot: the cut came before the install ended.
        bool installed_now = vm_shell(&b->vm, "grep -q 'mainapp update installed' /tmp/mainapp.log") == 0;
        printf("[ update power cut %d ] %s: the %s application%s\n", round + 1, what.c_str(),
               which == 0 ? "old" : which == 1 ? "new" : "NEITHER",
               installed_now ? ", installed at the boot after the cut" : "");
        fflush(stdout);
        ASSERT_GE(which, 0) << "/usr/data/mainapp is neither the old nor the new application:\n"
                            << b->shell("ls -lA /usr/data /usr/data/update; cat /tmp/mainapp.log");
        outcome[install][which]++;
        EXPECT_TRUE(wait_answer(b, 60000)) << "no answer after the cut";
        if (which == 1) {
            EXPECT_TRUE(confirm(sha));
        }
    }
    printf("[ update power cuts ] during uploads: old %d, new %d; during install: old %d, new %d\n", outcome[0][0],
           outcome[0][1], outcome[1][0], outcome[1][1]);
}

// The trial of a new application on the board: each stand-in that comes up without serving its
// host well, or that turns on its watcher, is sent as an update and the device comes back
// answering with the previous application; lcdctl says it was rolled back. Each time is printed
// from lcdctl's start, which sends the reboot, to the device answering with the previous one.
struct TrialKind {
    const char *kind;        // what the stand-in does
    const char *stand_in;    // its file under the image's stand-ins/
    const char *why;         // the watcher's reason in the log
    // lcdctl sees the rollback: false for a stand-in whose answers come from the previous
    // application itself (lcdctl then finds it running and says the update was not installed).
    bool seen_rolled_back = true;
};

class Trial : public Update {
protected:
    void fails_its_trial(const TrialKind &k)
    {
        SCOPED_TRACE(k.kind);
        std::string previous = board_sha256(b, "/usr/data/mainapp");
        ASSERT_TRUE(wait_good(previous, 120000)) << "the running application never passed its trial";
        std::vector<unsigned char> program = read_bytes(image_file(std::string("stand-ins/") + k.stand_in));
        ASSERT_FALSE(program.empty());
        std::string out, why;
        long long t0 = now_ms();
        int rc = lcdctl_update(write_local("trial.app", program), false, &out);
        bool back = wait_running(previous, 600000, &why);
        double s = (now_ms() - t0) / 1000.0;
        printf("[ figure ] %s board, an update that %s: back answering with the previous application %.1f s after "
               "lcdctl started\n", b->vm.arch.c_str(), k.kind, s);
        fflush(stdout);
        ASSERT_TRUE(back) << why << "\nlcdctl: " << out << "\n" << b->shell("tail -30 /tmp/mainapp.log");
        EXPECT_EQ(rc, 1) << out;
        if (k.seen_rolled_back) {
            EXPECT_NE(out.find("rolled back"), std::string::npos) << out;
        }
        std::string log = b->shell("cat /tmp/mainapp.log");
        EXPECT_NE(log.find(k.why), std::string::npos) << log;
        EXPECT_NE(log.find("put back the last good application"), std::string::npos) << log;
        EXPECT_EQ(board_sha256(b, "/usr/data/watcher/mainapp"), previous);
        // Only the application that runs holds the host link.
        std::string holders = b->shell("ls -l /proc/[0-9]*/fd/* 2>/dev/null | grep ' -> /dev/ttyGS0$' | "
                                       "sed 's|.*/proc/\\([0-9]*\\)/fd.*|\\1|' | sort -u | grep -vx \"$(pidof mainapp)\" | wc -l");
        EXPECT_EQ(atoi(holders.c_str()), 0) << b->shell("ls -l /proc/[0-9]*/fd/* 2>/dev/null | grep ttyGS0; ps");
        EXPECT_TRUE(wait_answer(b, 30000));
    }
};

TEST_F(Trial, AnApplicationThatDoesNotServeItsHostIsRolledBack)
{
    const TrialKind kinds[] = {
        {"opens the link and never answers", "silent", "no answer in "},
        {"answers with another link key", "wrong_key", "no answer in "},
        {"answers for 15 s, then hangs", "hang_later", "no answer in ", false},
        {"empties the good copy, then stops answering", "spoil", "no answer in "},
        {"fills /usr/data, then stops answering", "fill", "no answer in "},
    };
    for (const TrialKind &k : kinds) {
        fails_its_trial(k);
        if (HasFatalFailure())
            return;
    }
    // The full data partition stays full, and the device answers through a power cycle.
    std::string err;
    vm_power_cut(&b->vm);
    ASSERT_TRUE(boot_again(&err)) << err;
    EXPECT_TRUE(wait_answer(b, 60000));
    b->shell("rm -f /usr/data/fill");
}

TEST_F(Trial, AnApplicationThatTurnsOnItsWatcherIsRolledBack)
{
    const TrialKind kinds[] = {
        {"kills its process group", "kill_group", "ended or stalled 3 times"},
        {"kills its parent", "kill_parent", "ended or stalled 3 times"},
        {"forks away and exits", "away", "processes left behind by mainapp still held /dev/ttyGS0; ended them"},
        {"reboots the board 3 s after it starts", "reboot", "did not run 60 s in 3 boots"},
    };
    for (const TrialKind &k : kinds) {
        fails_its_trial(k);
        if (HasFatalFailure())
            return;
    }
}

// An application that crashes at the first byte from its host, installed at a start where the
// host stayed silent for half a minute: waiting did not pass its trial, and the host's first
// frames fail it.
TEST_F(Trial, AnApplicationThatCrashesOnceTheHostSpeaksIsRolledBack)
{
    std::string previous = board_sha256(b, "/usr/data/mainapp");
    ASSERT_TRUE(wait_good(previous, 120000));
    std::vector<unsigned char> app = read_bytes(image_file("stand-ins/crash_on_byte"));
    ASSERT_TRUE(send_set(app));
    Reply r;
    std::string err;
    vm_forget_events(&b->vm);
    b->command(kCmdReboot, {}, nullptr, &r, 5000, &err);
    ASSERT_TRUE(vm_wait_event(&b->vm, "RESET", 60000)) << "the board did not reboot";
    ASSERT_TRUE(vm_wait_ready(&b->vm, 180000, &err)) << err;
    ASSERT_TRUE(wait_shell(b, "grep -q 'mainapp update installed' /tmp/mainapp.log", 60000));
    std::this_thread::sleep_for(std::chrono::seconds(30));
    EXPECT_EQ(board_sha256(b, "/usr/data/watcher/mainapp"), previous) << "it passed its trial without a host";
    long long t0 = now_ms();
    ASSERT_TRUE(b->open_port(&err)) << err;
    bool back = false;
    while (!back && now_ms() - t0 < 180000)
        back = wait_answer(b, 5000) && board_sha256(b, "/usr/data/mainapp") == previous;
    printf("[ figure ] %s board, an update that crashes at the host's first byte, after 30 s of a silent host: "
           "back answering with the previous application %.1f s after the host's first frame\n",
           b->vm.arch.c_str(), (now_ms() - t0) / 1000.0);
    ASSERT_TRUE(back) << b->shell("tail -30 /tmp/mainapp.log");
    std::string log = b->shell("cat /tmp/mainapp.log");
    EXPECT_NE(log.find("put back the last good application"), std::string::npos) << log;
    EXPECT_EQ(board_sha256(b, "/usr/data/watcher/mainapp"), previous);
}

// A fresh image, its application replaced by garbage in the first seconds of its first boot,
// and a host that tries to write over the good copy too: the device comes back with the
// image's application after the reboot.
TEST_F(Trial, GarbageOverTheApplicationAndItsGoodCopyOnAFreshImage)
{
    std::string first = sha256_of(image_app);
    std::vector<unsigned char> garbage(90000);
    std::mt19937 rng(5);
    for (auto &c : garbage)
        c = static_cast<unsigned char>(rng());
    Reply r;
    std::string err;
    for (const char *path : {"/usr/data/watcher/mainapp", "/usr/data/mainapp.good", "/usr/data/mainapp"})
        ASSERT_EQ(b->command(kCmdUpload, upload_args(path, int32_t(garbage.size())), &garbage, &r, 20000, &err), 0)
            << err;
    EXPECT_EQ(board_sha256(b, "/usr/data/mainapp"), sha256_of(garbage));
    EXPECT_EQ(board_sha256(b, "/usr/data/watcher/mainapp"), first) << "an upload reached the good copy";
    long long t0 = now_ms();
    vm_forget_events(&b->vm);
    b->command(kCmdReboot, {}, nullptr, &r, 5000, &err);
    ASSERT_TRUE(vm_wait_event(&b->vm, "RESET", 60000)) << "the board did not reboot";
    std::string why;
    ASSERT_TRUE(wait_running(first, 180000, &why)) << why;
    printf("[ figure ] %s board, garbage over the application of a fresh image: back answering with the image's "
           "application %.1f s after the reboot\n", b->vm.arch.c_str(), (now_ms() - t0) / 1000.0);
    std::string log = b->shell("cat /tmp/mainapp.log");
    EXPECT_NE(log.find("is not an ELF program; put back the last good application"), std::string::npos) << log;
}

// Power cuts while a new application is on trial and at the moment the host's confirmation is
// taken: the device comes up with the old application or the new one, whole, answers, and a good
// copy whose digest is what the watcher recorded.
TEST_F(Trial, PowerCutsDuringTheTrialAndAtItsConfirmation)
{
    std::seed_seq seed{int(time(nullptr))};
    std::mt19937 rng(seed);
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE("cut " + std::to_string(round + 1));
        std::string old = board_sha256(b, "/usr/data/mainapp");
        std::vector<unsigned char> app = with_marker("trial cut " + std::to_string(round) + " " + std::to_string(rng()));
        std::string sha = sha256_of(app), err, why;
        ASSERT_TRUE(send_set(app));
        Reply r;
        vm_forget_events(&b->vm);
        b->command(kCmdReboot, {}, nullptr, &r, 5000, &err);
        ASSERT_TRUE(vm_wait_event(&b->vm, "RESET", 60000)) << "the board did not reboot";
        ASSERT_TRUE(wait_running(sha, 180000, &why)) << why;
        int delay = std::uniform_int_distribution<int>(0, 1500)(rng);
        if (round % 2 == 1) {
            // The confirmation, and the cut while the watcher takes it.
            std::vector<unsigned char> digest(32);
            for (int i = 0; i < 32; i++)
                digest[size_t(i)] = static_cast<unsigned char>(std::stoi(sha.substr(size_t(i) * 2, 2), nullptr, 16));
            b->command(kCmdConfirmApp, digest, nullptr, &r, 5000, &err);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        vm_power_cut(&b->vm);
        ASSERT_TRUE(boot_again(&err)) << err;
        std::string now = board_sha256(b, "/usr/data/mainapp");
        std::string good = board_sha256(b, "/usr/data/watcher/mainapp");
        std::string recorded = b->shell("cut -c1-64 /usr/data/watcher/mainapp.sha256");
        while (!recorded.empty() && recorded.back() == '\n')
            recorded.pop_back();
        printf("[ trial power cut %d ] %s %d ms in: runs the %s application, the good copy is the %s one\n", round + 1,
               round % 2 ? "confirmed," : "on trial,", delay, now == sha ? "new" : now == old ? "old" : "NEITHER",
               good == sha ? "new" : good == old ? "old" : "NEITHER");
        fflush(stdout);
        EXPECT_TRUE(now == sha || now == old);
        EXPECT_TRUE(good == sha || good == old);
        EXPECT_EQ(recorded, good) << "the good copy is not what the watcher recorded";
        EXPECT_TRUE(wait_answer(b, 60000)) << "no answer after the cut";
        // Confirmed now, so that the next round starts from a good copy of it.
        if (now == sha && good != sha) {
            EXPECT_TRUE(confirm(sha));
        }
    }
}

// Not run by make test (no CTest entry names these suites).
//
// Soak: pictures in all four turns, queries and settings over the gadget link for
// LCD_VM_SOAK_MINUTES (10), the guest's clock read every two seconds against the wall clock.
// Every stand-still of the machine longer than a second is printed; one of 3 s or more fails the
// run as an emulation freeze, and a command without an answer fails it as a fault of the device
// unless the machine stood still meanwhile. (make vm-soak ARCH=mipsel MINUTES=30)
TEST(Soak, PicturesAndQueriesForMinutes)
{
    double minutes = atof(env_or("LCD_VM_SOAK_MINUTES", "10").c_str());
    BoardDriver b;
    b.vm.image_dir = image_dir();
    b.vm.run_dir = run_dir("soak");
    FreezeCheck freeze{&b};
    std::string err;
    ASSERT_TRUE(b.boot(&err)) << err;
    std::vector<unsigned char> jpeg[2] = {jpeg_of_rgb(card_rgb(3), N, N), jpeg_of_rgb(card_rgb(5), N, N)};
    long long t0 = now_ms(), next_clock = t0 + 2000, commands = 0, pictures = 0, stands = 0;
    int failures = 0;
    while (now_ms() - t0 < static_cast<long long>(minutes * 60000)) {
        Reply r;
        std::string why;
        int code = int(commands % 6);
        int rc;
        if (code < 4) {
            rc = b.command(kCmdRotation, byte_arg(code), nullptr, &r, 20000, &why);
            if (rc == 0)
                rc = b.command(kCmdShowImage, image_args(int32_t(jpeg[code & 1].size())), &jpeg[code & 1], &r, 20000, &why);
            pictures++;
        } else if (code == 4) {
            rc = b.command(kCmdVersion, {}, nullptr, &r, 20000, &why);
        } else {
            rc = b.command(kCmdFanState, {}, nullptr, &r, 20000, &why);
            if (rc == 0)
                rc = b.command(kCmdBrightness, byte_arg(int(commands % 100)), nullptr, &r, 20000, &why);
        }
        commands++;
        if (rc != 0 || r.status != kStatusOk) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            long long stood = b.stands_ms(60000);
            ADD_FAILURE() << "command " << commands << " after " << (now_ms() - t0) / 1000 << " s: " << why
                          << (stood >= 3000 ? " while the machine stood still for " + std::to_string(stood) + " ms (an "
                                                  "emulation freeze)" : std::string(" (a fault of the device)"));
            ASSERT_LT(++failures, 5) << "giving up";
            tcflush(b.port, TCIFLUSH);
            wait_answer(&b, 30000);
            continue;
        }
        if (now_ms() >= next_clock) {
            long long stood = b.stands_ms(60000);
            if (stood > 1000) {
                stands++;
                printf("[ soak ] %.0f s in: the machine stood still for %lld ms\n", (now_ms() - t0) / 1000.0, stood);
                fflush(stdout);
            }
            EXPECT_LT(stood, 3000) << "an emulation freeze " << (now_ms() - t0) / 1000 << " s in";
            next_clock = now_ms() + 2000;
        }
    }
    double s = (now_ms() - t0) / 1000.0;
    printf("[ figure ] %s soak: %lld commands (%lld pictures, %.1f per second) in %.0f s; %lld stand-stills over 1 s, "
           "the longest %lld ms\n",
           b.vm.arch.c_str(), commands, pictures, pictures / s, s, stands, b.most_stood_ms);
    b.stop();
}

// Bench: the time of one picture's exchange over the gadget link (command, reply) on the board,
// as the host sees it: the median of LCD_VM_BENCH_PICTURES (200) of a 400 x 400 test card.
// Emulation: the figure is the emulator's, not a board's. Run by make bench on the MIPS board.
TEST(Bench, OnePictureOverTheGadgetLink)
{
    int count = atoi(env_or("LCD_VM_BENCH_PICTURES", "200").c_str());
    BoardDriver b;
    b.vm.image_dir = image_dir();
    b.vm.run_dir = run_dir("bench");
    std::string err;
    ASSERT_TRUE(b.boot(&err)) << err;
    std::vector<unsigned char> jpeg = jpeg_of_rgb(card_rgb(4), N, N);
    std::vector<double> ms;
    for (int i = 0; i < count + 10; i++) {
        Reply r;
        long long t = now_ms();
        ASSERT_EQ(b.command(kCmdShowImage, image_args(int32_t(jpeg.size())), &jpeg, &r, 20000, &err), 0) << err;
        if (i >= 10)   // the first few warm the caches and the translator
            ms.push_back(double(now_ms() - t));
    }
    std::sort(ms.begin(), ms.end());
    printf("[ emulated exchange ] %s board under QEMU (%s; emulation, not a board's time): one %zu-byte picture over "
           "the gadget link: median %.1f ms, "
           "90th percentile %.1f ms (%d pictures)\n",
           b.vm.arch.c_str(), b.vm.accel.c_str(), jpeg.size(), ms[ms.size() / 2], ms[ms.size() * 9 / 10], count);
    b.stop();
}
