/*
 * Checks custom values, holds them by name with an optional expiry, and turns them into flat
 * string lists and back. Updates go through custom_update_valid before apply stores them, and
 * replace puts a fetched list through the same check before it swaps the whole map. Storing turns
 * a time to live into a moment on the holder's own clock, and live turns it back into seconds
 * left, so two processes need not share a clock. The mutex guards the map, and the clock is read
 * before it is taken.
 */
#include "device/custom_values.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "base/outside_text.h"

namespace {

bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether text is well-formed UTF-8 without control characters (C0, DEL, C1): a text is drawn on
// the page and printed by lcdctl sources, one line each.
bool plain_utf8(const std::string &text, std::string *why)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned c = p[i];
        // The lead byte gives the length; 0 marks a byte that cannot start a sequence, such as a
        // stray continuation byte 0x80..0xbf. The check after it also keeps p[i + k] within the
        // text.
        size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
        if (len == 0 || i + len > n) {
            *why = "it is not UTF-8";
            return false;
        }
        // The mask keeps the lead byte's payload bits and each continuation byte adds six: for e2
        // 82 ac, 0xe2 & 0x0f is 2, then 0x82, then 0x20ac.
        unsigned cp = len == 1 ? c : c & (0x7f >> len);
        for (size_t k = 1; k < len; k++) {
            if ((p[i + k] & 0xc0) != 0x80) {
                *why = "it is not UTF-8";
                return false;
            }
            cp = (cp << 6) | (p[i + k] & 0x3f);
        }
        // The smallest code point each length may carry, indexed by len. Without it c0 af would
        // pass as a second spelling of 0x2f, which fits in one byte.
        static const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            *why = "it is not UTF-8";
            return false;
        }
        if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) {
            *why = "it holds a control character";
            return false;
        }
        i += len;
    }
    return true;
}

double steady_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool custom_name_valid(const std::string &name, std::string *why)
{
    static const char prefix[] = "custom.";
    const size_t p = sizeof prefix - 1;
    if (name.compare(0, p, prefix) != 0 || name.size() == p) {
        *why = "a custom value's name is custom.NAME";
        return false;
    }
    if (name.size() > kCustomNameMax) {
        *why = "a name has at most " + std::to_string(kCustomNameMax) + " bytes";
        return false;
    }
    for (size_t i = p; i < name.size(); i++) {
        const char c = name[i];
        // Neither the first nor the last character after the prefix, so name[i - 1] and name[i +
        // 1] below stay within the name.
        const bool inside = i > p && i + 1 < name.size();
        if (name_char(c))
            continue;
        // Two separators never stand side by side: "custom.a-b.c" passes, "custom.a--b" and
        // "custom.a.-b" do not. For '-' the next character need not be looked at, since a
        // separator there fails on its own turn by what precedes it.
        if ((c == '-' || c == '.') && inside && name_char(name[i - 1]) && (c == '-' || name_char(name[i + 1])))
            continue;
        *why = "a name after custom. has letters, digits and _, with - and . inside only";
        return false;
    }
    return true;
}

bool custom_update_valid(const CustomValue &v, std::string *why)
{
    std::string w;
    if (!custom_name_valid(v.name, &w)) {
        *why = outside_text(v.name, 80) + ": " + w;
        return false;
    }
    // A removal needs only a valid name; its number, text and time to live are not looked at.
    if (v.unset)
        return true;
    // 0 means no expiry, and a fraction such as 0.5 is refused. Written as a negated range so that
    // NaN, which fails every comparison, is refused too.
    if (!(v.ttl == 0 || (v.ttl >= 1 && v.ttl <= kCustomTtlMax))) {
        *why = v.name + ": a time to live is 1.." + std::to_string(kCustomTtlMax) + " seconds";
        return false;
    }
    if (!v.is_text && !std::isfinite(v.number)) {
        *why = v.name + ": not a finite number";
        return false;
    }
    if (v.is_text && v.text.empty()) {
        *why = v.name + ": an empty text (--unset removes a value)";
        return false;
    }
    if (v.is_text && v.text.size() > kCustomTextMax) {
        *why = v.name + ": a text has at most " + std::to_string(kCustomTextMax) + " bytes, not " +
               std::to_string(v.text.size());
        return false;
    }
    if (v.is_text && !plain_utf8(v.text, &w)) {
        *why = v.name + ": the text " + outside_text(v.text, 80) + " is refused: " + w;
        return false;
    }
    return true;
}

CustomValue custom_value_from_arg(const std::string &name, const std::string &arg)
{
    CustomValue v;
    v.name = name;
    // Decimal only: "0x10", "inf" and "nan" are texts, as is anything with blanks.
    char *end = nullptr;
    // The character filter lets through oddities such as "1-2", where strtod stops early and *end
    // is not the terminator, and "1e999", which overflows to infinity; both become texts. end is
    // set only when decimal is true, hence the order of the test below.
    const bool decimal = !arg.empty() && arg.find_first_not_of("0123456789+-.eE") == std::string::npos &&
                         arg.find_first_of("0123456789") != std::string::npos;
    double d = decimal ? strtod(arg.c_str(), &end) : 0;
    if (decimal && *end == '\0' && std::isfinite(d)) {
        v.number = d;
    } else {
        v.is_text = true;
        v.text = arg;
    }
    return v;
}

std::string custom_value_text(const CustomValue &v)
{
    if (v.is_text)
        return v.text;
    char buf[40];
    // Fifteen digits show 0.1 as "0.1"; custom_fields uses seventeen, which bring back the exact
    // double but would show 0.10000000000000001.
    snprintf(buf, sizeof buf, "%.15g", v.number);
    return buf;
}

CustomValues::CustomValues(std::function<double()> monotonic) : monotonic_(std::move(monotonic))
{
    // Calling an empty std::function throws, so the steady clock stands in when no clock is given.
    if (!monotonic_)
        monotonic_ = steady_seconds;
}

double CustomValues::now() const
{
    return monotonic_();
}

// Takes no lock itself: the caller must hold m_. A value is gone at the very moment t reaches its
// expiry, the same test that live and merge_into use.
void CustomValues::drop_expired(double t)
{
    for (auto it = held_.begin(); it != held_.end();)
        it = it->second.expires != 0 && it->second.expires <= t ? held_.erase(it) : std::next(it);
}

bool CustomValues::apply(const std::vector<CustomValue> &updates, std::string *why)
{
    // The whole batch is checked before anything is stored, so one bad update leaves the held
    // values as they were.
    for (const CustomValue &u : updates)
        if (!custom_update_valid(u, why))
            return false;
    const double t = now();
    std::lock_guard<std::mutex> l(m_);
    drop_expired(t);
    // All or none: the count is checked as the updates would leave it.
    size_t count = held_.size();
    // Lets a name that comes twice in a batch be counted right: for a new name, set then unset
    // adds one and takes it away again, though held_ does not change in this loop.
    std::map<std::string, bool> after;  // name -> held once the updates before it are taken
    for (const CustomValue &u : updates) {
        auto a = after.find(u.name);
        const bool was = a != after.end() ? a->second : held_.count(u.name) != 0;
        if (u.unset && was)
            count--;
        else if (!u.unset && !was)
            count++;
        after[u.name] = !u.unset;
        // Tested after each update, so order counts: with the map full, unsetting one name and
        // then setting a new one passes, while the reverse order is refused.
        if (count > kCustomValuesMax) {
            *why = u.name + ": " + std::to_string(kCustomValuesMax) +
                   " values are held, the most there may be (remove one with --unset, or give values a --ttl)";
            return false;
        }
    }
    for (const CustomValue &u : updates) {
        if (u.unset) {
            held_.erase(u.name);
            continue;
        }
        // Finds or creates the entry, then sets every field, so nothing of an earlier value
        // survives. An update with ttl 0 thus also lifts an expiry set before.
        Held &h = held_[u.name];
        h.is_text = u.is_text;
        h.number = u.is_text ? 0 : u.number;
        h.text = u.is_text ? u.text : std::string();
        h.expires = u.ttl > 0 ? t + u.ttl : 0;
    }
    return true;
}

void CustomValues::replace(const std::vector<CustomValue> &values)
{
    const double t = now();
    std::map<std::string, Held> fresh;
    std::string ignored;
    for (const CustomValue &v : values) {
        // A value fetched may have well under a second left: only the bounds of an update matter.
        CustomValue check = v;
        // The real time left is tested separately below: 0.4 seconds is fine here, though
        // custom_update_valid would refuse it as under one second.
        check.ttl = 0;
        // A value that fails is skipped and the rest are still taken, unlike in apply.
        if (v.unset || v.ttl < 0 || v.ttl > kCustomTtlMax || !custom_update_valid(check, &ignored) ||
            fresh.size() >= kCustomValuesMax)
            continue;
        Held &h = fresh[v.name];
        h.is_text = v.is_text;
        h.number = v.is_text ? 0 : v.number;
        h.text = v.is_text ? v.text : std::string();
        h.expires = v.ttl > 0 ? t + v.ttl : 0;
    }
    // The new map is built without the lock, which is held just for the swap. fresh was declared
    // earlier, so the old values are freed after the lock is released.
    std::lock_guard<std::mutex> l(m_);
    held_.swap(fresh);
}

std::vector<CustomValue> CustomValues::live() const
{
    const double t = now();
    std::lock_guard<std::mutex> l(m_);
    std::vector<CustomValue> out;
    for (const auto &[name, h] : held_) {
        // Expired values are passed over, not erased, as this method is const; apply drops them
        // later.
        if (h.expires != 0 && h.expires <= t)
            continue;
        CustomValue v;
        v.name = name;
        v.is_text = h.is_text;
        v.number = h.number;
        v.text = h.text;
        v.ttl = h.expires != 0 ? h.expires - t : 0;
        out.push_back(std::move(v));
    }
    return out;
}

// Counts unexpired values only. It locks m_ through live, so it must not be called with m_ already
// held.
size_t CustomValues::size() const
{
    return live().size();
}

// A live custom value takes the place of whatever either map has under its name, and is erased
// from the other map so that a name is not both number and text. An expired one leaves both maps
// untouched.
void CustomValues::merge_into(std::map<std::string, double> *values, std::map<std::string, std::string> *texts) const
{
    const double t = now();
    std::lock_guard<std::mutex> l(m_);
    for (const auto &[name, h] : held_) {
        if (h.expires != 0 && h.expires <= t)
            continue;
        if (h.is_text) {
            (*texts)[name] = h.text;
            values->erase(name);
        } else {
            (*values)[name] = h.number;
            texts->erase(name);
        }
    }
}

bool CustomUpdateRate::take(size_t n, double now)
{
    // Refills by the time passed since the last call, up to kCustomValuesMax tokens; a negative
    // at_ means there is no earlier call to count from.
    if (at_ >= 0 && now > at_)
        tokens_ = std::min(static_cast<double>(kCustomValuesMax), tokens_ + (now - at_) * kCustomUpdatesPerSecond);
    at_ = now;
    // A refused batch costs no tokens, but at_ has moved on, as the time up to now is already
    // credited.
    if (static_cast<double>(n) > tokens_)
        return false;
    tokens_ -= static_cast<double>(n);
    return true;
}

// Writes four strings per value, in the order custom_from_fields expects: the number 21.5 under
// custom.t with 60 seconds gives "custom.t", "number", "21.5", "60.000".
std::vector<std::string> custom_fields(const std::vector<CustomValue> &values)
{
    std::vector<std::string> f;
    for (const CustomValue &v : values) {
        char ttl[32];
        snprintf(ttl, sizeof ttl, "%.3f", v.ttl);
        char number[40];
        snprintf(number, sizeof number, "%.17g", v.number);
        f.push_back(v.name);
        f.push_back(v.unset ? "unset" : v.is_text ? "text" : "number");
        f.push_back(v.unset ? "" : v.is_text ? v.text : number);
        f.push_back(v.ttl > 0 ? ttl : "0");
    }
    return f;
}

// Checks the form only; names, text content and finite numbers are left to custom_update_valid,
// which apply and replace call. After a refusal *out may hold the values read before it, so go by
// the return value.
bool custom_from_fields(const std::vector<std::string> &f, size_t from, std::vector<CustomValue> *out,
                        std::string *why)
{
    out->clear();
    // from is compared first because the unsigned subtraction would wrap. Ten strings read from
    // index 2 leave eight, so two values; none left is a valid empty list.
    if (from > f.size() || (f.size() - from) % 4 != 0 || (f.size() - from) / 4 > kCustomValuesMax) {
        *why = "values come as NAME KIND VALUE TTL, at most " + std::to_string(kCustomValuesMax) + " of them";
        return false;
    }
    for (size_t i = from; i < f.size(); i += 4) {
        CustomValue v;
        v.name = f[i];
        const std::string &kind = f[i + 1], &value = f[i + 2], &ttl = f[i + 3];
        char *end = nullptr;
        if (kind == "unset") {
            v.unset = true;
        } else if (kind == "text") {
            v.is_text = true;
            v.text = value;
        } else if (kind == "number" && !value.empty() && value.size() < 40) {
            v.number = strtod(value.c_str(), &end);
            if (*end != '\0') {
                *why = "a number is decimal text";
                return false;
            }
        } else {
            *why = "a value's KIND is number, text or unset";
            return false;
        }
        // Reset so that null afterwards means strtod was not run on the time to live, since end
        // may still point into the number's text.
        end = nullptr;
        v.ttl = ttl.empty() || ttl.size() > 20 ? -1 : strtod(ttl.c_str(), &end);
        // The negated comparison refuses NaN along with negative times.
        if (end == nullptr || *end != '\0' || !(v.ttl >= 0)) {
            *why = "a time to live is seconds, 0 for none";
            return false;
        }
        out->push_back(std::move(v));
    }
    return true;
}
