// The machine's sensors and counters beyond /proc/stat and /proc/meminfo: hwmon temperatures,
// fans and pwm, CPU clocks, package temperature, RAPL power, disk activity, batteries and AC,
// the busiest processes, and the windows over any number (NAME@avgN). Internal to the sampler
// (pages/sources.h); each reader leaves out what the machine does not have.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "pages/sources.h"

namespace machine {

// A whole small /proc or /sys file of at most limit bytes (a page's sources are read for every
// page: a file that grows without end, such as a tree's link to /dev/zero, is refused with
// EFBIG). flags are more flags to open it with (O_NONBLOCK). On failure errno tells why (EACCES:
// root only).
constexpr size_t kMostSourceFile = 4 << 20;  // /proc/stat of a machine of a few thousand cores
bool read_text(const std::string &path, std::string *out, size_t limit = kMostSourceFile, int flags = 0);
// A folder's entries but . and .., in natural order (thermal_zone2 before thermal_zone10).
std::vector<std::string> list_dir(const std::string &path);
std::string trim(const std::string &s);
// Lower case, blanks and punctuation as '_': "Package id 0" -> "package_id_0".
std::string key_of(const std::string &label);

// Thermal zones and hwmon temperatures (temp.*, temp.max, cpu.temp, cpu.temp.max) when temps,
// hwmon fans and pwm (fan.*) when fans: one pass over the hwmon chips for both.
void add_sensors(const SourceRoots &r, bool temps, bool fans, Sample *s);

// cpu.freq.N, .avg, .max in MHz.
void add_cpufreq(const SourceRoots &r, Sample *s);

// battery.*, ac.online.
void add_power_supply(const SourceRoots &r, Sample *s);

// power.ZONE and cpu.power: watts between two readings of the energy counters.
class PowerMeter {
public:
    void sample(const SourceRoots &r, double now, Sample *s);

private:
    std::map<std::string, uint64_t> prev_;  // zone folder -> energy_uj
    double at_ = 0;
};

// io.DEV.read/.write, io.read/.write: bytes/s between two readings of /proc/diskstats.
class DiskMeter {
public:
    void sample(const SourceRoots &r, double now, Sample *s);

private:
    std::map<std::string, std::pair<uint64_t, uint64_t>> prev_;  // disk -> sectors read, written
    double at_ = 0;
    bool valid_ = false;
};

// proc.cpu.K.*, proc.mem.K.*: the process table read at most once a second (the second reading
// as soon as it is asked for, so that CPU shares come at once), the last result given between.
class ProcessTable {
public:
    static constexpr size_t kMaxProcesses = 4096;
    static constexpr int kTop = 10;
    void sample(const SourceRoots &r, double now, Sample *s);

private:
    struct Seen {
        uint64_t start = 0, ticks = 0;
    };
    std::map<long, Seen> prev_;  // pid -> its start time and CPU ticks, at most kMaxProcesses
    double at_ = 0;
    int readings_ = 0;
    std::map<std::string, double> values_;
    std::map<std::string, std::string> texts_;
    std::string note_;
};

// NAME@avgN, NAME@maxN, NAME@minN over the samples of the last N seconds. Each source's
// history is kept in at most kBuckets buckets of N/kBuckets seconds (N the longest window over
// that source), so that a fast page rate thins it rather than grows it.
class Windows {
public:
    static constexpr size_t kBuckets = 3600;
    explicit Windows(const std::vector<std::string> &windows);
    void apply(double now, Sample *s);

private:
    struct Window {
        std::string name, source;
        char kind = 'a';  // avg, max, min
        double seconds = 0;
    };
    struct Bucket {
        long index = 0;
        double last = 0;  // the time of its newest sample
        double sum = 0, max = 0, min = 0;
        uint64_t count = 0;
    };
    struct History {
        double width = 1, longest = 0;
        std::deque<Bucket> buckets;
    };
    std::vector<Window> windows_;
    std::map<std::string, History> history_;
};

}  // namespace machine
