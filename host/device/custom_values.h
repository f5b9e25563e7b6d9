// Custom values: numbers and short texts that any program gives the pages (a room sensor, a build
// status, a queue length) as sources named custom.NAME. lcdctl serve keeps them for the pages
// drawn through it (lcdctl set); a plain lcdctl pages may read them from a file it watches
// (--values FILE). Everything here is bounded, so that a client cannot grow the service.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>


constexpr size_t kCustomValuesMax = 256;  // values held at once
constexpr size_t kCustomNameMax = 64;     // bytes of a whole name, "custom." included
constexpr size_t kCustomTextMax = 128;    // bytes of a text's UTF-8
constexpr long kCustomTtlMax = 7 * 86400; // seconds
// Updates a client connection may make: a burst of a whole store at once, then this many a second.
constexpr double kCustomUpdatesPerSecond = 50;
constexpr size_t kCustomValuesFileMax = 64 << 10;  // a --values file, and set --json's input

// One value, or an update of one.
struct CustomValue {
    std::string name;    // "custom.room"
    bool is_text = false;
    double number = 0;
    std::string text;
    // Seconds: of an update its time to live from now (0: it lasts until set again or removed);
    // of a value held, the time it has left (0: none).
    double ttl = 0;
    bool unset = false;  // an update that removes name
};

// Whether name is a custom source's: "custom." and then letters, digits and '_', with '-' and
// '.' inside only (no empty part), kCustomNameMax bytes at most. Else *why says what is wrong.
bool custom_name_valid(const std::string &name, std::string *why);
// Whether an update may be taken: its name, a finite number or a text of 1..kCustomTextMax bytes
// of UTF-8 without control characters, a ttl of 0 or 1..kCustomTtlMax seconds.
bool custom_update_valid(const CustomValue &v, std::string *why);
// VALUE as the command line gives it: a decimal number ("21.5", "-3", "1e3") is a number,
// anything else a text.
CustomValue custom_value_from_arg(const std::string &name, const std::string &arg);
// "21.5", or a text as it stands, for messages; the caller escapes it.
std::string custom_value_text(const CustomValue &v);

// The values held, each until its time to live is past. Safe from several threads: the service
// sets them on its thread while its pages read them on theirs.
class CustomValues {
public:
    // monotonic: seconds, for the times to live; tests fix it (default: the steady clock).
    explicit CustomValues(std::function<double()> monotonic = nullptr);
    // Takes the updates all or none. Returns true, or false with *why: an update refused (it
    // names which), or more than kCustomValuesMax values would be held.
    bool apply(const std::vector<CustomValue> &updates, std::string *why);
    // Holds exactly these values (valid ones, their ttl the time they have left): a copy of
    // another store's, as a client fetched them.
    void replace(const std::vector<CustomValue> &values);
    // The live values by name, each with the time it has left.
    std::vector<CustomValue> live() const;
    size_t size() const;
    // Puts the live values into a page's sample: numbers into values, texts into texts.
    void merge_into(std::map<std::string, double> *values, std::map<std::string, std::string> *texts) const;

private:
    struct Held {
        bool is_text = false;
        double number = 0;
        std::string text;
        double expires = 0;  // monotonic seconds; 0 for none
    };
    void drop_expired(double now);
    double now() const;

    mutable std::mutex m_;
    std::map<std::string, Held> held_;
    std::function<double()> monotonic_;
};

// The rate of updates of one client: a bucket of kCustomValuesMax updates, filled again at
// kCustomUpdatesPerSecond. take(n, now) takes n updates at monotonic second now when the bucket
// holds them (true), else takes none (false: the client is answered "busy").
class CustomUpdateRate {
public:
    bool take(size_t n, double now);

private:
    double tokens_ = static_cast<double>(kCustomValuesMax);
    double at_ = -1;
};

// Values as fields of the service's messages (device/serve.h): NAME KIND VALUE TTL for each,
// KIND "number", "text" or "unset", TTL seconds ("0" for none).
std::vector<std::string> custom_fields(const std::vector<CustomValue> &values);
// The values in f from index from on. Returns false with *why when they are not such groups (at
// most kCustomValuesMax); the values themselves are checked where they are taken.
bool custom_from_fields(const std::vector<std::string> &f, size_t from, std::vector<CustomValue> *out,
                        std::string *why);
