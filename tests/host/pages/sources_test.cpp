// Data sources read from a fixed fake /proc and /sys: values, rates from two samples, what a
// machine without a file shows, and the formats of text widgets.
#include <gtest/gtest.h>

#include <cmath>

#include "scratch_dir.h"
#include "pages/sources.h"

namespace {

// The fixture is a small fake machine: SetUp writes its files into dir, and roots leads the
// sampler there instead of to the real /proc and /sys. Time is faked too, so the expected rates
// are exact numbers.
class Sources : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        // The columns are user, nice, system and idle jiffies, and the cpu line is the sum of both
        // cores (400 + 400 = 800 idle). Keep that sum when changing a core.
        ScratchDir::put("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\n"
                                     "cpu0 50 0 50 400 0 0 0 0 0 0\n"
                                     "cpu1 50 0 50 400 0 0 0 0 0 0\n"
                                     "intr 12345\n");
        // MemFree and MemAvailable differ, so the wrong choice shows: used is 1000 - 250 = 750 kB,
        // where MemFree would give 900.
        ScratchDir::put("proc/meminfo", "MemTotal:        1000 kB\nMemFree:          100 kB\n"
                                        "MemAvailable:     250 kB\nSwapTotal:        400 kB\nSwapFree:         300 kB\n");
        ScratchDir::put("proc/loadavg", "0.50 1.25 2.00 1/100 999\n");
        ScratchDir::put("proc/uptime", "3600.5 100.0\n");
        // Received bytes are the first number after the colon and sent bytes the ninth: eth0
        // starts at 1000 in and 2000 out.
        ScratchDir::put("proc/net/dev",
                        "Inter-|   Receive                                                |  Transmit\n"
                        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
                        "    lo:  5000 10 0 0 0 0 0 0  5000 10 0 0 0 0 0 0\n"
                        "  eth0:  1000 10 0 0 0 0 0 0  2000 10 0 0 0 0 0 0\n");
        ScratchDir::put("proc/mounts", "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n"
                                       "/dev/sdb1 /media/my\\040disk vfat rw 0 0\n");
        // Temperatures are in thousandths of a degree. Both zones are of type acpitz, so the
        // second needs a suffix to keep its own name, temp.acpitz_1.
        ScratchDir::put("sys/class/thermal/thermal_zone0/temp", "41500\n");
        ScratchDir::put("sys/class/thermal/thermal_zone0/type", "acpitz\n");
        ScratchDir::put("sys/class/thermal/thermal_zone1/temp", "39000\n");
        ScratchDir::put("sys/class/thermal/thermal_zone1/type", "acpitz\n");
        ScratchDir::put("sys/class/hwmon/hwmon0/name", "coretemp\n");
        ScratchDir::put("sys/class/hwmon/hwmon0/temp1_input", "57000\n");
        ScratchDir::put("sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n");
        // Without a label file the value is named after the file itself, temp.coretemp.temp2;
        // temp1 is named from its label.
        ScratchDir::put("sys/class/hwmon/hwmon0/temp2_input", "52000\n");
        roots.proc = dir.path() + "/proc";
        roots.sys = dir.path() + "/sys";
        // The lambda reads now at each call, so a test lets time pass by adding to now between two
        // samples.
        roots.monotonic = [this] { return now; };
        roots.clock = [] { return time_t(86400 * 365); };
        // Any path but / fails, which is how the test's /gone mount comes to have no values.
        roots.statfs = [](const std::string &m, FsUsage *u) {
            if (m != "/")
                return false;
            *u = FsUsage{1000, 400, 300};  // df's use: 600 of 600 + 300
            return true;
        };
    }

    ScratchDir dir;
    SourceRoots roots;
    double now = 100;
};

// NAN equals nothing, not even itself, so a missing source fails every EXPECT_EQ. Absence has to
// be checked with count instead.
double value(const Sample &s, const std::string &k)
{
    auto it = s.values.find(k);
    return it == s.values.end() ? NAN : it->second;
}

TEST_F(Sources, ReadsEveryFamilyAndRatesFromTheSecondSample)
{
    Sampler sampler(roots);
    sampler.watch_mount("/");
    sampler.watch_mount("/gone");
    Sample first = sampler.sample();
    EXPECT_EQ(first.values.count("cpu.total"), 0u) << "a rate needs two samples";
    EXPECT_EQ(first.values.count("net.rx"), 0u);
    EXPECT_EQ(value(first, "cpu.count"), 2);
    EXPECT_EQ(value(first, "mem.total"), 1000 * 1024);
    EXPECT_EQ(value(first, "mem.used"), 750 * 1024);
    EXPECT_EQ(value(first, "mem.used_percent"), 75);
    EXPECT_EQ(value(first, "swap.used_percent"), 25);
    EXPECT_EQ(value(first, "load.5"), 1.25);
    EXPECT_EQ(value(first, "uptime"), 3600.5);
    EXPECT_EQ(value(first, "temp.acpitz"), 41.5);
    EXPECT_EQ(value(first, "temp.acpitz_1"), 39);
    EXPECT_EQ(value(first, "temp.coretemp.package_id_0"), 57);
    EXPECT_EQ(value(first, "temp.coretemp.temp2"), 52);
    EXPECT_EQ(value(first, "temp.max"), 57);
    EXPECT_EQ(value(first, "disk./.total"), 1000);
    EXPECT_EQ(value(first, "disk./.free"), 300);
    EXPECT_NEAR(value(first, "disk./.used_percent"), 600 * 100.0 / 900, 1e-9);
    EXPECT_EQ(first.values.count("disk./gone.total"), 0u);
    EXPECT_EQ(value(first, "page.count"), 1);

    // Two seconds later: cpu0 busy 30 of 100 jiffies, cpu1 busy 90 of 100; eth0 got 4000 bytes.
    ScratchDir::put("proc/stat", "cpu  220 0 100 880 0 0 0 0 0 0\n"
                                 "cpu0 80 0 50 470 0 0 0 0 0 0\n"
                                 "cpu1 140 0 50 410 0 0 0 0 0 0\n");
    // This file has no header lines; the interfaces must be found without them.
    ScratchDir::put("proc/net/dev", "    lo:  5000 10 0 0 0 0 0 0  5000 10 0 0 0 0 0 0\n"
                                    "  eth0:  5000 10 0 0 0 0 0 0  3000 10 0 0 0 0 0 0\n");
    // The clock must move before the next sample, as rates are divided by the time between the
    // two.
    now += 2;
    Sample second = sampler.sample();
    // All jiffies went from 1000 to 1200 and idle from 800 to 880, so 120 of 200 were busy: 60 %.
    EXPECT_DOUBLE_EQ(value(second, "cpu.total"), 60);
    EXPECT_DOUBLE_EQ(value(second, "cpu.0"), 30);
    EXPECT_DOUBLE_EQ(value(second, "cpu.1"), 90);
    // (5000 - 1000) bytes over 2 seconds is 2000 a second; sent bytes give (3000 - 2000) / 2 =
    // 500.
    EXPECT_DOUBLE_EQ(value(second, "net.eth0.rx"), 2000);
    EXPECT_DOUBLE_EQ(value(second, "net.eth0.tx"), 500);
    EXPECT_DOUBLE_EQ(value(second, "net.rx"), 2000) << "loopback is not the machine's traffic";
    // A counter that stood still is a rate of 0, not a missing value.
    EXPECT_DOUBLE_EQ(value(second, "net.lo.rx"), 0);
    EXPECT_EQ(value(second, "page.count"), 2);

    // A counter that went back (an interface reset) gives no rate rather than a huge one.
    ScratchDir::put("proc/net/dev", "  eth0:  10 10 0 0 0 0 0 0  3000 10 0 0 0 0 0 0\n");
    now += 1;
    EXPECT_EQ(sampler.sample().values.count("net.eth0.rx"), 0u);
}

// A page reads only the groups its theme names: each group's files are left alone otherwise.
TEST_F(Sources, OnlyTheGroupsNamedAreRead)
{
    SourceNeeds needs = source_needs({"cpu.*", "load.1", "temp.max", "clock", "disk./.used"});
    EXPECT_TRUE(needs.cpu && needs.load && needs.temperature);
    EXPECT_FALSE(needs.net || needs.memory || needs.uptime);
    Sampler sampler(roots, needs);
    // The first sample is thrown away: net rates need two, so after only one their absence below
    // would prove nothing.
    sampler.sample();
    Sample s = sampler.sample();
    EXPECT_EQ(value(s, "cpu.count"), 2);
    EXPECT_EQ(value(s, "load.1"), 0.5);
    EXPECT_EQ(value(s, "temp.max"), 57);
    for (const char *absent : {"mem.total", "swap.total", "uptime", "net.eth0.rx", "net.rx"})
        EXPECT_EQ(s.values.count(absent), 0u) << absent;

    // Swap figures come from /proc/meminfo, so a swap source asks for the memory group.
    SourceNeeds memory = source_needs({"swap.used_percent"});
    EXPECT_TRUE(memory.memory);
    EXPECT_FALSE(memory.cpu || memory.net || memory.load || memory.uptime || memory.temperature);
    Sample m = Sampler(roots, memory).sample();
    EXPECT_EQ(value(m, "swap.used_percent"), 25);
    EXPECT_EQ(m.values.count("cpu.count"), 0u);
    EXPECT_EQ(m.values.count("temp.max"), 0u);
}

TEST_F(Sources, AMachineWithoutTheFilesGivesNoValuesAndTheTextADash)
{
    SourceRoots empty = roots;
    empty.proc = dir.path() + "/nothing";
    empty.sys = dir.path() + "/nothing";
    Sampler sampler(empty);
    sampler.sample();
    now += 1;
    Sample s = sampler.sample();
    // Counting the whole map also catches a source that reports 0 where its file is missing.
    EXPECT_EQ(s.values.size(), 1u) << "only page.count";
    EXPECT_EQ(format_text("cpu {cpu.total:.0f}% {temp.max} °C {mem.used:bytes}", s), "cpu -% - °C -");

    // These files exist but hold no numbers, which must give no value either, rather than a 0.
    ScratchDir::put("proc/stat", "cpu garbage\n");
    ScratchDir::put("proc/meminfo", "MemTotal: lots\n");
    Sampler broken(roots);
    broken.sample();
    EXPECT_EQ(broken.sample().values.count("mem.total"), 0u);
}

TEST_F(Sources, MountsAndTheListing)
{
    // The proc file system is left out, the order is that of the table, and the octal escape \040
    // is turned back into a space.
    EXPECT_EQ(machine_mounts(roots.proc), (std::vector<std::string>{"/", "/media/my disk"}));
    Sampler sampler(roots);
    sampler.watch_mount("/");
    Sample s = sampler.sample();
    std::string text = sources_text(s, {"/"});
    for (const char *line : {"mem.used_percent                     75 %\n", "temp.max                             57 °C\n",
                             "disk./.total                         1000 bytes\n", "cpu.count                            2\n",
                             "mount points (disk.PATH.used_percent, .used, .free, .total):\n  /\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
    EXPECT_EQ(text.find("page.count"), std::string::npos);

    // What the machine names (a mount point, an interface) reaches the terminal escaped.
    s.values["net.e\x1b]0;x\a.rx"] = 1;
    // The terminal codes come in by both ways, a source name in the sample and a mount point in
    // the argument.
    text = sources_text(s, {"/media/\x1b[2J"});
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\a'), std::string::npos) << text;
}

struct FormatCase {
    const char *format;
    const char *text;
};

TEST(SourceFormat, PlaceholdersBecomeValues)
{
    Sample s;
    s.values = {{"cpu.total", 12.345}, {"load.1", 2}, {"mem.used", 3.5 * 1024 * 1024 * 1024}, {"net.rx", 1536},
                {"disk./.used_percent", 99.96}, {"neg", -3.5}};
    // tm_year counts from 1900 and tm_mon from 0, so this is 23 December 2026. mktime takes it as
    // local time, and the expected clock texts are local time too.
    struct tm tm = {};
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 23;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 7;
    s.now = mktime(&tm);
    // Only the first colon ends the source name, so the clock's style may hold more of them.
    // Without a style 12.345 is cut to one decimal, but 2 stays 2.
    const FormatCase cases[] = {
        {"{cpu.total}", "12.3"},
        {"{cpu.total:.0f}%", "12%"},
        {"{cpu.total:5.1f}|", " 12.3|"},
        {"{cpu.total:d}", "12"},
        {"{load.1}", "2"},
        {"{mem.used:bytes}", "3.5 GiB"},
        {"{net.rx:rate}", "1.5 KiB/s"},
        {"{disk./.used_percent:.0f}", "100"},
        {"{clock}", "09:05:07"},
        {"{clock:%H:%M}", "09:05"},
        {"{date}", "2026-12-23"},
        {"{date:%d.%m.}", "23.12."},
        {"{{literal}} {load.1}", "{literal} 2"},
        {"}} alone", "} alone"},
        {"{missing.source} x", "- x"},
        {"no placeholders", "no placeholders"},
        {"", ""},
    };
    for (const FormatCase &c : cases)
        EXPECT_EQ(format_text(c.format, s), c.text) << c.format;
    // A style ends up in a printf format with one number as its argument, so those wanting a
    // string, a pointer or a further argument are refused, as are three-digit widths and
    // precisions.
    for (const char *style : {"s", "n", "%d", "x", "123.1f", ".123f", "*d", "f%n"})
        EXPECT_FALSE(format_style_valid("cpu.total", style)) << style;
    for (const char *style : {"", ".1f", "3d", "-8.2f", "e", "bytes", "rate"})
        EXPECT_TRUE(format_style_valid("cpu.total", style)) << style;
    // For the clock the style is a strftime format, where the percent signs refused for a number
    // are right.
    EXPECT_TRUE(format_style_valid("clock", "%H:%M %Z"));
}

}  // namespace
