// Graphics cards read from fake /sys trees (two AMD cards, i915 and xe, nouveau) and NVIDIA
// cards through a stand-in for its management library: by card number and by maker, rates from
// two samples, bounds, and what a missing or failing library leaves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <unistd.h>

#include "scratch_dir.h"
#include "pages/gpu_sources.h"

namespace {

// Gives NAN for an absent key. NAN compares unequal to every number, itself included, so an
// equality check on an absent value fails; absence has to be checked with values.count instead.
double value(const Sample &s, const std::string &k)
{
    auto it = s.values.find(k);
    return it == s.values.end() ? NAN : it->second;
}

// The marker stands out from an empty text, so a failed comparison shows whether the key was
// absent or blank.
std::string text(const Sample &s, const std::string &k)
{
    auto it = s.texts.find(k);
    return it == s.texts.end() ? "(absent)" : it->second;
}

// Every note ends in a newline, so one comparison checks the number, order and wording of the
// notes, and an empty result means there are none.
std::string notes(const Sample &s)
{
    std::string out;
    for (const std::string &n : s.notes)
        out += n + "\n";
    return out;
}

// Builds a fake tree in a scratch folder and points the roots at it. Files and links are made by
// relative path while the roots hold dir.path(), so the working directory has to be the scratch
// folder for both to mean the same tree.
class Gpus : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so nothing is written when
        // the scratch folder could not be made.
        ASSERT_TRUE(dir.ok());
        roots.sys = dir.path() + "/sys";
        roots.proc = dir.path() + "/proc";
        // Reads the member at each call, so a test moves time for a GpuSources that already exists
        // just by adding to now.
        roots.monotonic = [this] { return now; };
        roots.nvml_library = dir.path() + "/no-such-library.so";
        setenv("FAKE_NVML_TABLE", (dir.path() + "/nvml-table").c_str(), 1);
        setenv("FAKE_NVML_LOG", (dir.path() + "/nvml-log").c_str(), 1);
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so these paths would otherwise carry over
        // into the next test.
        unsetenv("FAKE_NVML_TABLE");
        unsetenv("FAKE_NVML_LOG");
    }

    // A drm card N of a PCI device: vendor, device id, bus id, its driver's link.
    void card(int n, const std::string &vendor, const std::string &bus, const std::string &driver)
    {
        std::string d = "sys/class/drm/card" + std::to_string(n) + "/device/";
        ScratchDir::put(d + "vendor", vendor + "\n");
        ScratchDir::put(d + "device", "0x73bf\n");
        // The slot name is the only place in this tree that holds the bus id, by which a device of
        // the library is matched to its drm card.
        ScratchDir::put(d + "uevent", "DRIVER=" + driver + "\nPCI_CLASS=30000\nPCI_SLOT_NAME=" + bus + "\n");
        // The link dangles: its target resolves to sys/bus/pci/drivers, where nothing is created,
        // so the driver's name has to come from the link's text or from uevent. symlink fails on
        // an existing path, so call card once for each number in a test.
        ASSERT_EQ(symlink(("../../../../bus/pci/drivers/" + driver).c_str(), (d + "driver").c_str()), 0);
    }
    static void put(const std::string &rel, const std::string &data) { ScratchDir::put("sys/class/drm/" + rel, data); }

    // Two AMD cards, i915 and xe, nouveau, and what is no card.
    void machine()
    {
        // The numbers used are 0, 1, 2, 4 and 6. The gaps show that gpu.N keeps the drm number
        // while the maker's numbers run on: card4 is gpu.intel.1 and card6 is gpu.nvidia.0.
        card(0, "0x1002", "0000:03:00.0", "amdgpu");
        put("card0/device/gpu_busy_percent", "37\n");
        put("card0/device/mem_info_vram_used", "2147483648\n");
        put("card0/device/mem_info_vram_total", "8589934592\n");
        put("card0/device/pp_dpm_sclk", "0: 500Mhz\n1: 2000Mhz *\n");  // the hwmon's freq wins
        const std::string h = "card0/device/hwmon/hwmon3/";
        // Raw hwmon units: 55000 millidegrees is 55 °C, 150000000 microwatts is 150 W, 2400000000
        // Hz is 2400 MHz, and pwm 102 of 255 is 40 %. The labels, not the file numbers, say which
        // temperature or clock is which.
        for (auto [f, v] : std::initializer_list<std::pair<const char *, const char *>>{
                 {"temp1_input", "55000"}, {"temp1_label", "edge"}, {"temp2_input", "71000"},
                 {"temp2_label", "junction"}, {"temp3_input", "60000"}, {"temp3_label", "mem"},
                 {"fan1_input", "1200"}, {"pwm1", "102"}, {"power1_average", "150000000"},
                 {"power1_input", "999000000"}, {"freq1_input", "2400000000"}, {"freq1_label", "sclk"},
                 {"freq2_input", "1000000000"}, {"freq2_label", "mclk"}})
            put(h + f, std::string(v) + "\n");
        // A connector and a render node sit beside the cards in the same folder and must not add
        // to gpu.count.
        put("card0-DP-1/status", "connected\n");
        put("renderD128/dev", "226:128\n");

        card(1, "0x1002", "0000:0a:00.0", "amdgpu");
        put("card1/device/product_name", "Radeon Test Board\n");
        put("card1/device/pp_dpm_sclk", "0: 500Mhz\n1: 1800Mhz *\n2: 2500Mhz\n");
        put("card1/device/pp_dpm_mclk", "0: 96Mhz *\n1: 1000Mhz\n");
        put("card1/device/hwmon/hwmon5/temp1_input", "48000\n");
        put("card1/device/hwmon/hwmon5/temp1_label", "edge\n");
        put("card1/device/hwmon/hwmon5/power1_input", "30000000\n");

        card(2, "0x8086", "0000:00:02.0", "i915");
        put("card2/gt_act_freq_mhz", "1100\n");
        put("card2/gt_cur_freq_mhz", "1300\n");
        put("card2/gt/gt0/rc6_residency_ms", "1000\n");

        card(4, "0x8086", "0000:05:00.0", "xe");
        put("card4/device/tile0/gt0/freq0/act_freq", "2000\n");
        put("card4/device/tile0/gt0/freq0/cur_freq", "2050\n");
        put("card4/device/tile0/gt0/gtidle/idle_residency_ms", "5000\n");
        put("card4/device/hwmon/hwmon7/energy1_input", "1000000\n");
        put("card4/device/hwmon/hwmon7/temp2_input", "52000\n");
        put("card4/device/hwmon/hwmon7/temp2_label", "pkg\n");

        card(6, "0x10de", "0000:07:00.0", "nouveau");
        put("card6/device/hwmon/hwmon1/temp1_input", "45000\n");
        put("card6/device/hwmon/hwmon1/fan1_input", "900\n");
        put("card6/device/hwmon/hwmon1/pwm1", "255\n");
        put("card6/device/hwmon/hwmon1/power1_input", "20000000\n");

        put("card7/device/uevent", "DRIVER=simple-framebuffer\n");  // no PCI vendor: not a card
    }

    ScratchDir dir;
    SourceRoots roots;
    double now = 100;
};

// One GpuSources takes all three samples, because busy from residency and power from energy are
// differences against the reading it kept from the sample before.
TEST_F(Gpus, EveryMakersCardByNumberAndByMaker)
{
    machine();
    GpuSources gpus(roots);
    Sample first;
    gpus.sample(&first);
    EXPECT_EQ(value(first, "gpu.count"), 5);
    // Card 6 has NVIDIA's vendor id but runs under nouveau, so the library that cannot be loaded
    // is not worth a note here.
    EXPECT_EQ(notes(first), "") << "no NVIDIA card wants the library";

    struct Case {
        const char *name;
        double want;
    } cases[] = {
        {"gpu.0.busy", 37},
        {"gpu.0.vram_used", 2147483648.0},
        {"gpu.0.vram_total", 8589934592.0},
        {"gpu.0.vram_percent", 25},
        {"gpu.0.temp", 55},
        {"gpu.0.temp_hotspot", 71},
        {"gpu.0.temp_mem", 60},
        {"gpu.0.fan", 1200},
        {"gpu.0.fan_percent", 40},
        {"gpu.0.power", 150},  // the average before the instant reading
        {"gpu.0.clock", 2400},
        {"gpu.0.mem_clock", 1000},
        {"gpu.amd.0.temp_hotspot", 71},
        {"gpu.1.clock", 1800},  // pp_dpm's marked line where the hwmon has no freq
        {"gpu.1.mem_clock", 96},
        {"gpu.1.power", 30},
        {"gpu.amd.1.temp", 48},
        {"gpu.2.clock", 1100},
        {"gpu.2.clock_requested", 1300},
        {"gpu.intel.0.clock", 1100},
        {"gpu.4.clock", 2000},
        {"gpu.intel.1.clock_requested", 2050},
        {"gpu.4.temp", 52},
        {"gpu.6.temp", 45},
        {"gpu.nvidia.0.fan", 900},
        {"gpu.nvidia.0.fan_percent", 100},
        {"gpu.nvidia.0.power", 20},
    };
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(value(first, c.name), c.want) << c.name;
    // These are absent for different reasons: card 1 has no file for busy or fan, cards 2 and 4
    // need a second reading, numbers 3 and 7 are no cards, and gpu.amd.2 is past the last AMD
    // card.
    for (const char *absent : {"gpu.1.busy", "gpu.1.fan", "gpu.2.busy", "gpu.4.busy", "gpu.4.power", "gpu.3.name",
                               "gpu.7.name", "gpu.amd.2.name", "gpu.intel.0.vram_used"})
        EXPECT_EQ(first.values.count(absent) + first.texts.count(absent), 0u) << absent;
    // Without a product_name the name is made of the maker and the two PCI ids, 0x1002 and 0x73bf;
    // card 1 shows that the file wins when it is there.
    EXPECT_EQ(text(first, "gpu.0.name"), "AMD 1002:73bf");
    EXPECT_EQ(text(first, "gpu.amd.1.name"), "Radeon Test Board");
    EXPECT_EQ(text(first, "gpu.0.driver"), "amdgpu");
    EXPECT_EQ(text(first, "gpu.intel.1.driver"), "xe");
    EXPECT_EQ(text(first, "gpu.6.driver"), "nouveau");

    // Busy from the RC6 (xe: idle) residency and power from energy, over the next two seconds.
    now += 2;
    // Idle time grew by 500 ms in 2000 ms, a quarter, so the card was 75 % busy. The xe card below
    // was idle for 2000 of 2000 ms, which is 0 %, and its energy grew by 60000000 microjoules, 60
    // J in 2 s or 30 W.
    put("card2/gt/gt0/rc6_residency_ms", "1500\n");
    put("card4/device/tile0/gt0/gtidle/idle_residency_ms", "7000\n");
    put("card4/device/hwmon/hwmon7/energy1_input", "61000000\n");
    put("card0/device/gpu_busy_percent", "90\n");
    Sample second;
    gpus.sample(&second);
    EXPECT_DOUBLE_EQ(value(second, "gpu.2.busy"), 75);
    EXPECT_DOUBLE_EQ(value(second, "gpu.intel.1.busy"), 0);
    EXPECT_DOUBLE_EQ(value(second, "gpu.4.power"), 30);
    EXPECT_DOUBLE_EQ(value(second, "gpu.0.busy"), 90);

    // A counter that went back (the driver reloaded) gives nothing until the next interval.
    now += 1;
    put("card2/gt/gt0/rc6_residency_ms", "10\n");
    Sample third;
    gpus.sample(&third);
    EXPECT_EQ(third.values.count("gpu.2.busy"), 0u);
}

TEST_F(Gpus, AMachineWithoutCardsHasNone)
{
    // The drm folder exists but holds no card, which gives a count of 0; the second half has no
    // such folder and so no count.
    ScratchDir::put("sys/class/drm/version", "drm 1.1.0 20060810\n");
    GpuSources gpus(roots);
    Sample s;
    gpus.sample(&s);
    EXPECT_EQ(value(s, "gpu.count"), 0);
    EXPECT_EQ(s.texts.size(), 0u);
    EXPECT_EQ(notes(s), "");

    roots.sys = dir.path() + "/elsewhere";
    GpuSources without_drm(roots);
    Sample none;
    without_drm.sample(&none);
    EXPECT_EQ(none.values.size() + none.texts.size() + none.notes.size(), 0u) << "no drm: not even a count";
}

TEST_F(Gpus, AtMostSixteenCardsAndShortNames)
{
    // Only ten different bus ids come out of twenty cards, 0 and 10 sharing one, so the count of
    // 16 also shows that cards are told apart by number and not by bus id.
    for (int n = 0; n < 20; n++)
        card(n, "0x1002", "0000:1" + std::to_string(n % 10) + ":00.0", "amdgpu");
    put("card3/device/product_name", std::string(100, 'x') + "\x01\n");
    GpuSources gpus(roots);
    Sample s;
    gpus.sample(&s);
    EXPECT_EQ(value(s, "gpu.count"), 16);
    EXPECT_EQ(s.texts.count("gpu.15.name"), 1u);
    // The sixteen kept are the lowest by number. In the order of their names card16 would come
    // before card2 and be among them.
    EXPECT_EQ(s.texts.count("gpu.16.name"), 0u);
    EXPECT_EQ(text(s, "gpu.3.name"), std::string(64, 'x'));
}

// NVIDIA: card1 under the proprietary driver at 0000:01:00.0, and a second device that the
// library sees with no drm card.
class GpusNvidia : public Gpus {
protected:
    // The base goes first, since card writes into the scratch folder that it checks.
    void SetUp() override
    {
        Gpus::SetUp();
        card(0, "0x8086", "0000:00:02.0", "i915");
        card(1, "0x10de", "0000:01:00.0", "nvidia");
    }
    void table(const std::string &t) { ScratchDir::put("nvml-table", t); }
    const std::string two = "device 00000000:01:00.0 64 1073741824 4294967296 61 45 1800 7000 150500 0 Test GeForce 1\n"
                            "device 00000000:02:00.0 5 0 2147483648 40 0 300 400 20000 0 Test GeForce 2\n";
};

TEST_F(GpusNvidia, CardsThroughTheLibraryByTheirDrmNumber)
{
    roots.nvml_library = FAKE_NVML_PATH;
    table(two);
    {
        // The inner scope ends the life of gpus before the log is read again, because the shutdown
        // is expected from its destruction.
        GpuSources gpus(roots);
        Sample s;
        gpus.sample(&s);
        EXPECT_EQ(notes(s), "");
        // Two drm cards and the device that only the library knows. That one takes the highest drm
        // number plus one, 1 + 1 = 2.
        EXPECT_EQ(value(s, "gpu.count"), 3);
        EXPECT_EQ(text(s, "gpu.1.name"), "Test GeForce 1");
        EXPECT_EQ(text(s, "gpu.1.driver"), "nvidia");
        EXPECT_EQ(value(s, "gpu.1.busy"), 64);
        EXPECT_EQ(value(s, "gpu.1.vram_percent"), 25);
        EXPECT_EQ(value(s, "gpu.nvidia.0.vram_total"), 4294967296.0);
        EXPECT_EQ(value(s, "gpu.1.temp"), 61);
        EXPECT_EQ(value(s, "gpu.1.fan_percent"), 45);
        EXPECT_EQ(value(s, "gpu.1.clock"), 1800);
        EXPECT_EQ(value(s, "gpu.1.mem_clock"), 7000);
        EXPECT_DOUBLE_EQ(value(s, "gpu.1.power"), 150.5);
        EXPECT_EQ(text(s, "gpu.2.name"), "Test GeForce 2") << "a device without a drm card: after the highest";
        EXPECT_EQ(text(s, "gpu.nvidia.1.name"), "Test GeForce 2");
        EXPECT_EQ(value(s, "gpu.nvidia.1.clock"), 300);
        EXPECT_EQ(text(s, "gpu.intel.0.driver"), "i915");
        gpus.sample(&s);
        EXPECT_EQ(ScratchDir::get("nvml-log"), "init\n") << "initialised once";
    }
    EXPECT_EQ(ScratchDir::get("nvml-log"), "init\nshutdown\n");
}

TEST_F(GpusNvidia, AFailingLibraryLeavesItsCardsAbsentWithANote)
{
    // This file exists but is no shared object, so loading fails for another reason than with the
    // missing path.
    ScratchDir::put("not-a-library.so", "this is text\n");
    struct Case {
        const char *what;
        std::string library, table, note;
    } cases[] = {
        {"missing", dir.path() + "/no-such-library.so", two,
         "NVIDIA: " + dir.path() + "/no-such-library.so could not be loaded: "},
        {"no library", dir.path() + "/not-a-library.so", two,
         "NVIDIA: " + dir.path() + "/not-a-library.so could not be loaded: "},
        {"lacking a function", FAKE_NVML_LACKING_PATH, two,
         std::string("NVIDIA: ") + FAKE_NVML_LACKING_PATH + " lacks nvmlDeviceGetClockInfo"},
        {"init fails", FAKE_NVML_PATH, "init 9\n" + two,
         std::string("NVIDIA: ") + FAKE_NVML_PATH + " could not start: Driver Not Loaded"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        roots.nvml_library = c.library;
        table(c.table);
        GpuSources gpus(roots);
        Sample s;
        gpus.sample(&s);
        // Fatal, because notes[0] is read next and would be out of range in an empty list.
        ASSERT_EQ(s.notes.size(), 1u) << notes(s);
        // Only the beginning is compared: where loading fails, the rest is the dynamic loader's
        // own wording.
        EXPECT_EQ(s.notes[0].compare(0, c.note.size(), c.note), 0) << s.notes[0];
        EXPECT_EQ(s.values.count("gpu.1.temp"), 0u);
        EXPECT_EQ(value(s, "gpu.count"), 2) << "the drm cards still count";
        EXPECT_EQ(text(s, "gpu.1.driver"), "nvidia");
        Sample again;
        gpus.sample(&again);
        EXPECT_EQ(again.notes, s.notes) << "the note is in every sample";
    }
}

TEST_F(GpusNvidia, ADeviceWhoseCallsFailIsAbsentAndNoted)
{
    roots.nvml_library = FAKE_NVML_PATH;
    // Code 15 makes the first device's measuring calls fail, while its handle, bus id and name
    // still answer. That is why the note can name the card and gpu.1.name stays, and the many
    // failed calls give one note.
    table("device 00000000:01:00.0 64 1 4 61 45 1800 7000 150500 15 Test GeForce 1\n"
          "device 00000000:02:00.0 5 0 2147483648 40 0 300 400 20000 0 Test GeForce 2\n");
    GpuSources gpus(roots);
    Sample s;
    gpus.sample(&s);
    EXPECT_EQ(notes(s), "NVIDIA: gpu.1 (Test GeForce 1) did not answer: GPU is lost\n");
    for (const char *f : {"busy", "vram_used", "temp", "fan_percent", "clock", "power"})
        EXPECT_EQ(s.values.count(std::string("gpu.1.") + f), 0u) << f;
    EXPECT_EQ(text(s, "gpu.1.name"), "Test GeForce 1");
    EXPECT_EQ(value(s, "gpu.2.temp"), 40) << "the other device answers";
}

TEST_F(Gpus, AMissingLibraryIsNotedOnlyWhereThereIsAnNvidiaCard)
{
    // There is no drm folder in this test, so the cards can be found only on the PCI bus. The
    // sound function has the wrong class and the display device is bound to nouveau, so neither
    // calls for the library.
    ScratchDir::put("sys/bus/pci/devices/0000:01:00.0/vendor", "0x10de\n");
    ScratchDir::put("sys/bus/pci/devices/0000:01:00.0/class", "0x040300\n");  // a card's sound
    ScratchDir::put("sys/bus/pci/devices/0000:03:00.0/vendor", "0x10de\n");
    ScratchDir::put("sys/bus/pci/devices/0000:03:00.0/class", "0x030000\n");
    ASSERT_EQ(symlink("../../../bus/pci/drivers/nouveau", "sys/bus/pci/devices/0000:03:00.0/driver"), 0);
    {
        GpuSources gpus(roots);
        Sample s;
        gpus.sample(&s);
        EXPECT_EQ(notes(s), "");
    }
    // A display device of NVIDIA with no driver link does call for the library, and a new
    // GpuSources then reports the failed load.
    ScratchDir::put("sys/bus/pci/devices/0000:02:00.0/vendor", "0x10de\n");
    ScratchDir::put("sys/bus/pci/devices/0000:02:00.0/class", "0x030000\n");
    GpuSources gpus(roots);
    Sample s;
    gpus.sample(&s);
    ASSERT_EQ(s.notes.size(), 1u);
    // The loader's message normally begins with the path itself; the note is expected to hold the
    // path once.
    EXPECT_EQ(s.notes[0], "NVIDIA: " + roots.nvml_library +
                              " could not be loaded: cannot open shared object file: No such file or directory");
}

}  // namespace
