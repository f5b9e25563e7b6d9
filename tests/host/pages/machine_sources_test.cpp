// The machine's sensors and counters read from small fake /sys and /proc trees: hwmon fans and
// pwm, CPU clocks and temperatures, RAPL power with a counter that wraps, disk activity,
// batteries and AC, the busiest processes, and windows over a stepped clock.
#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

#include "scratch_dir.h"
#include "pages/sources.h"

namespace {

// Each test writes files under the scratch folder, builds a Sampler for the sources it names and
// steps now by hand. Relative writes and dir.path() have to mean the same folder, so the tests
// depend on the working directory.
class MachineSources : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        roots.proc = dir.path() + "/proc";
        roots.sys = dir.path() + "/sys";
        // Read at each call through the fixture, so a Sampler made earlier sees every later change
        // of now. Rates and windows thus depend on the test's steps and not on real time.
        roots.monotonic = [this] { return now; };
        roots.clock = [] { return time_t(86400); };
    }

    // A sampler of the groups these sources name.
    Sampler sampler(const std::vector<std::string> &sources) { return Sampler(roots, source_needs(sources)); }

    ScratchDir dir;
    SourceRoots roots;
    double now = 100;
};

// NAN for an absent key makes any equality check on it fail; a test for absence uses values.count.
double value(const Sample &s, const std::string &k)
{
    auto it = s.values.find(k);
    return it == s.values.end() ? NAN : it->second;
}

std::string text(const Sample &s, const std::string &k)
{
    auto it = s.texts.find(k);
    return it == s.texts.end() ? "(absent)" : it->second;
}

// A name is made of fan, the chip and the label in lower case with underscores, so "CPU Fan"
// becomes cpu_fan. A pwm is given as a share of 255: 255 is 100 % and 51 is 20 %.
TEST_F(MachineSources, FansAndPwmByChipAndLabel)
{
    ScratchDir::put("sys/class/hwmon/hwmon0/name", "it8688\n");
    ScratchDir::put("sys/class/hwmon/hwmon0/fan1_input", "1250\n");
    ScratchDir::put("sys/class/hwmon/hwmon0/fan1_label", "CPU Fan\n");
    ScratchDir::put("sys/class/hwmon/hwmon0/pwm1", "255\n");
    // Files such as pwm1_enable, pwm2_mode and fan10_min share the prefix of a reading but are
    // settings, and must not replace or add one.
    ScratchDir::put("sys/class/hwmon/hwmon0/pwm1_enable", "2\n");
    // Without a label the file's own stem serves as the name, as in fan2 and fan10.
    ScratchDir::put("sys/class/hwmon/hwmon2/name", "nct6798\n");  // no labels
    ScratchDir::put("sys/class/hwmon/hwmon2/fan2_input", "0\n");
    ScratchDir::put("sys/class/hwmon/hwmon2/fan10_input", "800\n");
    ScratchDir::put("sys/class/hwmon/hwmon2/fan10_min", "300\n");
    ScratchDir::put("sys/class/hwmon/hwmon2/pwm2", "51\n");
    ScratchDir::put("sys/class/hwmon/hwmon2/pwm2_mode", "1\n");
    // A temperature among the fans' files: the loop over fans.values below fails if a sampler that
    // was asked only for a fan reads it as well.
    ScratchDir::put("sys/class/hwmon/hwmon2/temp1_input", "30000\n");
    // Two drives: one chip name twice, numbered as a second chip.
    for (const char *h : {"hwmon3", "hwmon10"}) {
        ScratchDir::put(std::string("sys/class/hwmon/") + h + "/name", "nvme\n");
        // The sixth character tells the two folders apart: hwmon3 gets 38.85 °C and hwmon10 gets
        // 44.85 °C. The plain name must go to hwmon3, which holds only if folders are ordered by
        // number, since hwmon10 sorts first as text.
        ScratchDir::put(std::string("sys/class/hwmon/") + h + "/temp1_input", h[5] == '3' ? "38850\n" : "44850\n");
        ScratchDir::put(std::string("sys/class/hwmon/") + h + "/temp1_label", "Composite\n");
        ScratchDir::put(std::string("sys/class/hwmon/") + h + "/temp2_input", "51000\n");
        ScratchDir::put(std::string("sys/class/hwmon/") + h + "/temp2_label", "Sensor 1\n");
    }

    // An older driver's files in its device's folder.
    ScratchDir::put("sys/class/hwmon/hwmon4/device/name", "w83627ehf\n");
    ScratchDir::put("sys/class/hwmon/hwmon4/device/fan1_input", "950\n");

    // Naming one fan brings in the whole group, so the other chips' fans are checked from the same
    // sample.
    Sample fans = sampler({"fan.it8688.cpu_fan"}).sample();
    EXPECT_EQ(value(fans, "fan.w83627ehf.fan1"), 950);
    EXPECT_EQ(value(fans, "fan.it8688.cpu_fan"), 1250);
    EXPECT_EQ(value(fans, "fan.it8688.pwm1"), 100);
    EXPECT_EQ(value(fans, "fan.nct6798.fan2"), 0) << "a header without a fan reads 0 rpm, as sensors shows it";
    EXPECT_EQ(value(fans, "fan.nct6798.fan10"), 800);
    EXPECT_DOUBLE_EQ(value(fans, "fan.nct6798.pwm2"), 20);
    for (const auto &[k, v] : fans.values)
        EXPECT_TRUE(k.compare(0, 4, "fan.") == 0 || k == "page.count") << k << " read without being named";

    Sample temps = sampler({"temp.max"}).sample();
    EXPECT_EQ(temps.values.count("fan.it8688.cpu_fan"), 0u);
    EXPECT_DOUBLE_EQ(value(temps, "temp.nvme.composite"), 38.85);
    EXPECT_DOUBLE_EQ(value(temps, "temp.nvme.composite_1"), 44.85);
    // The first 1 belongs to the label "Sensor 1" and the second marks the repeated chip.
    EXPECT_EQ(value(temps, "temp.nvme.sensor_1_1"), 51);
    EXPECT_EQ(value(temps, "temp.nct6798.temp1"), 30);
    EXPECT_EQ(value(temps, "temp.max"), 51);
    EXPECT_EQ(temps.values.count("cpu.temp"), 0u) << "no CPU chip among them";
}

// One chip with its sensors, which become temp1, temp2 and so on in the order given. An empty
// label means that no label file is written.
struct CpuTempCase {
    const char *chip;
    std::vector<std::pair<const char *, double>> sensors;  // label, °C
    double temp, hottest;                                   // NAN: absent
};

TEST_F(MachineSources, CpuTemperatureFromEachMakersChip)
{
    // Several packages give the hottest of them, 70 from 61 and 70. Cores alone give only the
    // maximum. Tdie goes before Tctl, and then Tctl is left out of the maximum too: 52 and not 75.
    // Tctl counts when it stands alone, and acpitz is not taken for a CPU.
    const CpuTempCase cases[] = {
        {"coretemp", {{"Package id 0", 61}, {"Core 0", 58}, {"Core 1", 66}}, 61, 66},
        {"coretemp", {{"Package id 0", 61}, {"Package id 1", 70}, {"Core 0", 58}}, 70, 70},
        {"coretemp", {{"Core 0", 50}, {"Core 1", 53}}, NAN, 53},
        {"k10temp", {{"Tctl", 75}, {"Tdie", 48}, {"Tccd1", 52}, {"Tccd2", 47}}, 48, 52},
        {"k10temp", {{"Tctl", 55}}, 55, 55},
        {"zenpower", {{"Tdie", 50}, {"Tctl", 50}, {"Tccd1", 49}}, 50, 50},
        {"cpu_thermal", {{"", 44}}, 44, 44},
        {"acpitz", {{"", 44}}, NAN, NAN},
    };
    for (const CpuTempCase &c : cases) {
        // A new folder for each case, so that sensors of a longer case before it cannot be left
        // over. The files written below have to land in the tree that r.sys names.
        ScratchDir d;
        ASSERT_TRUE(d.ok());
        ScratchDir::put("sys/class/hwmon/hwmon1/name", std::string(c.chip) + "\n");
        int n = 1;
        for (const auto &[label, celsius] : c.sensors) {
            const std::string base = "sys/class/hwmon/hwmon1/temp" + std::to_string(n++);
            // The file holds whole millidegrees; the cases use whole degrees, so the cast loses
            // nothing.
            ScratchDir::put(base + "_input", std::to_string(static_cast<int>(celsius * 1000)) + "\n");
            if (*label)
                ScratchDir::put(base + "_label", std::string(label) + "\n");
        }
        SourceRoots r = roots;
        r.sys = d.path() + "/sys";
        Sample s = Sampler(r, source_needs({"cpu.temp", "cpu.temp.max"})).sample();
        // Presence is checked by count first, because a NAN expectation can never be met by a
        // comparison.
        EXPECT_EQ(s.values.count("cpu.temp"), std::isnan(c.temp) ? 0u : 1u) << c.chip;
        EXPECT_EQ(s.values.count("cpu.temp.max"), std::isnan(c.hottest) ? 0u : 1u) << c.chip;
        if (!std::isnan(c.temp)) {
            EXPECT_EQ(value(s, "cpu.temp"), c.temp) << c.chip;
        }
        if (!std::isnan(c.hottest)) {
            EXPECT_EQ(value(s, "cpu.temp.max"), c.hottest) << c.chip;
        }
    }
}

TEST_F(MachineSources, ClockOfEachCoreAverageAndMost)
{
    const std::string cpu = "sys/devices/system/cpu/";
    // The files give kHz and the sources MHz, so 800000 reads as 800 and 1200500 as 1200.5.
    ScratchDir::put(cpu + "cpu0/cpufreq/scaling_cur_freq", "800000\n");
    ScratchDir::put(cpu + "cpu1/cpufreq/scaling_cur_freq", "3600000\n");
    ScratchDir::put(cpu + "cpu2/cpufreq/scaling_cur_freq", "1200500\n");
    ScratchDir::put(cpu + "cpu3/online", "1\n");  // no cpufreq of its own: its policy says
    ScratchDir::put(cpu + "cpufreq/policy2/scaling_cur_freq", "2400000\n");
    // The policy covers cores 2 and 3, but only core 3 takes its 2400 MHz, having no reading of
    // its own.
    ScratchDir::put(cpu + "cpufreq/policy2/affected_cpus", "2 3\n");
    // The folders cpuidle and cpufreq begin like a core's but have no number after cpu. Counting
    // one as a core would change the divisor of 4 in the average.
    ScratchDir::put(cpu + "cpuidle/current_driver", "none\n");
    Sample s = sampler({"cpu.freq.avg"}).sample();
    EXPECT_EQ(value(s, "cpu.freq.0"), 800);
    EXPECT_EQ(value(s, "cpu.freq.1"), 3600);
    EXPECT_DOUBLE_EQ(value(s, "cpu.freq.2"), 1200.5) << "a core's own reading before its policy's";
    EXPECT_EQ(value(s, "cpu.freq.3"), 2400);
    EXPECT_DOUBLE_EQ(value(s, "cpu.freq.avg"), (800 + 3600 + 1200.5 + 2400) / 4);
    EXPECT_EQ(value(s, "cpu.freq.max"), 3600);
    EXPECT_EQ(s.values.count("cpu.count"), 0u) << "/proc/stat is not read for clocks";
}

TEST_F(MachineSources, PowerFromEnergyCountersThatWrap)
{
    const std::string pc = "sys/class/powercap/";
    ScratchDir::put(pc + "intel-rapl/enabled", "1\n");  // the control type: no counter
    ScratchDir::put(pc + "intel-rapl:0/name", "package-0\n");
    ScratchDir::put(pc + "intel-rapl:0/energy_uj", "1800000\n");
    ScratchDir::put(pc + "intel-rapl:0/max_energy_range_uj", "2000000\n");
    // Both packages have a zone called core, so the second becomes core_1 in the same way as a
    // repeated chip name.
    ScratchDir::put(pc + "intel-rapl:0:0/name", "core\n");
    ScratchDir::put(pc + "intel-rapl:0:0/energy_uj", "100\n");
    ScratchDir::put(pc + "intel-rapl:0:1/name", "dram\n");
    ScratchDir::put(pc + "intel-rapl:0:1/energy_uj", "900000\n");  // no range given
    ScratchDir::put(pc + "intel-rapl:1/name", "package-1\n");
    ScratchDir::put(pc + "intel-rapl:1/energy_uj", "0\n");
    ScratchDir::put(pc + "intel-rapl:1:0/name", "core\n");
    ScratchDir::put(pc + "intel-rapl:1:0/energy_uj", "0\n");
    ScratchDir::put(pc + "intel-rapl-mmio:0/name", "package-0\n");  // package 0 again
    ScratchDir::put(pc + "intel-rapl-mmio:0/energy_uj", "0\n");

    // The same Sampler has to take every reading, since watts come from the energy gained since
    // its previous sample.
    Sampler power = sampler({"cpu.power"});
    Sample first = power.sample();
    EXPECT_EQ(first.values.count("cpu.power"), 0u) << "watts need two readings";
    EXPECT_TRUE(first.notes.empty());

    now += 2;
    // The gain is 400000 microjoules, 0.4 J in 2 s, which is 0.2 W.
    ScratchDir::put(pc + "intel-rapl:0/energy_uj", "200000\n");  // wrapped: 200000 + 2000000 - 1800000
    ScratchDir::put(pc + "intel-rapl:0:0/energy_uj", "3000100\n");
    // Without a range the energy lost at the wrap cannot be known, so there is no value for this
    // interval, but the reading still becomes the base of the next one.
    ScratchDir::put(pc + "intel-rapl:0:1/energy_uj", "100\n");  // went back without a range
    ScratchDir::put(pc + "intel-rapl:1/energy_uj", "10000000\n");
    ScratchDir::put(pc + "intel-rapl:1:0/energy_uj", "1000000\n");
    Sample s = power.sample();
    EXPECT_DOUBLE_EQ(value(s, "power.package_0"), 0.2);
    EXPECT_DOUBLE_EQ(value(s, "power.package_1"), 5);
    EXPECT_DOUBLE_EQ(value(s, "power.core"), 1.5);
    EXPECT_DOUBLE_EQ(value(s, "power.core_1"), 0.5);
    EXPECT_EQ(s.values.count("power.dram"), 0u);
    EXPECT_EQ(s.values.count("power.package_0_1"), 0u) << "the memory-mapped copy is left out";
    // Only the packages are summed, 0.2 + 5. The core zones are part of their packages, and adding
    // their 1.5 and 0.5 would count that energy twice.
    EXPECT_DOUBLE_EQ(value(s, "cpu.power"), 5.2);

    now += 1;
    // From 100 to 2000100 is 2 J in one second, so 2 W.
    ScratchDir::put(pc + "intel-rapl:0:1/energy_uj", "2000100\n");
    EXPECT_DOUBLE_EQ(value(power.sample(), "power.dram"), 2) << "the next reading after one that went back";
}

TEST_F(MachineSources, DiskActivityOfWholeDisks)
{
    // The folder of block devices lists whole disks only, and sda1 is not in it. That is how a
    // partition's line in diskstats can be told from a disk's.
    for (const char *b : {"sda", "nvme0n1", "loop0", "zram0", "dm-0"})
        ScratchDir::put(std::string("sys/block/") + b + "/size", "1000\n");
    auto stats = [](int sda, int part, int nvme, int loop) {
        // After the device's name the third number is sectors read and the seventh is sectors
        // written. The fixed numbers around them differ, so a reader that is off by a column gives
        // a wrong or zero rate.
        auto line = [](const char *dev, int r, int w) {
            return "   8       0 " + std::string(dev) + " 10 0 " + std::to_string(r) + " 5 20 0 " + std::to_string(w) +
                   " 7 0 12 14 0 0 0 0 0 0\n";
        };
        return line("sda", sda, 2 * sda) + line("sda1", part, part) + line("nvme0n1", nvme, 0) +
               line("loop0", loop, loop) + line("dm-0", sda, sda);
    };
    ScratchDir::put("proc/diskstats", stats(1000, 1000, 0, 0));
    Sampler io = sampler({"io.read"});
    EXPECT_EQ(io.sample().values.count("io.read"), 0u);
    now += 2;
    ScratchDir::put("proc/diskstats", stats(3000, 3000, 40, 5000));
    Sample s = io.sample();
    // Sectors count 512 bytes whatever the disk: 2000 of them in 2 s are 512000 bytes a second.
    EXPECT_DOUBLE_EQ(value(s, "io.sda.read"), 2000 * 512 / 2);
    EXPECT_DOUBLE_EQ(value(s, "io.sda.write"), 4000 * 512 / 2);
    EXPECT_DOUBLE_EQ(value(s, "io.nvme0n1.read"), 40 * 512 / 2);
    EXPECT_DOUBLE_EQ(value(s, "io.dm_0.read"), 2000 * 512 / 2);
    // dm-0 keeps its own reading but stays out of the sum, because its 2000 sectors also pass
    // through a disk below it. loop0 grew by 5000 and must show up neither here nor alone.
    EXPECT_DOUBLE_EQ(value(s, "io.read"), (2000 + 40) * 512 / 2) << "a mapped device is not counted twice";
    EXPECT_DOUBLE_EQ(value(s, "io.write"), 4000 * 512 / 2);
    for (const char *absent : {"io.sda1.read", "io.loop0.read", "io.zram0.read"})
        EXPECT_EQ(s.values.count(absent), 0u) << absent;
}

TEST_F(MachineSources, BatteriesInEitherWayOfGivingPowerAndAc)
{
    const std::string ps = "sys/class/power_supply/";
    ScratchDir::put(ps + "AC/type", "Mains\n");
    ScratchDir::put(ps + "AC/online", "1\n");
    ScratchDir::put(ps + "ps0/type", "Battery\n");  // a game pad's: not the first battery
    ScratchDir::put(ps + "ps0/scope", "Device\n");
    ScratchDir::put(ps + "ps0/capacity", "10\n");
    ScratchDir::put(ps + "BAT0/type", "Battery\n");
    ScratchDir::put(ps + "BAT0/capacity", "87\n");
    ScratchDir::put(ps + "BAT0/status", "Not charging\n");
    // Microwatts, so 12.5 W directly. BAT1 has no power_now and needs the product of current and
    // voltage: 1.5 A times 12 V is 18 W, with the minus sign of discharging dropped.
    ScratchDir::put(ps + "BAT0/power_now", "12500000\n");
    ScratchDir::put(ps + "BAT1/type", "Battery\n");
    ScratchDir::put(ps + "BAT1/status", "Discharging\n");
    // 25000000 of 50000000 gives the 50 % that a capacity file would have said.
    ScratchDir::put(ps + "BAT1/energy_now", "25000000\n");  // no capacity: energy over full
    ScratchDir::put(ps + "BAT1/energy_full", "50000000\n");
    ScratchDir::put(ps + "BAT1/current_now", "-1500000\n");
    ScratchDir::put(ps + "BAT1/voltage_now", "12000000\n");
    Sample s = sampler({"battery.percent", "ac.online"}).sample();
    EXPECT_EQ(value(s, "battery.percent"), 87);
    EXPECT_EQ(text(s, "battery.state"), "not charging");
    EXPECT_DOUBLE_EQ(value(s, "battery.power"), 12.5);
    EXPECT_EQ(value(s, "battery.bat1.percent"), 50);
    EXPECT_EQ(text(s, "battery.bat1.state"), "discharging");
    EXPECT_DOUBLE_EQ(value(s, "battery.bat1.power"), 18);
    EXPECT_EQ(value(s, "battery.ps0.percent"), 10);
    EXPECT_EQ(value(s, "ac.online"), 1);
    EXPECT_EQ(format_text("{battery.state} {battery.percent:.0f}%", s), "not charging 87%");

    ScratchDir::put(ps + "AC/online", "0\n");
    // A status outside the known ones must come out as "unknown", not be passed on as the file has
    // it.
    ScratchDir::put(ps + "BAT0/status", "Weird\n");
    Sample off = sampler({"ac.online", "battery.state"}).sample();
    EXPECT_EQ(value(off, "ac.online"), 0);
    EXPECT_EQ(text(off, "battery.state"), "unknown");
}

TEST_F(MachineSources, BusiestProcessesByCpuAndMemory)
{
    const long tick = sysconf(_SC_CLK_TCK), page = sysconf(_SC_PAGESIZE);
    // The machine's memory is exactly 100 pages, so a process's rss in pages is also its
    // percentage.
    ScratchDir::put("proc/meminfo", "MemTotal: " + std::to_string(page * 100 / 1024) + " kB\n");
    // utime, stime, start time and rss in pages.
    auto stat = [](int pid, const std::string &comm, long ticks, int start, int rss) {
        // Laid out as /proc/PID/stat: the ticks go into utime, the 14th field, with stime 0; the
        // start time is the 22nd and rss the 24th. Both the name's contents and the field
        // positions matter to the reader under test.
        ScratchDir::put("proc/" + std::to_string(pid) + "/stat",
                        std::to_string(pid) + " (" + comm + ") S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(ticks) +
                            " 0 0 0 20 0 1 0 " + std::to_string(start) + " 1000 " + std::to_string(rss) + " 0 0\n");
    };
    stat(1, "init", 0, 1, 10);
    // The name itself holds a closing parenthesis and a space, so the fields must be counted from
    // the last parenthesis in the line and not the first.
    stat(20, "a) (b c", 0, 5, 50);
    stat(300, "idle", 0, 9, 0);
    // A folder of /proc that is not a number must be passed over without a note.
    ScratchDir::put("proc/self/stat", "not a pid\n");
    Sampler procs = sampler({"proc.cpu.1.name"});
    Sample first = procs.sample();
    EXPECT_EQ(first.values.count("proc.cpu.1.percent"), 0u) << "CPU shares need two readings";
    EXPECT_EQ(text(first, "proc.mem.1.name"), "a) (b c");
    EXPECT_DOUBLE_EQ(value(first, "proc.mem.1.percent"), 50);
    EXPECT_EQ(text(first, "proc.mem.2.name"), "init");
    EXPECT_EQ(text(first, "proc.mem.3.name"), "idle");
    EXPECT_EQ(text(first, "proc.mem.4.name"), "(absent)");

    now += 0.25;  // the second reading comes at once
    stat(1, "init", tick / 4, 1, 10);      // a quarter second's ticks in a quarter second: 100%
    stat(20, "a) (b c", tick / 8, 5, 50);  // 50%
    stat(300, "reborn", tick, 77, 0);      // another process under an old number: no share yet
    Sample second = procs.sample();
    EXPECT_EQ(text(second, "proc.cpu.1.name"), "init");
    // One clock tick in a quarter second is worth 400 / tick percent, 4 at the usual 100 ticks a
    // second. The tolerance is that one tick, as tick / 4 may have been rounded down.
    EXPECT_NEAR(value(second, "proc.cpu.1.percent"), 100, 100.0 * 4 / static_cast<double>(tick));
    EXPECT_EQ(text(second, "proc.cpu.2.name"), "a) (b c");
    // The number 300 is the same but the start time went from 9 to 77, so its ticks must not be
    // measured against those of the process before it.
    EXPECT_EQ(text(second, "proc.cpu.3.name"), "(absent)");

    now += 0.25;  // within the second: the last table again, the files not read
    // Written to show that it is not read yet: the third sample must repeat the second's share.
    // The fourth then measures from the second reading, about 99.75 s of CPU time in 1.25 s, or
    // some 7980 %.
    stat(1, "init", 100 * tick, 1, 10);
    Sample third = procs.sample();
    EXPECT_EQ(value(third, "proc.cpu.1.percent"), value(second, "proc.cpu.1.percent"));
    now += 1;
    Sample fourth = procs.sample();
    EXPECT_EQ(text(fourth, "proc.cpu.1.name"), "init");
    EXPECT_GT(value(fourth, "proc.cpu.1.percent"), 1000) << "a many-threaded process passes one core";
    EXPECT_EQ(text(fourth, "proc.cpu.3.name"), "reborn");
    EXPECT_TRUE(fourth.notes.empty());

    // More processes than are read: the first the folder lists, and a note.
    for (int pid = 1000; pid < 5200; pid++)
        mkdir(("proc/" + std::to_string(pid)).c_str(), 0755);
    // The loop made 4200 folders, 1000 to 5199, and with 1, 20 and 300 there are 4203. They hold
    // no stat file, yet they count toward the bound, and their lack of one brings no further note.
    Sample many = sampler({"proc.mem.1.name"}).sample();
    EXPECT_EQ(many.notes, (std::vector<std::string>{"processes: only the first 4096 of 4203 processes are read"}));
}

TEST_F(MachineSources, WindowsOverAStepClock)
{
    // A plain custom.x is a need but not a window, so it is missing from needs.windows.
    SourceNeeds needs = source_needs({"custom.x@avg3", "custom.x@max3", "custom.x@min10", "custom.y@max5", "custom.x"});
    EXPECT_EQ(needs.windows, (std::vector<std::string>{"custom.x@avg3", "custom.x@max3", "custom.x@min10", "custom.y@max5"}));
    Sampler windows(roots, needs);
    double x = 0;
    bool y = false;
    // Runs at each sample and reads x and y by reference, so the loop below changes the source by
    // assigning them. While y is false the key is not set at all, which is different from a zero.
    windows.add_values([&](Sample *s) {
        s->values["custom.x"] = x;
        if (y)
            s->values["custom.y"] = 7;
    });
    Sample s;
    for (double v : {5.0, 1.0, 2.0, 3.0, 4.0}) {  // one a second
        x = v;
        s = windows.sample();
        now += 1;
    }
    // Takes back the loop's last step, so that now is again the time of the last sample, 104.
    now -= 1;
    // The samples lie at 100 to 104. The one at 101 is exactly 3 s old and no longer counts, so a
    // window leaves out its far edge.
    EXPECT_DOUBLE_EQ(value(s, "custom.x@avg3"), 3) << "2, 3, 4: the last three seconds' samples";
    EXPECT_EQ(value(s, "custom.x@max3"), 4);
    EXPECT_EQ(value(s, "custom.x@min10"), 1);
    EXPECT_EQ(s.values.count("custom.y@max5"), 0u) << "absent until its source has been seen";
    EXPECT_EQ(s.values.count("cpu.total@avg3"), 0u);

    y = true;
    now += 1;
    EXPECT_EQ(value(windows.sample(), "custom.y@max5"), 7);
    y = false;
    // The 7 was seen at 105. At 109 it is 4 s old and still within the window; one second later it
    // is exactly 5 s old and gone.
    now += 4;
    EXPECT_EQ(value(windows.sample(), "custom.y@max5"), 7) << "seen within the window";
    now += 1;
    EXPECT_EQ(windows.sample().values.count("custom.y@max5"), 0u) << "no sample within it any more";

    // Two pages a second for more than the hour: two to a bucket of the hour's, still the average.
    Sampler hour(roots, source_needs({"custom.t@avg3600", "custom.t@max60"}));
    // The value is the time itself, so it rises evenly and its average over an hour is its value
    // half an hour ago, now - 1800.
    hour.add_values([&](Sample *t) { t->values["custom.t"] = now; });
    Sample h;
    // 7400 steps of half a second make 3700 s, so the oldest 100 s must have been dropped. With
    // them the average would be about now - 1850, outside the tolerance of 1.5.
    for (int i = 0; i < 7400; i++) {
        now += 0.5;
        h = hour.sample();
    }
    EXPECT_NEAR(value(h, "custom.t@avg3600"), now - 1800, 1.5);
    EXPECT_DOUBLE_EQ(value(h, "custom.t@max60"), now);
}

TEST_F(MachineSources, TheListingGivesUnitsTextsAndNotes)
{
    // Filled by hand, with no Sampler and no files, so only the formatting of the list is under
    // test.
    Sample s;
    s.values = {{"fan.it8688.cpu_fan", 1250}, {"fan.it8688.pwm1", 50}, {"cpu.freq.0", 3600}, {"cpu.temp", 55},
                {"cpu.power", 12.5}, {"power.dram", 2}, {"io.sda.read", 1024}, {"battery.percent", 80},
                {"battery.bat0.power", 9}, {"proc.cpu.1.percent", 12}, {"ac.online", 1}, {"cpu.0", 20}};
    // The escape character must reach the listing as the four characters \x1b: a process chooses
    // its own name and could otherwise send commands to the terminal.
    s.texts = {{"battery.state", "charging"}, {"proc.cpu.1.name", "evil\x1b[2J"}};
    s.notes = {"power: the energy counters are readable by root only"};
    const std::string listing = sources_text(s, {});
    // Each expected line runs to its newline, so a missing or additional unit fails as well;
    // ac.online has none, and cpu.0 is a percentage although cpu.freq.0 is in MHz.
    for (const char *line :
         {"fan.it8688.cpu_fan                   1250 rpm\n", "fan.it8688.pwm1                      50 %\n",
          "cpu.freq.0                           3600 MHz\n", "cpu.temp                             55 °C\n",
          "cpu.power                            12.5 W\n", "power.dram                           2 W\n",
          "io.sda.read                          1024 bytes/s\n", "battery.percent                      80 %\n",
          "battery.bat0.power                   9 W\n", "proc.cpu.1.percent                   12 %\n",
          "ac.online                            1\n", "cpu.0                                20 %\n",
          "battery.state                        charging\n", "proc.cpu.1.name                      evil\\x1b[2J\n",
          "note: power: the energy counters are readable by root only\n"})
        EXPECT_NE(listing.find(line), std::string::npos) << line << "\nin\n" << listing;
}

TEST_F(MachineSources, AbsentOnAMachineWithoutThem)
{
    // Made without needs, so no source is left out for not being named, and two samples 1.5 s
    // apart give the rates their second reading. What is still absent is absent because the tree
    // has no files.
    Sampler all(roots);
    all.sample();
    now += 1.5;
    Sample s = all.sample();
    for (const auto &[k, v] : s.values)
        EXPECT_EQ(k, "page.count");
    EXPECT_TRUE(s.texts.empty());
    EXPECT_TRUE(s.notes.empty());
    // An absent source prints as a single dash, for numbers and texts alike, and also where a
    // format such as :rate is asked for.
    EXPECT_EQ(format_text("{fan.x.fan1} {cpu.freq.avg} {io.read:rate} {battery.state} {proc.cpu.1.name}", s),
              "- - - - -");
}

// A file of a tree that is far larger than any /proc or /sys file is refused, not read whole:
// its sources are absent.
TEST_F(MachineSources, AFilePastTheBoundIsRefused)
{
    // The beginning is a valid reading and the rest is 5 MiB of spaces, so only the size can be
    // the reason for refusing it. The short file written at the end has the same first line and
    // gives 0.5.
    ScratchDir::put("proc/loadavg", "0.50 0.40 0.30 1/100 7\n" + std::string(5 << 20, ' '));
    ScratchDir::put("sys/class/hwmon/hwmon0/name", "it8688\n");
    ScratchDir::put("sys/class/hwmon/hwmon0/fan1_input", "1250\n" + std::string(5 << 20, ' '));
    Sample s = sampler({"load.1", "fan.it8688.fan1"}).sample();
    EXPECT_EQ(s.values.count("load.1"), 0u);
    EXPECT_EQ(s.values.count("fan.it8688.fan1"), 0u);
    ScratchDir::put("proc/loadavg", "0.50 0.40 0.30 1/100 7\n");
    EXPECT_EQ(value(sampler({"load.1"}).sample(), "load.1"), 0.5);
}

}  // namespace
