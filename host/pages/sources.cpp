// Data sources from /proc and /sys. Every reader is forgiving: a file that is missing or does
// not parse leaves its sources out of the sample, and the page goes on.
#include "pages/sources.h"

#include "pages/gpu_sources.h"
#include "pages/machine_sources.h"
#include "base/outside_text.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

using machine::key_of;
using machine::list_dir;
using machine::read_text;
using machine::trim;

// The steady clock does not jump when the wall clock is set, so differences between two readings
// are usable as intervals. Its zero point is arbitrary, so a single reading means nothing as a
// time of day.
double monotonic_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void add_memory(const SourceRoots &r, Sample *s)
{
    std::string text;
    if (!read_text(r.proc + "/meminfo", &text))
        return;
    // Holds bytes, not kB: each figure is multiplied by 1024 as it is stored, so the sums below
    // need no further scaling.
    std::map<std::string, double> kb;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        char *end = nullptr;
        double v = strtod(line.c_str() + colon + 1, &end);
        // strtod leaves end at the start when no number follows the colon; such a line is skipped
        // rather than stored as 0.
        if (end != line.c_str() + colon + 1)
            kb[line.substr(0, colon)] = v * 1024;
    }
    // count comes before operator[], which would insert a 0 for a missing key. Used memory is
    // derived from MemAvailable, so reclaimable cache does not count as used: 16 GiB total with 12
    // GiB available gives 4 GiB used, 25 percent.
    if (kb.count("MemTotal") && kb.count("MemAvailable") && kb["MemTotal"] > 0) {
        double total = kb["MemTotal"], avail = kb["MemAvailable"];
        s->values["mem.total"] = total;
        s->values["mem.available"] = avail;
        s->values["mem.used"] = total - avail;
        s->values["mem.used_percent"] = (total - avail) * 100 / total;
    }
    if (kb.count("SwapTotal") && kb.count("SwapFree")) {
        double total = kb["SwapTotal"], used = total - kb["SwapFree"];
        s->values["swap.total"] = total;
        s->values["swap.used"] = used;
        // A machine without swap reports a total of 0. Total and used are still published as 0,
        // but the percentage is left out because it would be 0 / 0.
        if (total > 0)
            s->values["swap.used_percent"] = used * 100 / total;
    }
}

void add_numbers(const SourceRoots &r, const SourceNeeds &needs, Sample *s)
{
    std::string text;
    double l1, l5, l15;
    // The need is tested first, so an unwanted file is not opened. The three averages are
    // published together or not at all.
    if (needs.load && read_text(r.proc + "/loadavg", &text) &&
        sscanf(text.c_str(), "%lf %lf %lf", &l1, &l5, &l15) == 3) {
        s->values["load.1"] = l1;
        s->values["load.5"] = l5;
        s->values["load.15"] = l15;
    }
    double up;
    if (needs.uptime && read_text(r.proc + "/uptime", &text) && sscanf(text.c_str(), "%lf", &up) == 1)
        s->values["uptime"] = up;
}

// busy and total jiffies per "cpu" / "cpuN" line.
std::map<std::string, std::pair<uint64_t, uint64_t>> read_cpu(const SourceRoots &r)
{
    std::map<std::string, std::pair<uint64_t, uint64_t>> cpu;
    std::string text;
    if (!read_text(r.proc + "/stat", &text))
        return cpu;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The prefix matches both the sum line "cpu" and the per-core lines "cpu0", "cpu1" and so
        // on; the other lines of the file are skipped.
        if (line.compare(0, 3, "cpu") != 0)
            continue;
        std::istringstream words(line);
        std::string name;
        words >> name;
        // Zeroed so that a line with fewer than eight columns still adds up correctly. The guest
        // columns after the eighth are never read.
        uint64_t v[8] = {};
        int n = 0;
        while (n < 8 && words >> v[n])
            n++;
        // Idle time is the fourth column, so a shorter line cannot be split into busy and idle.
        if (n < 4)
            continue;
        uint64_t total = 0;
        for (uint64_t x : v)  // guest time is already counted in user time
            total += x;
        // Waiting for I/O counts as idle. For "cpu 100 0 50 800 50 0 0 0" the total is 1000, idle
        // is 850 and busy is 150.
        uint64_t idle = v[3] + v[4];
        cpu[name] = {total - idle, total};
    }
    return cpu;
}

// Received and transmitted bytes by interface, as running counters; sample turns them into rates.
// Heading lines hold no colon and drop out there.
std::map<std::string, std::pair<uint64_t, uint64_t>> read_net(const SourceRoots &r)
{
    std::map<std::string, std::pair<uint64_t, uint64_t>> net;
    std::string text;
    if (!read_text(r.proc + "/net/dev", &text))
        return net;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = trim(line.substr(0, colon));
        unsigned long long v[9];
        if (name.empty() || sscanf(line.c_str() + colon + 1, "%llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
                                   &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]) != 9)
            continue;
        // The first column after the colon is bytes received and the ninth is bytes transmitted;
        // the columns between are parsed just to reach the ninth.
        net[name] = {v[0], v[8]};
    }
    return net;
}

// Block counts are in units of f_frsize, not f_bsize. free includes the blocks reserved for root
// while available does not, and sample needs both. On failure *u is left untouched.
bool default_statfs(const std::string &mount, FsUsage *u)
{
    struct statvfs st;
    if (statvfs(mount.c_str(), &st) != 0)
        return false;
    double unit = static_cast<double>(st.f_frsize);
    u->total = static_cast<double>(st.f_blocks) * unit;
    u->free = static_cast<double>(st.f_bfree) * unit;
    u->available = static_cast<double>(st.f_bavail) * unit;
    return true;
}

std::string human_bytes(double v)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int u = 0;
    while (std::fabs(v) >= 1024 && u < 5) {
        v /= 1024;
        u++;
    }
    char buf[32];
    snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : (std::fabs(v) < 10 ? "%.1f %s" : "%.0f %s"), v, units[u]);
    return buf;
}

bool is_time_source(const std::string &name)
{
    return name == "clock" || name == "date";
}

// A printf conversion for one double: flags, width, precision, then f, e, g or d.
bool number_style_valid(const std::string &style)
{
    // i moves over the parts in printf's order, and the style is valid only if it ends up at the
    // end of the string. "-6.1f" passes; "s", "*d" or "5%" stop early and are refused. The letter
    // is optional, and an empty style passes too.
    size_t i = 0;
    while (i < style.size() && strchr("-+ 0#", style[i]) != nullptr)
        i++;
    size_t digits = i;
    while (i < style.size() && isdigit(static_cast<unsigned char>(style[i])))
        i++;
    // Width and precision are held to two digits each, so "123f" is refused.
    if (i - digits > 2)
        return false;
    if (i < style.size() && style[i] == '.') {
        size_t p = ++i;
        while (i < style.size() && isdigit(static_cast<unsigned char>(style[i])))
            i++;
        // A point must be followed by one or two digits: ".1f" passes, ".f" does not.
        if (i == p || i - p > 2)
            return false;
    }
    if (i < style.size() && strchr("fegd", style[i]) != nullptr)
        i++;
    return i == style.size();
}

// The theme's own strftime and printf formats; a printf style is checked by number_style_valid
// first, so that only one double or one long long is ever converted.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string format_value(const std::string &name, const std::string &style, const Sample &s)
{
    // Times are handled before the lookups, since they come from s.now and have no entry in the
    // sample. Their style goes to strftime and is not checked as a number style.
    if (is_time_source(name)) {
        std::string f = style.empty() ? (name == "clock" ? "%H:%M:%S" : "%Y-%m-%d") : style;
        struct tm tm;
        localtime_r(&s.now, &tm);
        char buf[256];
        size_t n = strftime(buf, sizeof buf, f.c_str(), &tm);
        // strftime returns 0 when the result does not fit, and buf is then unspecified; building
        // the string from n gives an empty text in that case.
        return std::string(buf, n);
    }
    auto word = s.texts.find(name);
    // A text wins over a number of the same name, and its style is ignored.
    if (word != s.texts.end())
        return word->second;
    auto it = s.values.find(name);
    // A source that was not read, or whose value is infinite or not a number, shows as a dash.
    if (it == s.values.end() || !std::isfinite(it->second))
        return "-";
    double v = it->second;
    if (style == "bytes")
        return human_bytes(v);
    if (style == "rate")
        return human_bytes(v) + "/s";
    if (!number_style_valid(style))
        return "?";
    char buf[64];
    if (style.empty()) {
        // Whole numbers print without decimals, others with one: 42 gives "42", 42.5 gives "42.5".
        // From 1e15 up the one-decimal form is used even for whole numbers.
        snprintf(buf, sizeof buf, v == std::floor(v) && std::fabs(v) < 1e15 ? "%.0f" : "%.1f", v);
    } else if (style.back() == 'd') {
        // The value is a double, so the d conversion needs a rounded integer and the matching ll
        // length. Style "03d" with 7.6 becomes "%03lld" and prints "008".
        std::string f = "%" + style.substr(0, style.size() - 1) + "lld";
        snprintf(buf, sizeof buf, f.c_str(), static_cast<long long>(std::llround(v)));
    } else {
        // A style without a letter gets an f, so ".1" becomes "%.1f".
        std::string f = "%" + style + (strchr("feg", style.back()) ? "" : "f");
        snprintf(buf, sizeof buf, f.c_str(), v);
    }
    return buf;
}
#pragma GCC diagnostic pop

}  // namespace

// The readers that live as long as the sampler, in contrast to the plain functions called afresh
// for each sample. They take the sample's monotonic time along with the roots.
struct Sampler::Machine {
    machine::PowerMeter power;
    machine::DiskMeter disks;
    machine::ProcessTable processes;
    machine::Windows windows;
};

// Clears the flags explicitly, then lets each source switch on the group that provides it. A name
// that matches no group changes no flag.
SourceNeeds source_needs(const std::vector<std::string> &sources)
{
    SourceNeeds n;
    n.cpu = n.net = n.memory = n.load = n.uptime = n.temperature = false;
    n.gpu = n.fans = n.cpufreq = n.power = n.diskio = n.battery = n.processes = false;
    auto starts = [](const std::string &s, const char *p) { return s.compare(0, strlen(p), p) == 0; };
    for (const std::string &whole : sources) {
        // A window's source is read like the source itself.
        const size_t at = whole.find('@');
        // Without an "@" at is npos, and substr then returns the whole name.
        const std::string s = whole.substr(0, at);
        if (at != std::string::npos &&
            std::find(n.windows.begin(), n.windows.end(), whole) == n.windows.end())
            n.windows.push_back(whole);
        // These three share the "cpu." prefix but come from other readers, so they must not switch
        // on the reading of /proc/stat. "cpu.3" sets cpu, "cpu.freq.3" sets just cpufreq, and
        // "cpu.temp" sets temperature.
        const bool freq = starts(s, "cpu.freq."), cpu_temp = starts(s, "cpu.temp"), cpu_power = s == "cpu.power";
        n.cpu |= starts(s, "cpu.") && !freq && !cpu_temp && !cpu_power;
        n.net |= starts(s, "net.");
        n.memory |= starts(s, "mem.") || starts(s, "swap.");
        n.load |= starts(s, "load.");
        n.uptime |= s == "uptime";
        n.temperature |= starts(s, "temp.") || cpu_temp;
        n.gpu |= starts(s, "gpu.");
        n.fans |= starts(s, "fan.");
        n.cpufreq |= freq;
        n.power |= cpu_power || starts(s, "power.");
        n.diskio |= starts(s, "io.");
        n.battery |= starts(s, "battery.") || starts(s, "ac.");
        n.processes |= starts(s, "proc.");
    }
    return n;
}

// Fills in the system's own functions where the caller gave none, so sample can call all three
// without testing them. A caller that supplies its own can control time and disk figures.
Sampler::Sampler(SourceRoots roots, SourceNeeds needs) : roots_(std::move(roots)), needs_(needs)
{
    if (!roots_.statfs)
        roots_.statfs = default_statfs;
    if (!roots_.clock)
        roots_.clock = [] { return time(nullptr); };
    if (!roots_.monotonic)
        roots_.monotonic = monotonic_seconds;
    machine_ = std::make_shared<Machine>(Machine{{}, {}, {}, machine::Windows(needs_.windows)});
}

// A mount point named by several widgets is kept once, so it is queried once per sample.
void Sampler::watch_mount(const std::string &mount)
{
    if (std::find(mounts_.begin(), mounts_.end(), mount) == mounts_.end())
        mounts_.push_back(mount);
}

// CPU percentages and network rates are differences from the previous call, so the first sample
// has none of them. The time between two calls is the period they average over.
Sample Sampler::sample()
{
    Sample s;
    s.now = roots_.clock();
    s.values["page.count"] = static_cast<double>(++pages_);

    Counters now;
    now.at = roots_.monotonic();
    // Kept apart because now is moved into prev_ before the meters and the windows need the time.
    const double now_at = now.at;
    if (needs_.cpu)
        now.cpu = read_cpu(roots_);
    if (needs_.net)
        now.net = read_net(roots_);
    now.valid = true;

    int cores = 0;
    // Counts the per-core entries and leaves out the sum line named "cpu".
    for (const auto &[name, c] : now.cpu)
        cores += name != "cpu";
    if (cores > 0)
        s.values["cpu.count"] = cores;
    if (prev_.valid) {
        for (const auto &[name, c] : now.cpu) {
            auto p = prev_.cpu.find(name);
            // A total that did not advance would divide by zero, and a counter that went back
            // would wrap around as unsigned. Either way the source is left out this time.
            if (p == prev_.cpu.end() || c.second <= p->second.second || c.first < p->second.first)
                continue;
            double pct = 100.0 * static_cast<double>(c.first - p->second.first) /
                         static_cast<double>(c.second - p->second.second);
            // Going from busy 150 of 1000 to 200 of 1200 gives 50 / 200, or 25 percent. The cap is
            // needed because the kernel's I/O wait figure can fall, which makes busy grow by more
            // than total. "cpu3" is published as "cpu.3".
            s.values[name == "cpu" ? "cpu.total" : "cpu." + name.substr(3)] = std::min(100.0, pct);
        }
        double dt = now.at - prev_.at;
        if (dt > 0) {
            double rx = 0, tx = 0;
            bool any = false;
            for (const auto &[name, c] : now.net) {
                auto p = prev_.net.find(name);
                // A counter that went back (interface reset) gives no rate this time.
                if (p == prev_.net.end() || c.first < p->second.first || c.second < p->second.second)
                    continue;
                double r = static_cast<double>(c.first - p->second.first) / dt;
                double t = static_cast<double>(c.second - p->second.second) / dt;
                s.values["net." + name + ".rx"] = r;
                s.values["net." + name + ".tx"] = t;
                // Loopback traffic stays inside the machine, so it is kept out of the sums, though
                // it still has its own net.lo values.
                if (name != "lo") {
                    rx += r;
                    tx += t;
                    any = true;
                }
            }
            // With no usable interface the sums are left out, so a page shows a dash instead of a
            // false 0.
            if (any) {
                s.values["net.rx"] = rx;
                s.values["net.tx"] = tx;
            }
        }
    }
    // Must come after the differences above. If a file could not be read its map is empty here, so
    // the next sample has no rates from it either; they return one sample later.
    prev_ = std::move(now);

    if (needs_.memory)
        add_memory(roots_, &s);
    add_numbers(roots_, needs_, &s);
    if (needs_.temperature || needs_.fans)
        machine::add_sensors(roots_, needs_.temperature, needs_.fans, &s);
    if (needs_.cpufreq)
        machine::add_cpufreq(roots_, &s);
    if (needs_.power)
        machine_->power.sample(roots_, now_at, &s);
    if (needs_.diskio)
        machine_->disks.sample(roots_, now_at, &s);
    if (needs_.battery)
        machine::add_power_supply(roots_, &s);
    if (needs_.processes)
        machine_->processes.sample(roots_, now_at, &s);
    for (const std::string &m : mounts_) {
        FsUsage u;
        // File systems that report no blocks have no meaningful usage and are skipped, as is a
        // mount point that cannot be queried.
        if (!roots_.statfs(m, &u) || u.total <= 0)
            continue;
        double used = u.total - u.free;
        std::string k = "disk." + m;
        s.values[k + ".total"] = u.total;
        s.values[k + ".free"] = u.available;
        s.values[k + ".used"] = used;
        // The percentage is taken of what ordinary users can fill, leaving out the root reserve.
        // With total 100, free 20 and available 15, used is 80 and the result is 80 / 95, about 84
        // percent, not 80.
        if (used + u.available > 0)
            s.values[k + ".used_percent"] = used * 100 / (used + u.available);
    }
    if (needs_.gpu) {
        // Created at the first sample that needs it and then kept for the later ones.
        if (!gpus_)
            gpus_ = std::make_shared<GpuSources>(roots_);
        gpus_->sample(&s);
    }
    // These run after the built-in readers, so they see the values gathered so far and can add to
    // or replace them.
    for (const auto &f : extra_)
        f(&s);
    // Last, so that a window may be over any number, values from elsewhere too.
    machine_->windows.apply(now_at, &s);
    return s;
}

// Lists mount points backed by a device under /dev/, which leaves out proc, tmpfs and the like. A
// path mounted more than once appears once, in the order of the file.
std::vector<std::string> machine_mounts(const std::string &proc_root)
{
    std::vector<std::string> mounts;
    std::string text;
    if (!read_text(proc_root + "/mounts", &text))
        return mounts;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string dev, dir;
        if (!(words >> dev >> dir) || dev.compare(0, 5, "/dev/") != 0)
            continue;
        // Blanks and the like are written as octal escapes: "\040".
        std::string path;
        for (size_t i = 0; i < dir.size(); i++) {
            if (dir[i] == '\\' && i + 3 < dir.size() && isdigit(static_cast<unsigned char>(dir[i + 1]))) {
                // Three octal digits make one byte: "/mnt/my\040disk" gives "/mnt/my disk". Adding
                // 3 here and 1 in the loop header steps over the whole escape.
                path += static_cast<char>(strtol(dir.substr(i + 1, 3).c_str(), nullptr, 8));
                i += 3;
            } else {
                path += dir[i];
            }
        }
        if (std::find(mounts.begin(), mounts.end(), path) == mounts.end())
            mounts.push_back(path);
    }
    return mounts;
}

// Natural order: runs of digits compare as numbers (gpu.2 before gpu.10).
bool natural_less(const std::string &a, const std::string &b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isdigit(static_cast<unsigned char>(a[i])) && isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ie = i, je = j;
            while (ie < a.size() && isdigit(static_cast<unsigned char>(a[ie])))
                ie++;
            while (je < b.size() && isdigit(static_cast<unsigned char>(b[je])))
                je++;
            // Without leading zeros the longer run is the larger number.
            const std::string x = a.substr(i, ie - i), y = b.substr(j, je - j);
            // Comparing digit strings instead of converting them means a long run cannot overflow.
            // A run of zeros has no non-zero digit, so min turns npos into its length and it
            // becomes the empty string, smaller than any other number.
            const std::string xs = x.substr(std::min(x.find_first_not_of('0'), x.size()));
            const std::string ys = y.substr(std::min(y.find_first_not_of('0'), y.size()));
            // For gpu.2 and gpu.10 the runs are "2" and "10"; the shorter one is the smaller
            // number, so gpu.2 comes first. Runs of equal length compare correctly as text.
            if (xs.size() != ys.size())
                return xs.size() < ys.size();
            if (xs != ys)
                return xs < ys;
            // Equal numbers are passed over whole, even when their lengths differ through leading
            // zeros, as in "07" and "7".
            i = ie;
            j = je;
        } else if (a[i] != b[j]) {
            return a[i] < b[j];
        } else {
            i++;
            j++;
        }
    }
    // One name is used up, so the one with less left comes first. Names equal to the end give
    // false, as std::sort requires.
    return a.size() - i < b.size() - j;
}

std::string sources_text(const Sample &s, const std::vector<std::string> &mounts)
{
    // The order of the tests matters: the first match wins. Frequency, temperature and power must
    // come before the general "cpu." rule, and percentages before the byte rule that would
    // otherwise claim mem.used_percent.
    auto unit = [](const std::string &k) -> std::string {
        auto ends = [&](const char *e) {
            size_t n = strlen(e);
            return k.size() >= n && k.compare(k.size() - n, n, e) == 0;
        };
        auto starts = [&](const char *p) { return k.compare(0, strlen(p), p) == 0; };
        if (starts("cpu.freq.") || (starts("gpu.") && (ends(".clock") || ends(".mem_clock"))))
            return "MHz";
        if (starts("cpu.temp") || starts("temp.") || (starts("gpu.") && (ends(".temp") || k.find(".temp_") != std::string::npos)))
            return "°C";
        if (k == "cpu.power" || starts("power.") || (starts("battery.") && ends(".power")) ||
            (starts("gpu.") && ends(".power")))
            return "W";
        if (starts("cpu.") && k != "cpu.count")
            return "%";
        if (ends("_percent") || ends(".percent") || (starts("gpu.") && ends(".busy")) || (starts("fan.") && k.size() > k.rfind('.') + 4 && k.compare(k.rfind('.'), 4, ".pwm") == 0 &&
             k.find_first_not_of("0123456789", k.rfind('.') + 4) == std::string::npos))
            return "%";
        // Comes after the test for a fan's ".pwm" followed by digits, which is a percentage; what
        // remains under "fan." is a speed.
        if (starts("fan.") || (starts("gpu.") && ends(".fan")))
            return "rpm";
        if (starts("net.") || starts("io."))
            return "bytes/s";
        if (starts("gpu.") && (ends(".vram_used") || ends(".vram_total")))
            return "bytes";
        if (k.compare(0, 4, "mem.") == 0 || k.compare(0, 5, "swap.") == 0 || k.compare(0, 5, "disk.") == 0)
            return "bytes";
        if (k == "uptime")
            return "s";
        return "";
    };
    std::string out;
    char line[512];
    // Clock and date are made from s.now and are not in the maps, so they are written separately
    // with their default formats.
    for (const char *t : {"clock", "date"}) {
        snprintf(line, sizeof line, "%-36s %s\n", t, format_value(t, "", s).c_str());
        out += line;
    }
    // cpu.2 before cpu.10: runs of digits compare as numbers.
    std::vector<std::pair<std::string, double>> rows(s.values.begin(), s.values.end());
    // NAN marks a row whose content is in s.texts, so texts and numbers can be sorted together. As
    // a number may itself be NaN, the loop below also looks the name up in s.texts.
    for (const auto &[k, t] : s.texts)
        rows.emplace_back(k, NAN);
    std::sort(rows.begin(), rows.end(), [&](const auto &x, const auto &y) { return natural_less(x.first, y.first); });
    for (const auto &[k, v] : rows) {
        if (k == "page.count")
            continue;
        if (std::isnan(v) && s.texts.count(k)) {
            snprintf(line, sizeof line, "%-36s ", outside_text(k).c_str());
            out += line + outside_text(s.texts.at(k), 128) + "\n";
            continue;
        }
        // Names carry what the machine calls its parts (an interface, a zone's type): outside text.
        snprintf(line, sizeof line, v == std::floor(v) ? "%-36s %.0f %s\n" : "%-36s %.1f %s\n", outside_text(k).c_str(),
                 v, unit(k).c_str());
        std::string l = line;
        // A source without a unit leaves a blank before the newline. The last character is the
        // newline, so the blank to remove is the one before it.
        while (l.size() > 1 && l[l.size() - 2] == ' ')
            l.erase(l.size() - 2, 1);
        out += l;
    }
    for (const std::string &n : s.notes)
        out += "note: " + outside_text(n) + "\n";
    out += "mount points (disk.PATH.used_percent, .used, .free, .total):\n";
    for (const std::string &m : mounts)
        out += "  " + outside_text(m) + "\n";
    return out;
}

// Accepts what format_value can apply to the source; for a number, a style refused here would
// print as "?". Empty is fine because there is a default form.
bool format_style_valid(const std::string &source, const std::string &style)
{
    if (style.empty())
        return true;
    // A time's style is a strftime format: one without a conversion ("bytes") would be printed
    // as it stands, whatever the time.
    if (is_time_source(source))
        return style.find('%') != std::string::npos;
    return style == "bytes" || style == "rate" || number_style_valid(style);
}

std::string format_text(const std::string &format, const Sample &s)
{
    std::string out;
    for (size_t i = 0; i < format.size(); i++) {
        char c = format[i];
        // A doubled brace stands for one literal brace, so "{{" prints "{". This is tested first,
        // or "{{" would be taken as the start of a source.
        if ((c == '{' || c == '}') && i + 1 < format.size() && format[i + 1] == c) {
            out += c;
            i++;
            continue;
        }
        size_t close = c == '{' ? format.find('}', i) : std::string::npos;
        // An opening brace that is never closed and a lone closing brace are printed as they
        // stand, like ordinary characters.
        if (close == std::string::npos) {
            out += c;
            continue;
        }
        std::string inner = format.substr(i + 1, close - i - 1);
        size_t colon = inner.find(':');
        // Splits at the first colon only, so a time format may hold more of them: "{clock:%H:%M}"
        // gives the name "clock" and the style "%H:%M".
        std::string name = inner.substr(0, colon);
        std::string style = colon == std::string::npos ? "" : inner.substr(colon + 1);
        out += format_value(name, style, s);
        // Continues at the closing brace; the loop's own step then moves past it.
        i = close;
    }
    return out;
}
