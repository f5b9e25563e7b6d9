// The machine's sensors and counters (pages/machine_sources.h). Each reader is forgiving: a file
// that is missing, unreadable or does not parse leaves its source out of the sample.
#include "pages/machine_sources.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <unistd.h>

namespace machine {

// Reads the whole file into *out in pieces and returns true only at a clean end of file, so an
// empty file succeeds with an empty string. If the open fails, *out is left as it was; if a later
// read fails or the limit is passed, it may hold the part read so far. The given flags are added
// to the open's own.
bool read_text(const std::string &path, std::string *out, size_t limit, int flags)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0)
        return false;
    out->clear();
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // The limit is checked before the piece is appended, so *out never grows past it. A file
        // of exactly limit bytes still passes.
        if (n > 0 && out->size() + static_cast<size_t>(n) > limit) {
            close(fd);
            errno = EFBIG;
            return false;
        }
        if (n <= 0) {
            // close() may change errno, so the read's error is kept over it: PowerMeter::sample()
            // looks at errno to tell a refused file from a missing one.
            int e = errno;
            close(fd);
            errno = e;
            return n == 0;
        }
        out->append(buf, static_cast<size_t>(n));
    }
}

namespace {

// Shorter names come first and equal lengths compare by bytes, which puts cpu2 before cpu10
// without parsing the number. Names with different beginnings are therefore grouped by length, not
// by alphabet.
bool natural_less(const std::string &a, const std::string &b)
{
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

bool starts(const std::string &s, const char *p)
{
    return s.compare(0, strlen(p), p) == 0;
}

bool ends(const std::string &s, const char *e)
{
    // Without the size check, s.size() - n would wrap for a short s and compare() would throw.
    size_t n = strlen(e);
    return s.size() >= n && s.compare(s.size() - n, n, e) == 0;
}

// False when nothing is left after from: with from = 3, "cpu0" passes while "cpu" and "cpufreq" do
// not.
bool all_digits(const std::string &s, size_t from = 0)
{
    return from < s.size() && s.find_first_not_of("0123456789", from) == std::string::npos;
}

// The first number of a file: a counter or a reading in the kernel's units.
bool read_number(const std::string &path, double *v)
{
    std::string t;
    if (!read_text(path, &t))
        return false;
    char *end = nullptr;
    // strtod() reports a range error only through errno and never clears it, so it has to be zero
    // beforehand. It also accepts "inf" and "nan", which the isfinite() test turns away. Text
    // after the number is ignored, and *v is untouched on failure.
    errno = 0;
    double x = strtod(t.c_str(), &end);
    if (end == t.c_str() || errno != 0 || !std::isfinite(x))
        return false;
    *v = x;
    return true;
}

// Counters are read as integers because a double holds whole numbers exactly only up to 2^53, and
// the meters subtract two large readings to get a small difference.
bool read_counter(const std::string &path, uint64_t *v)
{
    std::string t;
    if (!read_text(path, &t))
        return false;
    const char *p = t.c_str();
    while (*p == ' ')
        p++;
    // strtoull() accepts a minus sign and wraps the result, so "-1" would become
    // 18446744073709551615. Asking for a digit first refuses it.
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long x = strtoull(p, &end, 10);
    if (errno != 0)
        return false;
    *v = x;
    return true;
}

// key, or key_1, key_2, ... when the sample has it already.
std::string unique_key(const std::map<std::string, double> &values, std::string key)
{
    if (values.count(key)) {
        int n = 1;
        while (values.count(key + "_" + std::to_string(n)))
            n++;
        key += "_" + std::to_string(n);
    }
    return key;
}

// The hwmon chips that report CPU temperatures, by their drivers' names.
enum class CpuChip { none, intel, amd, other };

// Expects the name as key_of() gives it, in lower case with underscores, so a chip called
// "cpu-thermal" matches as cpu_thermal.
CpuChip cpu_chip(const std::string &name)
{
    if (name == "coretemp")
        return CpuChip::intel;
    if (name == "k10temp" || name == "zenpower")
        return CpuChip::amd;
    if (name == "k8temp" || name == "via_cputemp" || name == "cpu_thermal")
        return CpuChip::other;
    return CpuChip::none;
}

}  // namespace

// A folder that cannot be opened gives an empty list, so callers just loop over nothing. readdir()
// promises no order; sorting keeps the _1, _2 suffixes and the choice of the first battery the
// same from call to call while the entries stay the same.
std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end(), natural_less);
    return names;
}

std::string trim(const std::string &s)
{
    // For a blank string both searches give npos, and only a is tested before b is used. The
    // newline that ends a sysfs value goes here too.
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Turns a label into a part of a source's name: "Package id 0" becomes package_id_0. Each other
// byte gives its own underscore, so different labels can end up with one key and callers that need
// distinct keys must number them. The casts matter because isalnum() and tolower() are undefined
// for negative char values.
std::string key_of(const std::string &label)
{
    std::string k;
    for (char c : trim(label))
        k += isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(tolower(static_cast<unsigned char>(c))) : '_';
    return k;
}

// Reads the thermal zones first, then the hwmon chips. Both feed temp.max, but the cpu.temp values
// come from hwmon alone, where the chip and label tell what is measured.
void add_sensors(const SourceRoots &r, bool temps, bool fans, Sample *s)
{
    // Minus infinity stands for "no reading yet": any real temperature beats it in std::max(),
    // including one below zero, and isfinite() tells afterwards whether there was one.
    double hottest = -INFINITY;
    if (temps) {
        const std::string thermal = r.sys + "/class/thermal";
        for (const std::string &z : list_dir(thermal)) {
            if (!starts(z, "thermal_zone"))
                continue;
            double c;
            std::string type;
            if (!read_number(thermal + "/" + z + "/temp", &c))
                continue;
            read_text(thermal + "/" + z + "/type", &type);
            // The kernel gives thousandths of a degree: 45500 becomes 45.5.
            c /= 1000;
            // A zone without a readable type goes by its folder, as in temp.thermal_zone0.
            s->values[unique_key(s->values, "temp." + (key_of(type).empty() ? z : key_of(type)))] = c;
            hottest = std::max(hottest, c);
        }
    }
    // The CPU's package (Intel's "Package id N", AMD's Tdie, else Tctl) and its hottest core or CCD.
    double package = -INFINITY, tdie = -INFINITY, tctl = -INFINITY, other = -INFINITY, cores = -INFINITY;
    const std::string hwmon = r.sys + "/class/hwmon";
    for (const std::string &h : list_dir(hwmon)) {
        std::string dir = hwmon + "/" + h, name;
        // Older drivers keep their files in the device's folder.
        if (!read_text(dir + "/name", &name) && read_text(dir + "/device/name", &name))
            dir += "/device";
        std::string chip = key_of(name).empty() ? h : key_of(name);
        const CpuChip kind = cpu_chip(chip);
        // A second chip of one name keeps the chip's name; its keys take _1, _2, ... at the end
        // (temp.nvme.composite_1), as themes written for the temperatures have them.
        for (const std::string &f : list_dir(dir)) {
            const bool temp = temps && starts(f, "temp") && ends(f, "_input");
            const bool fan = fans && starts(f, "fan") && ends(f, "_input");
            // The digits test takes pwm1 but leaves out its settings such as pwm1_enable.
            const bool pwm = fans && starts(f, "pwm") && all_digits(f, 3);
            if (!temp && !fan && !pwm)
                continue;
            double v;
            if (!read_number(dir + "/" + f, &v))
                continue;
            if (pwm) {
                // The duty runs from 0 to 255 and is given as a percentage: 51 becomes 20.
                s->values[unique_key(s->values, "fan." + chip + "." + f)] = std::clamp(v * 100 / 255, 0.0, 100.0);
                continue;
            }
            // Cuts off the six characters of "_input", so temp1_input gives temp1, which also
            // leads to temp1_label.
            const std::string base = f.substr(0, f.size() - 6);
            if (!all_digits(base, temp ? 4 : 3))
                continue;
            std::string label;
            // The result is not checked: without a label file the string stays empty and the key
            // falls back to the base, as in temp.nvme.temp1.
            read_text(dir + "/" + base + "_label", &label);
            label = trim(label);
            const std::string key = (temp ? "temp." : "fan.") + chip + "." + (key_of(label).empty() ? base : key_of(label));
            if (fan) {
                s->values[unique_key(s->values, key)] = v;
                continue;
            }
            v /= 1000;
            s->values[unique_key(s->values, key)] = v;
            hottest = std::max(hottest, v);
            // These tests use the label as the driver writes it, capitals included, not its key.
            // Each class keeps its maximum, so with two packages at 50 and 58 degrees the package
            // value is 58. What matches no label of a CPU chip goes to other, which is used only
            // when there is no package, Tdie or Tctl.
            if (kind == CpuChip::intel && starts(label, "Package id"))
                package = std::max(package, v);
            else if (kind == CpuChip::intel && starts(label, "Core"))
                cores = std::max(cores, v);
            else if (kind == CpuChip::amd && label == "Tdie")
                tdie = std::max(tdie, v);
            else if (kind == CpuChip::amd && label == "Tctl")
                tctl = std::max(tctl, v);
            else if (kind == CpuChip::amd && starts(label, "Tccd"))
                cores = std::max(cores, v);
            else if (kind != CpuChip::none)
                other = std::max(other, v);
        }
    }
    if (!temps)
        return;
    if (std::isfinite(hottest))
        s->values["temp.max"] = hottest;
    // Tctl may carry an offset over the die's temperature: Tdie wins where the chip gives both.
    const double cpu = std::isfinite(package) ? package : std::isfinite(tdie) ? tdie : std::isfinite(tctl) ? tctl : other;
    if (std::isfinite(cpu)) {
        s->values["cpu.temp"] = cpu;
        // cores is still minus infinity when no core or CCD was read, and the maximum is then cpu
        // itself. With the package at 60 and a core at 66, cpu.temp is 60 and cpu.temp.max is 66.
        s->values["cpu.temp.max"] = std::max(cpu, cores);
    } else if (std::isfinite(cores)) {
        // Cores alone give only the maximum; cpu.temp is left out rather than filled with a core's
        // value.
        s->values["cpu.temp.max"] = cores;
    }
}

// Takes each core's own frequency file first and fills the gaps from the policies. The files are
// in kHz and the values in MHz: 3600000 becomes 3600.
void add_cpufreq(const SourceRoots &r, Sample *s)
{
    const std::string base = r.sys + "/devices/system/cpu";
    std::map<long, double> mhz;
    std::set<long> missing;
    for (const std::string &e : list_dir(base)) {
        if (!starts(e, "cpu") || !all_digits(e, 3))
            continue;
        const long n = atol(e.c_str() + 3);
        double khz;
        if (read_number(base + "/" + e + "/cpufreq/scaling_cur_freq", &khz))
            mhz[n] = khz / 1000;
        else
            missing.insert(n);
    }
    // A core without its own cpufreq folder is in the policy that lists it.
    if (!missing.empty()) {
        const std::string policies = base + "/cpufreq";
        for (const std::string &p : list_dir(policies)) {
            if (!starts(p, "policy") || !all_digits(p, 6))
                continue;
            double khz;
            if (!read_number(policies + "/" + p + "/scaling_cur_freq", &khz))
                continue;
            std::string affected;
            // Without the list, the policy's number is taken as its only core: policy4 stands for
            // core 4.
            if (!read_text(policies + "/" + p + "/affected_cpus", &affected))
                affected = p.substr(6);
            std::istringstream in(affected);
            long n;
            // Only cores found in the first loop and still without a value are filled, so a core's
            // own reading is never replaced and the first policy that lists a core wins.
            while (in >> n)
                if (missing.count(n) && !mhz.count(n))
                    mhz[n] = khz / 1000;
        }
    }
    // Leaving here also keeps the average below from dividing by zero.
    if (mhz.empty())
        return;
    double sum = 0, top = 0;
    for (const auto &[n, f] : mhz) {
        s->values["cpu.freq." + std::to_string(n)] = f;
        sum += f;
        top = std::max(top, f);
    }
    s->values["cpu.freq.avg"] = sum / static_cast<double>(mhz.size());
    s->values["cpu.freq.max"] = top;
}

// Each battery gets values under its own name, and the first one that is not a peripheral's also
// gets the short battery.* names. Because list_dir() sorts, BAT0 comes before BAT1 for that
// choice.
void add_power_supply(const SourceRoots &r, Sample *s)
{
    const std::string base = r.sys + "/class/power_supply";
    bool first = true, any_ac = false;
    double ac = 0;
    for (const std::string &e : list_dir(base)) {
        const std::string dir = base + "/" + e;
        std::string type;
        if (!read_text(dir + "/type", &type))
            continue;
        type = trim(type);
        double v;
        if (type == "Mains") {
            if (read_number(dir + "/online", &v)) {
                // One connected adapter is enough: with two, online 0 and 1, ac.online is 1.
                ac = std::max(ac, v != 0 ? 1.0 : 0.0);
                any_ac = true;
            }
            continue;
        }
        if (type != "Battery" || key_of(e).empty())
            continue;
        std::map<std::string, double> values;
        std::string state;
        double now, full;
        // The kernel's own percentage is preferred. Otherwise it is the ratio of two readings of
        // one kind, energy or charge, whose units cancel: 30 of 40 gives 75. full must be above
        // zero as it is the divisor.
        if (read_number(dir + "/capacity", &v))
            values["percent"] = std::clamp(v, 0.0, 100.0);
        else if ((read_number(dir + "/energy_now", &now) && read_number(dir + "/energy_full", &full) && full > 0) ||
                 (read_number(dir + "/charge_now", &now) && read_number(dir + "/charge_full", &full) && full > 0))
            values["percent"] = std::clamp(now * 100 / full, 0.0, 100.0);
        std::string status;
        if (read_text(dir + "/status", &status)) {
            state = key_of(status);
            // key_of() has lowered the case and turned blanks into underscores; this brings the
            // blanks back, so "Not charging" ends as "not charging". A status outside the four
            // known ones, even an empty one, becomes unknown, and state stays empty only when the
            // file cannot be read.
            std::replace(state.begin(), state.end(), '_', ' ');
            if (state != "charging" && state != "discharging" && state != "full" && state != "not charging")
                state = "unknown";
        }
        // power_now in µW, or current_now (µA) times voltage_now (µV); some give a discharge negative.
        double a, volts;
        if (read_number(dir + "/power_now", &v))
            values["power"] = std::fabs(v) / 1e6;
        else if (read_number(dir + "/current_now", &a) && read_number(dir + "/voltage_now", &volts))
            values["power"] = std::fabs(a * volts) / 1e12;
        // A mouse's or a keyboard's battery is not the machine's.
        std::string scope;
        // A supply without a scope file counts as the machine's.
        const bool device = read_text(dir + "/scope", &scope) && trim(scope) == "Device";
        const std::string name = "battery." + key_of(e) + ".";
        for (const auto &[k, x] : values)
            s->values[name + k] = x;
        if (!state.empty())
            s->texts[name + "state"] = state;
        if (first && !device) {
            first = false;
            for (const auto &[k, x] : values)
                s->values["battery." + k] = x;
            if (!state.empty())
                s->texts["battery.state"] = state;
        }
    }
    // Without a readable mains supply the value is absent, which is different from 0, an adapter
    // that is unplugged.
    if (any_ac)
        s->values["ac.online"] = ac;
}

// The counters give energy used so far, in µJ, so power is the difference between two calls over
// the time between them. A zone gives nothing until it was read in the previous call too. now is
// in seconds and has to come from the same clock each time.
void PowerMeter::sample(const SourceRoots &r, double now, Sample *s)
{
    const std::string base = r.sys + "/class/powercap";
    std::vector<std::string> zones = list_dir(base);
    // The same packages again through memory-mapped registers, where the kernel offers both.
    if (std::any_of(zones.begin(), zones.end(), [](const std::string &z) { return starts(z, "intel-rapl:"); }))
        zones.erase(std::remove_if(zones.begin(), zones.end(), [](const std::string &z) { return starts(z, "intel-rapl-mmio"); }),
                    zones.end());
    std::map<std::string, uint64_t> energy;
    bool denied = false, any = false;
    double packages = 0;
    bool any_package = false;
    std::set<std::string> keys;
    const double dt = now - at_;
    for (const std::string &z : zones) {
        const std::string dir = base + "/" + z;
        uint64_t e;
        if (!read_counter(dir + "/energy_uj", &e)) {
            denied |= errno == EACCES || errno == EPERM;
            continue;
        }
        any = true;
        // Stored before the checks below, so that the next call has a starting point even if this
        // one gives no rate.
        energy[z] = e;
        std::string name;
        if (!read_text(dir + "/name", &name) || key_of(name).empty())
            continue;
        std::string key = "power." + key_of(name);
        for (int n = 1; keys.count(key); n++)
            key = "power." + key_of(name) + "_" + std::to_string(n);
        // The key is taken before it is known whether the zone has a rate. Otherwise a second
        // package would slip into the first one's name whenever the first had no earlier reading.
        keys.insert(key);
        auto p = prev_.find(z);
        if (p == prev_.end() || dt <= 0)
            continue;
        uint64_t delta;
        uint64_t range = 0;
        if (e >= p->second)
            delta = e - p->second;
        else if (read_counter(dir + "/max_energy_range_uj", &range) && range > p->second)
            delta = e + (range - p->second);  // the counter wrapped at its range
        else
            continue;
        // 30000000 µJ over 2 seconds is 30 J / 2 s = 15 W.
        const double watts = static_cast<double>(delta) / 1e6 / dt;
        s->values[key] = watts;
        // Only packages are summed: a zone such as core lies inside its package and would count
        // twice.
        if (starts(key_of(name), "package")) {
            packages += watts;
            any_package = true;
        }
    }
    if (any_package)
        s->values["cpu.power"] = packages;
    // The note appears only when no counter at all could be read and at least one was refused; a
    // machine without such counters gets none.
    if (!any && denied)
        s->notes.push_back("power: the energy counters are readable by root only");
    // The map is replaced whole, so a zone that could not be read now loses its old reading and
    // needs two good calls again.
    prev_ = std::move(energy);
    at_ = now;
}

// Turns the sector counters of two calls into bytes per second. The first call only stores its
// readings.
void DiskMeter::sample(const SourceRoots &r, double now, Sample *s)
{
    std::set<std::string> disks;
    // These are backed by memory or by files on other disks, so they are left out.
    for (const std::string &d : list_dir(r.sys + "/block"))
        if (!starts(d, "loop") && !starts(d, "ram") && !starts(d, "zram"))
            disks.insert(d);
    std::string text;
    std::map<std::string, std::pair<uint64_t, uint64_t>> sectors;
    if (!disks.empty() && read_text(r.proc + "/diskstats", &text)) {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            unsigned major, minor;
            char name[64];
            unsigned long long v[7];
            // The name's width of 63 leaves room for the terminator in name[64]. After the name,
            // the third number is sectors read and the seventh sectors written. /sys/block lists
            // whole disks, so the test against disks drops the partitions, whose traffic is
            // already in their disk's numbers.
            if (sscanf(line.c_str(), "%u %u %63s %llu %llu %llu %llu %llu %llu %llu", &major, &minor, name, &v[0], &v[1],
                       &v[2], &v[3], &v[4], &v[5], &v[6]) == 10 &&
                disks.count(name))
                sectors[name] = {v[2], v[6]};
        }
    }
    const double dt = now - at_;
    if (valid_ && dt > 0) {
        double read = 0, written = 0;
        bool any = false;
        for (const auto &[d, c] : sectors) {
            auto p = prev_.find(d);
            // A disk that is new, or whose counter went back, is left out for this call; the
            // unsigned subtraction below would otherwise wrap to a huge rate.
            if (p == prev_.end() || c.first < p->second.first || c.second < p->second.second)
                continue;
            // The kernel counts these sectors in units of 512 bytes whatever the disk's own sector
            // size: 4096 sectors in 2 seconds are 1048576 bytes per second.
            const double rd = static_cast<double>(c.first - p->second.first) * 512 / dt;
            const double wr = static_cast<double>(c.second - p->second.second) * 512 / dt;
            s->values["io." + key_of(d) + ".read"] = rd;
            s->values["io." + key_of(d) + ".write"] = wr;
            // Mapped and RAID devices pass on to disks already counted.
            if (starts(d, "dm-") || starts(d, "md"))
                continue;
            read += rd;
            written += wr;
            any = true;
        }
        if (any) {
            s->values["io.read"] = read;
            s->values["io.write"] = written;
        }
    }
    prev_ = std::move(sectors);
    at_ = now;
    valid_ = true;
}

// Reading every process is costly, so a scan runs at most once a second and the calls between
// repeat the stored results. The second scan may come sooner, as soon as time has moved on,
// because CPU shares need two scans.
void ProcessTable::sample(const SourceRoots &r, double now, Sample *s)
{
    if (readings_ == 0 || (readings_ == 1 && now > at_) || now - at_ >= 1) {
        std::vector<long> pids;
        size_t all = 0;
        if (DIR *d = opendir(r.proc.c_str())) {
            while (dirent *e = readdir(d)) {
                if (!all_digits(e->d_name))
                    continue;
                all++;
                // Counting goes on past the cap so that the note can tell how many processes there
                // are.
                if (pids.size() < kMaxProcesses)
                    pids.push_back(atol(e->d_name));
            }
            closedir(d);
        }
        double mem_total = 0;
        std::string text;
        if (read_text(r.proc + "/meminfo", &text)) {
            size_t at = text.find("MemTotal:");
            if (at != std::string::npos)
                mem_total = strtod(text.c_str() + at + 9, nullptr) * 1024;
        }
        static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        static const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
        const double dt = now - at_;
        struct Row {
            long pid;
            std::string name;
            double cpu, mem;
            bool has_cpu;
        };
        std::vector<Row> rows;
        std::map<long, Seen> seen;
        for (long pid : pids) {
            // A process may end between the listing and this read; it is then simply left out.
            if (!read_text(r.proc + "/" + std::to_string(pid) + "/stat", &text))
                continue;
            // "PID (COMM) STATE ...": the name may hold blanks and parentheses itself.
            const size_t open = text.find('('), close = text.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close < open)
                continue;
            // The fields after the name, from the state on: utime and stime are the 12th and 13th,
            // the start time the 20th, the resident pages the 22nd.
            unsigned long long f[22] = {};
            const char *at = text.c_str() + close + 1;
            int n = 0;
            for (; n < 22; n++) {
                while (*at == ' ')
                    at++;
                if (*at == '\0' || *at == '\n')
                    break;
                const char *word = at;
                while (*at != ' ' && *at != '\0' && *at != '\n')
                    at++;
                // The words before utime, the state letter among them, are stepped over and their
                // places stay 0.
                if (n >= 11)
                    f[n] = strtoull(word, nullptr, 10);
            }
            if (n < 22)
                continue;
            Seen now_seen{f[19], f[11] + f[12]};
            Row row{pid, text.substr(open + 1, std::min<size_t>(close - open - 1, 64)), 0, 0, false};
            auto p = prev_.find(pid);
            // Pids are used again, so the start time has to match too; otherwise a new process
            // would be measured against an old one's ticks.
            if (p != prev_.end() && p->second.start == now_seen.start && now_seen.ticks >= p->second.ticks && dt > 0) {
                // The share is of one CPU, not of the whole machine: with 100 ticks a second, 300
                // ticks in 2 seconds give 150.
                row.cpu = static_cast<double>(now_seen.ticks - p->second.ticks) / tick / dt * 100;
                row.has_cpu = true;
            }
            if (mem_total > 0)
                row.mem = static_cast<double>(f[21]) * page * 100 / mem_total;
            seen[pid] = now_seen;
            rows.push_back(std::move(row));
        }
        values_.clear();
        texts_.clear();
        // order holds pointers into rows, which must not change while this runs. Only the first k
        // places are sorted, and the ranks in the keys start at 1. Ties go to the lower pid, so
        // equal rows do not swap places between scans.
        auto top = [&](const char *what, auto better, auto has) {
            std::vector<const Row *> order;
            for (const Row &row : rows)
                if (has(row))
                    order.push_back(&row);
            const size_t k = std::min<size_t>(order.size(), kTop);
            std::partial_sort(order.begin(), order.begin() + static_cast<long>(k), order.end(), better);
            for (size_t i = 0; i < k; i++) {
                const std::string key = std::string("proc.") + what + "." + std::to_string(i + 1);
                texts_[key + ".name"] = order[i]->name;
                // The first letter of what picks the column, so a further ranking would need its
                // own case here.
                values_[key + ".percent"] = what[0] == 'c' ? order[i]->cpu : order[i]->mem;
            }
        };
        top(
            "cpu", [](const Row *a, const Row *b) { return a->cpu != b->cpu ? a->cpu > b->cpu : a->pid < b->pid; },
            [](const Row &row) { return row.has_cpu; });
        top(
            "mem", [](const Row *a, const Row *b) { return a->mem != b->mem ? a->mem > b->mem : a->pid < b->pid; },
            [&](const Row &) { return mem_total > 0; });
        note_ = all > pids.size() ? "processes: only the first " + std::to_string(pids.size()) + " of " +
                                        std::to_string(all) + " processes are read"
                                  : "";
        prev_ = std::move(seen);
        at_ = now;
        // Held at 2, since the test above only tells no scan, one scan and more apart.
        readings_ = std::min(readings_ + 1, 2);
    }
    for (const auto &[k, v] : values_)
        s->values[k] = v;
    for (const auto &[k, t] : texts_)
        s->texts[k] = t;
    if (!note_.empty())
        s->notes.push_back(note_);
}

// Takes names such as cpu.temp@avg60: the source, the kind and the seconds, from 1 to 3600. Names
// of another form are skipped without a message.
Windows::Windows(const std::vector<std::string> &windows)
{
    for (const std::string &w : windows) {
        const size_t at = w.rfind('@');
        // After the @ there must be three letters and at least one digit.
        if (at == std::string::npos || w.size() < at + 5)
            continue;
        const std::string kind = w.substr(at + 1, 3);
        const long seconds = atol(w.c_str() + at + 4);
        if ((kind != "avg" && kind != "max" && kind != "min") || !all_digits(w, at + 4) || seconds < 1 || seconds > 3600)
            continue;
        // The second letter tells the kinds apart: avg gives 'a', max gives 'x' and min gives 'n'.
        Window win{w, w.substr(0, at), kind[1] == 'v' ? 'a' : kind[1] == 'a' ? 'x' : 'n', static_cast<double>(seconds)};
        History &h = history_[win.source];
        // Windows on one source share a history, sized for the longest of them. The bucket width
        // follows from that, so a short window beside a long one is measured in coarser steps.
        h.longest = std::max(h.longest, win.seconds);
        h.width = h.longest / kBuckets;
        windows_.push_back(std::move(win));
    }
}

// Has to run after the sources have put their values into *s, since it looks them up by name, and
// adds the windows' values to the same sample.
void Windows::apply(double now, Sample *s)
{
    for (auto &[source, h] : history_) {
        auto it = s->values.find(source);
        // A missing or non-finite value adds nothing, so a gap does not count as zero.
        if (it != s->values.end() && std::isfinite(it->second)) {
            const double v = it->second;
            // Buckets lie on a fixed grid of time: with a width of 0.5, a reading at 10.3 falls
            // into bucket 20 and one at 10.6 into 21.
            const long index = static_cast<long>(std::floor(now / h.width));
            if (h.buckets.empty() || h.buckets.back().index != index) {
                h.buckets.push_back(Bucket{index, now, v, v, v, 1});
            } else {
                Bucket &b = h.buckets.back();
                b.last = now;
                b.sum += v;
                b.max = std::max(b.max, v);
                b.min = std::min(b.min, v);
                b.count++;
            }
        }
        // This runs even when the source gave no value, so old readings still expire. The one
        // bucket over kBuckets is there because a window rarely starts on the grid and so touches
        // one more.
        while (!h.buckets.empty() && (h.buckets.front().last <= now - h.longest || h.buckets.size() > kBuckets + 1))
            h.buckets.pop_front();
    }
    for (const Window &w : windows_) {
        const History &h = history_[w.source];
        double sum = 0, top = -INFINITY, bottom = INFINITY;
        uint64_t count = 0;
        // Goes from the newest bucket back and stops at the first whose last reading is too old. A
        // bucket counts whole, so the oldest one may bring in readings from slightly before the
        // window.
        for (auto b = h.buckets.rbegin(); b != h.buckets.rend() && b->last > now - w.seconds; ++b) {
            sum += b->sum;
            count += b->count;
            top = std::max(top, b->max);
            bottom = std::min(bottom, b->min);
        }
        if (count == 0)
            continue;
        // The average weighs every reading the same, however far apart they were taken.
        s->values[w.name] = w.kind == 'a' ? sum / static_cast<double>(count) : w.kind == 'x' ? top : bottom;
    }
}

}  // namespace machine
