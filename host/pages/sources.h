// Data sources of lcdctl's pages: what this machine reports about itself in /proc and /sys,
// sampled once per page. Rates (CPU use, network bytes per second) come from two consecutive
// samples. A source the machine lacks is simply absent from a sample; the page shows a dash.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One reading of every source. Numbers are in plain units: percent, bytes, bytes per second,
// degrees Celsius, seconds.
struct Sample {
    std::map<std::string, double> values;  // "cpu.total" -> 12.5, ...
    std::map<std::string, std::string> texts;  // sources that are words: "gpu.0.name", "battery.state"
    time_t now = 0;                        // the wall clock, for the clock and date sources
    std::vector<std::string> notes;        // why a kind of source is absent, for `lcdctl sources`
};

// A mount point's sizes in bytes, as statvfs gives them.
struct FsUsage {
    double total = 0, free = 0, available = 0;
};

struct SourceRoots {
    std::string proc = "/proc";  // for tests: a fixed fake tree
    std::string sys = "/sys";
    // statvfs of a mount point; tests put in their own. Returns false when it cannot be read.
    std::function<bool(const std::string &mount, FsUsage *u)> statfs;
    std::function<time_t()> clock;       // the wall clock; tests fix it
    std::function<double()> monotonic;   // seconds for rates; tests step it
    // The NVIDIA management library, loaded at run time when a theme names a GPU; tests name a
    // fake one.
    std::string nvml_library = "libnvidia-ml.so.1";
};

// Which groups of sources a sample reads: all of them for `lcdctl sources`, and for a page only
// those its theme names (see PageRenderer::needs), since each is files read for every page.
struct SourceNeeds {
    bool cpu = true;          // cpu.*: /proc/stat
    bool net = true;          // net.*: /proc/net/dev
    bool memory = true;       // mem.*, swap.*: /proc/meminfo
    bool load = true;         // load.*: /proc/loadavg
    bool uptime = true;       // uptime: /proc/uptime
    bool temperature = true;  // temp.*, cpu.temp*: every thermal zone and hwmon sensor
    bool gpu = true;          // gpu.*: drm cards, their hwmon, the NVIDIA library
    bool fans = true;         // fan.*: hwmon fans and pwm
    bool cpufreq = true;      // cpu.freq.*: cpufreq
    bool power = true;        // cpu.power, power.*: powercap energy counters
    bool diskio = true;       // io.*: /proc/diskstats
    bool battery = true;      // battery.*, ac.*: power_supply
    bool processes = true;    // proc.*: /proc/PID/stat of every process
    // Sources over a window ("cpu.total@avg60"): the sampler keeps their history.
    std::vector<std::string> windows;
};

// The groups that these source names need (disk sources are read by mount point instead).
SourceNeeds source_needs(const std::vector<std::string> &sources);

class GpuSources;

// Keeps the previous counters, so that consecutive calls give rates. Not thread-safe: one
// sampler per page loop.
class Sampler {
public:
    explicit Sampler(SourceRoots roots = SourceRoots(), SourceNeeds needs = SourceNeeds());
    // Mount points to read (disk./PATH.* sources); the real mounts are listed by sources_text.
    void watch_mount(const std::string &mount);
    // Reads everything once. Rates appear from the second call on.
    Sample sample();
    // Values from elsewhere (custom values) put into every sample before its windows are taken.
    void add_values(std::function<void(Sample *)> f) { extra_.push_back(std::move(f)); }

private:
    struct Counters {
        std::map<std::string, std::pair<uint64_t, uint64_t>> cpu;  // "cpu", "cpu0": busy, total jiffies
        std::map<std::string, std::pair<uint64_t, uint64_t>> net;  // interface: rx, tx bytes
        double at = 0;                                             // monotonic seconds
        bool valid = false;
    };
    SourceRoots roots_;
    SourceNeeds needs_;
    std::vector<std::string> mounts_;
    Counters prev_;
    uint64_t pages_ = 0;
    std::vector<std::function<void(Sample *)>> extra_;
    std::shared_ptr<GpuSources> gpus_;  // made on the first sample that needs it
    struct Machine;                     // power, disk and process counters, the windows' history
    std::shared_ptr<Machine> machine_;
};

// Natural order of names: runs of digits compare as numbers (cpu.2 before cpu.10, gpu.2 before
// gpu.10).
bool natural_less(const std::string &a, const std::string &b);

// Every source of one sample with its value, one per line ("cpu.total  12.5 %"), followed by
// the mount points of the machine that disk sources can name. For `lcdctl sources`.
std::string sources_text(const Sample &s, const std::vector<std::string> &mounts);

// The real file systems mounted on this machine (proc/mounts, devices under /dev), in order.
std::vector<std::string> machine_mounts(const std::string &proc_root);

// A text widget's format filled in from a sample: "{cpu.total:.0f}%" -> "12%". A placeholder
// whose source is missing becomes "-". Styles: a printf conversion for numbers (".1f", "3.0f",
// "d"), "bytes" (1.2 GiB), "rate" (3.4 MiB/s), and for clock and date a strftime format.
std::string format_text(const std::string &format, const Sample &s);

// Whether style is one that format_text understands for source (empty is always fine).
bool format_style_valid(const std::string &source, const std::string &style);
