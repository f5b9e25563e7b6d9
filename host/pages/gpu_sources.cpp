// Graphics cards' sources (pages/gpu_sources.h). A card is found once, with what never changes
// while it is there (maker, name, driver, which of its files exist); each sample then reads only
// those files. NVIDIA's proprietary driver says little in sysfs, so its cards are read through
// the management library, opened and initialised once and matched to the drm cards by PCI bus id.
#include "pages/gpu_sources.h"

#include "base/outside_text.h"
#include "pages/machine_sources.h"
#include "pages/nvml_calls.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <initializer_list>
#include <map>
#include <memory>
#include <unistd.h>

namespace {

const size_t max_cards = 16;
const size_t max_name = 64;        // characters of a card's name or driver
const size_t max_file = 16 * 1024;  // a sysfs attribute is at most a page; pp_dpm_* are a few lines
const size_t max_entries = 256;    // entries of a folder looked at (drm, a card's hwmon, the PCI bus)

// A small /sys file, at most max_file bytes; false when missing, unreadable or longer.
bool read_small(const std::string &path, std::string *out)
{
    return machine::read_text(path, out, max_file, O_NONBLOCK);
}

bool read_number(const std::string &path, double *v)
{
    std::string t;
    if (path.empty() || !read_small(path, &t))
        return false;
    char *end = nullptr;
    errno = 0;
    double d = strtod(t.c_str(), &end);
    if (end == t.c_str() || errno != 0)
        return false;
    *v = d;
    return true;
}

std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// A name for the page: printable ASCII (others as '?'), at most max_name characters.
std::string short_name(const std::string &s)
{
    std::string out;
    for (char c : trim(s)) {
        if (out.size() == max_name)
            break;
        out += c >= 0x20 && c < 0x7f ? c : '?';
    }
    return out;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The number after prefix in a name made only of prefix and digits ("card1" -> 1), or -1.
long numbered(const char *name, const char *prefix)
{
    size_t n = strlen(prefix);
    if (strncmp(name, prefix, n) != 0 || name[n] == '\0' || strspn(name + n, "0123456789") != strlen(name + n) ||
        strlen(name + n) > 6)
        return -1;
    return strtol(name + n, nullptr, 10);
}

// The numbered entries prefixN of a folder, by number, at most max_entries looked at.
std::vector<long> numbered_entries(const std::string &dir, const char *prefix)
{
    std::vector<long> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    size_t seen = 0;
    while (dirent *e = readdir(d)) {
        if (++seen > max_entries)
            break;
        long n = numbered(e->d_name, prefix);
        if (n >= 0)
            out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// "0000:01:00.0" and "00000000:01:00.0" alike as "0000:01:00.0"; empty when it is not a bus id.
std::string bus_id(const std::string &s)
{
    unsigned domain, bus, device, function;
    char rest;
    if (sscanf(s.c_str(), "%x:%x:%x.%x%c", &domain, &bus, &device, &function, &rest) != 4)
        return "";
    char out[32];
    snprintf(out, sizeof out, "%04x:%02x:%02x.%x", domain & 0xffff, bus & 0xff, device & 0xff, function & 0xf);
    return out;
}

// KEY=value of a uevent file.
std::string uevent_value(const std::string &text, const std::string &key)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(at, key.size() + 1, key + "=") == 0)
            return text.substr(at + key.size() + 1, end - at - key.size() - 1);
        at = end + 1;
    }
    return "";
}

double monotonic_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What a card's drm folder and hwmon give, found once.
struct Card {
    long number = -1;
    std::string maker;  // "amd", "intel", "nvidia", or empty for another maker
    std::string name, driver, bus;
    // Numbers read for every sample: a file and what it becomes. Paths of files that exist.
    struct Reading {
        std::string field, path;
        double scale;
    };
    std::vector<Reading> readings;
    std::string pwm;                 // % of 255
    std::string power_average, power_input;  // µW
    std::string energy;              // µJ, for a power from two samples where no power file is
    std::string dpm_sclk, dpm_mclk;  // the clock marked "*" where the hwmon has no freq
    std::string vram_used, vram_total;
    std::string residency;  // Intel RC6 / idle residency in ms, for busy from two samples
    // Counters of the sample before.
    double prev_energy = 0, prev_residency = 0, prev_energy_at = 0, prev_residency_at = 0;
    bool have_energy = false, have_residency = false;
};

const char *maker_of(unsigned vendor)
{
    switch (vendor) {
    case 0x1002:
        return "amd";
    case 0x8086:
        return "intel";
    case 0x10de:
        return "nvidia";
    default:
        return "";
    }
}

const char *maker_title(const std::string &maker)
{
    return maker == "amd" ? "AMD" : maker == "intel" ? "Intel" : maker == "nvidia" ? "NVIDIA" : "";
}

std::string first_existing(std::initializer_list<std::string> paths)
{
    for (const std::string &p : paths)
        if (exists(p))
            return p;
    return "";
}

// The field of a hwmon temperature by its label, as the drivers name them (amdgpu edge, junction,
// mem; xe pkg, vram); an unlabelled temp1 is the card's main sensor (nouveau).
std::string temp_field(const std::string &label, int index)
{
    if (label == "edge" || label == "pkg" || (label.empty() && index == 1))
        return "temp";
    if (label == "junction" || label == "hotspot")
        return "temp_hotspot";
    if (label == "mem" || label == "vram")
        return "temp_mem";
    return "";
}

bool find_card(const std::string &drm, long number, Card *c)
{
    std::string dir = drm + "/card" + std::to_string(number), dev = dir + "/device", t;
    unsigned vendor = 0, device = 0;
    if (!read_small(dev + "/vendor", &t) || sscanf(t.c_str(), "%x", &vendor) != 1)
        return false;  // not a PCI device (a framebuffer of the firmware): no card to show
    if (read_small(dev + "/device", &t))
        sscanf(t.c_str(), "%x", &device);
    c->number = number;
    c->maker = maker_of(vendor);
    std::string uevent;
    read_small(dev + "/uevent", &uevent);
    c->bus = bus_id(uevent_value(uevent, "PCI_SLOT_NAME"));
    char link[256];
    ssize_t n = readlink((dev + "/driver").c_str(), link, sizeof link - 1);
    if (n > 0) {
        link[n] = '\0';
        const char *slash = strrchr(link, '/');
        c->driver = short_name(slash ? slash + 1 : link);
    } else {
        c->driver = short_name(uevent_value(uevent, "DRIVER"));
    }
    if (read_small(dev + "/product_name", &t) && !short_name(t).empty()) {
        c->name = short_name(t);
    } else {
        char ids[32];
        snprintf(ids, sizeof ids, "%04x:%04x", vendor & 0xffff, device & 0xffff);
        c->name = c->maker.empty() ? ids : std::string(maker_title(c->maker)) + " " + ids;
    }

    auto add = [&](const std::string &field, const std::string &path, double scale) {
        if (!path.empty() && exists(path))
            c->readings.push_back({field, path, scale});
    };
    add("busy", dev + "/gpu_busy_percent", 1);
    if (exists(dev + "/mem_info_vram_total")) {
        c->vram_used = dev + "/mem_info_vram_used";
        c->vram_total = dev + "/mem_info_vram_total";
    }
    std::vector<long> hwmons = numbered_entries(dev + "/hwmon", "hwmon");
    if (!hwmons.empty()) {
        std::string h = dev + "/hwmon/hwmon" + std::to_string(hwmons.front());
        for (int i = 1; i <= 4; i++) {
            std::string base = h + "/temp" + std::to_string(i), label;
            if (!exists(base + "_input"))
                continue;
            read_small(base + "_label", &label);
            std::string field = temp_field(trim(label), i);
            bool taken = std::any_of(c->readings.begin(), c->readings.end(),
                                     [&](const Card::Reading &r) { return r.field == field; });
            if (!field.empty() && !taken)
                add(field, base + "_input", 0.001);
        }
        add("fan", h + "/fan1_input", 1);
        if (exists(h + "/pwm1"))
            c->pwm = h + "/pwm1";
        if (exists(h + "/power1_average"))
            c->power_average = h + "/power1_average";
        if (exists(h + "/power1_input"))
            c->power_input = h + "/power1_input";
        if (c->power_average.empty() && c->power_input.empty() && exists(h + "/energy1_input"))
            c->energy = h + "/energy1_input";
        // freqN by label where there is one (sclk, mclk), else freq1 the core and freq2 memory.
        for (int i = 1; i <= 2; i++) {
            std::string base = h + "/freq" + std::to_string(i), label;
            if (!exists(base + "_input"))
                continue;
            read_small(base + "_label", &label);
            label = trim(label);
            add(label == "mclk" || (label.empty() && i == 2) ? "mem_clock" : "clock", base + "_input", 1e-6);
        }
    }
    auto has = [&](const char *field) {
        return std::any_of(c->readings.begin(), c->readings.end(), [&](const Card::Reading &r) { return r.field == field; });
    };
    if (!has("clock") && exists(dev + "/pp_dpm_sclk"))
        c->dpm_sclk = dev + "/pp_dpm_sclk";
    if (!has("mem_clock") && exists(dev + "/pp_dpm_mclk"))
        c->dpm_mclk = dev + "/pp_dpm_mclk";
    if (c->maker == "intel") {
        std::string gt = dir + "/gt/gt0", xe = dev + "/tile0/gt0";
        add("clock", first_existing({dir + "/gt_act_freq_mhz", gt + "/rps_act_freq_mhz", xe + "/freq0/act_freq"}), 1);
        add("clock_requested", first_existing({dir + "/gt_cur_freq_mhz", gt + "/rps_cur_freq_mhz", xe + "/freq0/cur_freq"}), 1);
        c->residency = first_existing({gt + "/rc6_residency_ms", dir + "/power/rc6_residency_ms", xe + "/gtidle/idle_residency_ms"});
    }
    return true;
}

// The clock of a pp_dpm_* table's line marked "*" ("1: 1900Mhz *"), in MHz.
bool dpm_clock(const std::string &path, double *mhz)
{
    std::string t;
    if (path.empty() || !read_small(path, &t))
        return false;
    size_t at = 0;
    while (at < t.size()) {
        size_t end = t.find('\n', at);
        if (end == std::string::npos)
            end = t.size();
        std::string line = t.substr(at, end - at);
        size_t colon = line.find(':');
        if (line.find('*') != std::string::npos && colon != std::string::npos) {
            char *stop = nullptr;
            double v = strtod(line.c_str() + colon + 1, &stop);
            if (stop != line.c_str() + colon + 1) {
                *mhz = v;
                return true;
            }
        }
        at = end + 1;
    }
    return false;
}

// One card's numbers and words before they are put under its names.
struct Reading {
    std::map<std::string, double> values;
    std::map<std::string, std::string> texts;
};

void read_card(Card *c, double now, Reading *r)
{
    r->texts["name"] = c->name;
    if (!c->driver.empty())
        r->texts["driver"] = c->driver;
    for (const Card::Reading &f : c->readings) {
        double v;
        if (read_number(f.path, &v))
            r->values[f.field] = v * f.scale;
    }
    double used, total, v;
    if (read_number(c->vram_used, &used) && read_number(c->vram_total, &total)) {
        r->values["vram_used"] = used;
        r->values["vram_total"] = total;
        if (total > 0)
            r->values["vram_percent"] = used * 100 / total;
    }
    if (read_number(c->pwm, &v))
        r->values["fan_percent"] = v * 100 / 255;
    if (read_number(c->power_average, &v) || read_number(c->power_input, &v))
        r->values["power"] = v / 1e6;
    if (read_number(c->energy, &v)) {
        if (c->have_energy && now > c->prev_energy_at && v >= c->prev_energy)
            r->values["power"] = (v - c->prev_energy) / 1e6 / (now - c->prev_energy_at);
        c->prev_energy = v;
        c->prev_energy_at = now;
        c->have_energy = true;
    }
    if (dpm_clock(c->dpm_sclk, &v))
        r->values["clock"] = v;
    if (dpm_clock(c->dpm_mclk, &v))
        r->values["mem_clock"] = v;
    if (read_number(c->residency, &v)) {
        // The time the engine slept between two samples: what is left of the interval it worked.
        double dt = (now - c->prev_residency_at) * 1000;
        if (c->have_residency && dt > 0 && v >= c->prev_residency)
            r->values["busy"] = std::min(100.0, std::max(0.0, 100 - (v - c->prev_residency) * 100 / dt));
        c->prev_residency = v;
        c->prev_residency_at = now;
        c->have_residency = true;
    }
}

// The management library, its functions and its devices, as found once.
struct Nvml {
    void *lib = nullptr;
    bool initialised = false;
    std::string note;  // why its cards are not read, once and for every sample
    nvmlShutdown_fn shutdown = nullptr;
    nvmlErrorString_fn error_string = nullptr;
    nvmlDeviceGetName_fn get_name = nullptr;
    nvmlDeviceGetUtilizationRates_fn get_utilization = nullptr;
    nvmlDeviceGetMemoryInfo_fn get_memory = nullptr;
    nvmlDeviceGetTemperature_fn get_temperature = nullptr;
    nvmlDeviceGetFanSpeed_fn get_fan = nullptr;
    nvmlDeviceGetClockInfo_fn get_clock = nullptr;
    nvmlDeviceGetPowerUsage_fn get_power = nullptr;
    nvmlDeviceGetPciInfo_fn get_pci = nullptr;
    struct Device {
        nvmlDevice_t handle = nullptr;
        std::string bus, name;
        unsigned index = 0;
    };
    std::vector<Device> devices;
    std::vector<std::string> device_notes;  // devices that could not be opened

    std::string error(nvmlReturn_t r) const
    {
        const char *e = error_string ? error_string(r) : nullptr;
        return outside_text(e ? e : ("error " + std::to_string(r)).c_str(), 120);
    }

    void open(const std::string &library)
    {
        std::string shown = outside_text(library);
        dlerror();
        lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            const char *m = dlerror();
            std::string e = m ? m : "unknown reason";
            if (e.compare(0, library.size() + 2, library + ": ") == 0)
                e.erase(0, library.size() + 2);  // the loader names the file too
            note = "NVIDIA: " + shown + " could not be loaded: " + outside_text(e, 200);
            return;
        }
        const char *missing = nullptr;
        auto find = [&](const char *name) -> void * {
            void *f = dlsym(lib, name);
            if (f == nullptr && missing == nullptr)
                missing = name;
            return f;
        };
        auto init = reinterpret_cast<nvmlInit_v2_fn>(find("nvmlInit_v2"));
        shutdown = reinterpret_cast<nvmlShutdown_fn>(find("nvmlShutdown"));
        error_string = reinterpret_cast<nvmlErrorString_fn>(find("nvmlErrorString"));
        auto count = reinterpret_cast<nvmlDeviceGetCount_v2_fn>(find("nvmlDeviceGetCount_v2"));
        auto handle = reinterpret_cast<nvmlDeviceGetHandleByIndex_v2_fn>(find("nvmlDeviceGetHandleByIndex_v2"));
        get_name = reinterpret_cast<nvmlDeviceGetName_fn>(find("nvmlDeviceGetName"));
        get_utilization = reinterpret_cast<nvmlDeviceGetUtilizationRates_fn>(find("nvmlDeviceGetUtilizationRates"));
        get_memory = reinterpret_cast<nvmlDeviceGetMemoryInfo_fn>(find("nvmlDeviceGetMemoryInfo"));
        get_temperature = reinterpret_cast<nvmlDeviceGetTemperature_fn>(find("nvmlDeviceGetTemperature"));
        get_fan = reinterpret_cast<nvmlDeviceGetFanSpeed_fn>(find("nvmlDeviceGetFanSpeed"));
        get_clock = reinterpret_cast<nvmlDeviceGetClockInfo_fn>(find("nvmlDeviceGetClockInfo"));
        get_power = reinterpret_cast<nvmlDeviceGetPowerUsage_fn>(find("nvmlDeviceGetPowerUsage"));
        // The newer PCI information where the library has it: same beginning, a longer end.
        get_pci = reinterpret_cast<nvmlDeviceGetPciInfo_fn>(dlsym(lib, "nvmlDeviceGetPciInfo_v3"));
        if (get_pci == nullptr)
            get_pci = reinterpret_cast<nvmlDeviceGetPciInfo_fn>(find("nvmlDeviceGetPciInfo"));
        if (missing != nullptr) {
            note = "NVIDIA: " + shown + " lacks " + missing;
            return;
        }
        nvmlReturn_t r = init();
        if (r != NVML_SUCCESS) {
            note = "NVIDIA: " + shown + " could not start: " + error(r);
            return;
        }
        initialised = true;
        unsigned n = 0;
        r = count(&n);
        if (r != NVML_SUCCESS) {
            note = "NVIDIA: " + shown + " could not count the cards: " + error(r);
            return;
        }
        for (unsigned i = 0; i < n && devices.size() < max_cards; i++) {
            Device d;
            d.index = i;
            r = handle(i, &d.handle);
            if (r != NVML_SUCCESS) {
                device_notes.push_back("NVIDIA: card " + std::to_string(i) + " of " + shown + " could not be opened: " + error(r));
                continue;
            }
            nvmlPciInfo_t pci;
            memset(&pci, 0, sizeof pci);
            if (get_pci(d.handle, &pci) == NVML_SUCCESS) {
                pci.busIdLegacy[sizeof pci.busIdLegacy - 1] = '\0';
                d.bus = bus_id(pci.busIdLegacy);
                if (d.bus.empty()) {
                    char b[32];
                    snprintf(b, sizeof b, "%04x:%02x:%02x.0", pci.domain & 0xffff, pci.bus & 0xff, pci.device & 0xff);
                    d.bus = b;
                }
            }
            char name[NVML_DEVICE_NAME_V2_BUFFER_SIZE] = {};
            if (get_name(d.handle, name, sizeof name) == NVML_SUCCESS) {
                name[sizeof name - 1] = '\0';
                d.name = short_name(name);
            }
            devices.push_back(d);
        }
    }

    // A device's numbers; false (with why in *why) when not one call answered.
    bool read(const Device &d, Reading *r, std::string *why) const
    {
        nvmlReturn_t first = NVML_SUCCESS;
        bool any = false;
        auto got = [&](nvmlReturn_t res) {
            if (res == NVML_SUCCESS)
                any = true;
            else if (first == NVML_SUCCESS)
                first = res;
            return res == NVML_SUCCESS;
        };
        nvmlUtilization_t u;
        if (got(get_utilization(d.handle, &u)))
            r->values["busy"] = u.gpu;
        nvmlMemory_t m;
        if (got(get_memory(d.handle, &m))) {
            r->values["vram_used"] = static_cast<double>(m.used);
            r->values["vram_total"] = static_cast<double>(m.total);
            if (m.total > 0)
                r->values["vram_percent"] = static_cast<double>(m.used) * 100 / static_cast<double>(m.total);
        }
        unsigned v;
        if (got(get_temperature(d.handle, NVML_TEMPERATURE_GPU, &v)))
            r->values["temp"] = v;
        if (got(get_fan(d.handle, &v)))
            r->values["fan_percent"] = v;
        if (got(get_clock(d.handle, NVML_CLOCK_GRAPHICS, &v)))
            r->values["clock"] = v;
        if (got(get_clock(d.handle, NVML_CLOCK_MEM, &v)))
            r->values["mem_clock"] = v;
        if (got(get_power(d.handle, &v)))
            r->values["power"] = v / 1000.0;
        if (!any)
            *why = error(first);
        return any;
    }

    ~Nvml()
    {
        if (initialised && shutdown)
            shutdown();
        if (lib)
            dlclose(lib);
    }
};

// Whether the PCI bus shows an NVIDIA display controller that nouveau does not drive, so that a
// missing library is worth a note: on a machine without one it is not.
bool nvidia_on_bus(const std::string &sys)
{
    std::string bus = sys + "/bus/pci/devices";
    DIR *d = opendir(bus.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    size_t seen = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || ++seen > max_entries)
            continue;
        std::string dev = bus + "/" + e->d_name, t;
        unsigned vendor = 0, cls = 0;
        if (read_small(dev + "/vendor", &t) && sscanf(t.c_str(), "%x", &vendor) == 1 && vendor == 0x10de &&
            read_small(dev + "/class", &t) && sscanf(t.c_str(), "%x", &cls) == 1 && (cls >> 16) == 0x03) {
            char link[256];
            ssize_t n = readlink((dev + "/driver").c_str(), link, sizeof link - 1);
            link[n > 0 ? n : 0] = '\0';
            const char *slash = strrchr(link, '/');
            if (strcmp(slash ? slash + 1 : link, "nouveau") != 0) {
                found = true;
                break;
            }
        }
    }
    closedir(d);
    return found;
}

}  // namespace

struct GpuSources::State {
    SourceRoots roots;
    std::map<long, Card> cards;  // by drm number
    std::unique_ptr<Nvml> nvml;  // opened on the first sample
    bool nvidia_seen = false;    // a drm card or a PCI display controller of NVIDIA's
};

GpuSources::GpuSources(const SourceRoots &roots) : st_(new State{roots, {}, nullptr, false})
{
    if (!st_->roots.monotonic)
        st_->roots.monotonic = monotonic_seconds;
}

GpuSources::~GpuSources() = default;

void GpuSources::sample(Sample *s)
{
    State &st = *st_;
    const double now = st.roots.monotonic();
    const std::string drm = st.roots.sys + "/class/drm";

    const bool have_drm = exists(drm);
    std::vector<long> numbers = numbered_entries(drm, "card");
    if (numbers.size() > max_cards)
        numbers.resize(max_cards);
    for (auto it = st.cards.begin(); it != st.cards.end();)
        it = std::find(numbers.begin(), numbers.end(), it->first) == numbers.end() ? st.cards.erase(it) : std::next(it);
    long highest = -1;
    for (long n : numbers) {
        highest = std::max(highest, n);
        if (st.cards.count(n) == 0) {
            Card c;
            if (find_card(drm, n, &c))
                st.cards[n] = std::move(c);
        }
    }
    // Each card by its drm number, then its readings.
    std::map<long, Reading> readings;
    std::map<long, std::string> makers;
    for (auto &[n, c] : st.cards) {
        read_card(&c, now, &readings[n]);
        makers[n] = c.maker;
        st.nvidia_seen |= c.maker == "nvidia" && c.driver != "nouveau";
    }

    if (!st.nvml) {
        st.nvml.reset(new Nvml);
        st.nvml->open(st.roots.nvml_library);
        st.nvidia_seen |= nvidia_on_bus(st.roots.sys);
    }
    const Nvml &nv = *st.nvml;
    if (!nv.note.empty() && (nv.lib != nullptr || st.nvidia_seen))
        s->notes.push_back(nv.note);
    for (const std::string &n : nv.device_notes)
        s->notes.push_back(n);
    for (const Nvml::Device &d : nv.devices) {
        long n = -1;
        for (const auto &[k, c] : st.cards)
            if (!d.bus.empty() && c.bus == d.bus)
                n = k;
        if (n < 0) {
            if (readings.size() >= max_cards)
                continue;
            n = ++highest;
            readings[n].texts["driver"] = "nvidia";
            makers[n] = "nvidia";
        }
        Reading &r = readings[n];
        if (!d.name.empty())
            r.texts["name"] = d.name;
        std::string why;
        if (!nv.read(d, &r, &why))
            s->notes.push_back("NVIDIA: gpu." + std::to_string(n) + " (" + (d.name.empty() ? "card " + std::to_string(d.index) : d.name) +
                               ") did not answer: " + why);
    }

    std::map<std::string, int> of_maker;
    for (const auto &[n, r] : readings) {
        std::vector<std::string> prefixes = {"gpu." + std::to_string(n) + "."};
        const std::string &maker = makers[n];
        if (!maker.empty())
            prefixes.push_back("gpu." + maker + "." + std::to_string(of_maker[maker]++) + ".");
        for (const std::string &p : prefixes) {
            for (const auto &[f, v] : r.values)
                s->values[p + f] = v;
            for (const auto &[f, t] : r.texts)
                s->texts[p + f] = t;
        }
    }
    // None where the kernel has no drm at all (a container, a tree without it), as other kinds do.
    if (have_drm || !readings.empty())
        s->values["gpu.count"] = static_cast<double>(readings.size());
}
