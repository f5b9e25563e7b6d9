// Theme files: strict JSON (nlohmann-json), every field checked so that a typing error in a
// theme is reported where it is rather than drawn wrongly.
#include "pages/theme.h"

#include "base/file_read.h"
#include "pages/sources.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

using nlohmann::json;

namespace {

const char *const kTypeNames[] = {"text", "bar", "ring", "graph", "image"};
constexpr int kSide = 400;

// Thrown inside this file only; parse_theme turns it into its message.
struct ThemeError {
    std::string field;
    std::string what;
};

[[noreturn]] void fail(const std::string &field, const std::string &what)
{
    throw ThemeError{field, what};
}

std::string type_name(const json &v)
{
    switch (v.type()) {
    case json::value_t::object:
        return "an object";
    case json::value_t::array:
        return "a list";
    case json::value_t::string:
        return "a string";
    case json::value_t::boolean:
        return "true or false";
    case json::value_t::null:
        return "null";
    default:
        return "a number";
    }
}

double number(const json &o, const char *key, double lo, double hi)
{
    const json &v = o.at(key);
    if (!v.is_number())
        fail(key, "must be a number, not " + type_name(v));
    double d = v.get<double>();
    if (!std::isfinite(d) || d < lo || d > hi) {
        std::ostringstream s;
        s << "must be from " << lo << " to " << hi << ", not " << v.dump();
        fail(key, s.str());
    }
    return d;
}

int integer(const json &o, const char *key, int lo, int hi)
{
    const json &v = o.at(key);
    std::string range = "must be from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not " +
                        (v.is_number() ? v.dump() : "");
    if (v.is_number_float()) {
        // Whole numbers beyond 64 bits are read as floating point: out of range all the same.
        double d = v.get<double>();
        if (std::floor(d) == d && (d < lo || d > hi))
            fail(key, range);
    }
    if (!v.is_number_integer())
        fail(key, "must be a whole number, not " + (v.is_number() ? v.dump() : type_name(v)));
    // Above the largest signed 64-bit number, a whole number is only held unsigned.
    if (v.is_number_unsigned() && v.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX))
        fail(key, range);
    long long n = v.get<long long>();
    if (n < lo || n > hi)
        fail(key, range);
    return static_cast<int>(n);
}

std::string string(const json &o, const char *key, bool allow_empty = false)
{
    const json &v = o.at(key);
    if (!v.is_string())
        fail(key, "must be a string, not " + type_name(v));
    std::string s = v.get<std::string>();
    if (s.empty() && !allow_empty)
        fail(key, "must not be empty");
    return s;
}

bool boolean(const json &o, const char *key)
{
    const json &v = o.at(key);
    if (!v.is_boolean())
        fail(key, "must be true or false, not " + type_name(v));
    return v.get<bool>();
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

Rgba colour(const json &o, const char *key)
{
    static const std::map<std::string, const char *> names = {
        {"black", "#000000"}, {"white", "#ffffff"}, {"grey", "#808080"}, {"gray", "#808080"},
        {"red", "#ff0000"},   {"green", "#00c000"}, {"blue", "#0000ff"}, {"yellow", "#ffff00"},
        {"orange", "#ff8000"}, {"transparent", "#00000000"},
    };
    std::string s = string(o, key);
    auto named = names.find(s);
    if (named != names.end())
        s = named->second;
    bool ok = s[0] == '#' && (s.size() == 7 || s.size() == 9);
    for (size_t i = 1; ok && i < s.size(); i++)
        ok = hex_digit(s[i]) >= 0;
    if (!ok)
        fail(key, "must be #RRGGBB, #RRGGBBAA or a colour name, not \"" + s + "\"");
    auto byte = [&](size_t i) { return (hex_digit(s[i]) * 16 + hex_digit(s[i + 1])) / 255.0; };
    return Rgba{byte(1), byte(3), byte(5), s.size() == 9 ? byte(7) : 1.0};
}

void check_fields(const json &o, const std::set<std::string> &known)
{
    for (auto it = o.begin(); it != o.end(); ++it)
        if (known.count(it.key()) == 0)
            fail(it.key(), "unknown field");
}

void check_format(const std::string &format, const char *key)
{
    std::vector<std::string> names, styles;
    std::string err;
    if (!format_sources(format, &names, &err, &styles))
        fail(key, err);
    for (size_t i = 0; i < names.size(); i++) {
        if (!source_name_valid(names[i]))
            fail(key, "unknown source \"" + names[i] + "\"");
        if (!format_style_valid(names[i], styles[i]))
            fail(key, "\"" + styles[i] + "\" is not a format for " + names[i] +
                          (names[i] == "clock"  ? " (a strftime format like %H:%M)"
                           : names[i] == "date" ? " (a strftime format like %d.%m.%Y)"
                                                : " (a printf number like .1f, bytes or rate)"));
    }
}

std::string source(const json &o, bool each_core = false)
{
    if (!o.contains("source"))
        fail("source", "missing");
    std::string s = string(o, "source");
    if (s == kEachCore) {
        if (!each_core)
            fail("source", "\"cpu.*\" (a bar for each core) is for bars only");
        return s;
    }
    if (!source_name_valid(s))
        fail("source", "unknown source \"" + s + "\"");
    return s;
}

void range(const json &o, Widget *w, bool allow_auto)
{
    if (o.contains("min"))
        w->min = number(o, "min", -1e15, 1e15);
    if (o.contains("max")) {
        if (allow_auto && o.at("max").is_string() && o.at("max").get<std::string>() == "auto")
            w->auto_max = true;
        else if (allow_auto && !o.at("max").is_number())
            fail("max", "must be a number or \"auto\", not " + type_name(o.at("max")));
        else
            w->max = number(o, "max", -1e15, 1e15);
    }
    if (!w->auto_max && w->max <= w->min)
        fail("max", "must be larger than min");
}

Widget widget(const json &o)
{
    if (!o.is_object())
        fail("", "must be an object, not " + type_name(o));
    Widget w;
    if (!o.contains("type"))
        fail("type", "missing");
    std::string type = string(o, "type");
    int t = 0;
    while (t < 5 && type != kTypeNames[t])
        t++;
    if (t == 5)
        fail("type", "must be text, bar, ring, graph or image, not \"" + type + "\"");
    w.type = static_cast<WidgetType>(t);

    std::set<std::string> known = {"type", "id", "x", "y", "w", "h", "color"};
    switch (w.type) {
    case WidgetType::text:
        known.insert({"format", "font", "align"});
        break;
    case WidgetType::bar:
        known.insert({"source", "min", "max", "track", "direction"});
        break;
    case WidgetType::ring:
        known.insert({"source", "min", "max", "track", "thickness", "format", "font"});
        break;
    case WidgetType::graph:
        known.insert({"source", "min", "max", "track", "history", "line_width", "fill"});
        break;
    case WidgetType::image:
        known.insert({"file"});
        break;
    }
    check_fields(o, known);
    if (o.contains("id"))
        w.id = string(o, "id");

    for (const char *k : {"x", "y", "w", "h"})
        if (!o.contains(k))
            fail(k, "missing");
    w.x = integer(o, "x", 0, kSide - 1);
    w.y = integer(o, "y", 0, kSide - 1);
    w.w = integer(o, "w", 1, kSide - w.x);
    w.h = integer(o, "h", 1, kSide - w.y);
    if (o.contains("color"))
        w.color = colour(o, "color");
    if (o.contains("track"))
        w.track = colour(o, "track");
    if (o.contains("font")) {
        w.font = string(o, "font");
        std::string why;
        if (!split_font(w.font, nullptr, nullptr, &why))
            fail("font", why);
    } else if (w.type == WidgetType::ring) {
        w.font = "DejaVu Sans 16";
    }

    switch (w.type) {
    case WidgetType::text:
        if (!o.contains("format"))
            fail("format", "missing");
        w.format = string(o, "format", true);
        check_format(w.format, "format");
        if (o.contains("align")) {
            std::string a = string(o, "align");
            if (a == "left")
                w.align = Align::left;
            else if (a == "center")
                w.align = Align::center;
            else if (a == "right")
                w.align = Align::right;
            else
                fail("align", "must be left, center or right, not \"" + a + "\"");
        }
        break;
    case WidgetType::bar:
        w.source = source(o, true);
        range(o, &w, false);
        if (o.contains("direction")) {
            std::string d = string(o, "direction");
            if (d != "horizontal" && d != "vertical")
                fail("direction", "must be horizontal or vertical, not \"" + d + "\"");
            w.vertical = d == "vertical";
        }
        break;
    case WidgetType::ring:
        w.source = source(o);
        range(o, &w, false);
        if (o.contains("thickness"))
            w.thickness = number(o, "thickness", 1, std::min(w.w, w.h) / 2.0);
        if (o.contains("format")) {
            w.format = string(o, "format", true);
            check_format(w.format, "format");
        }
        break;
    case WidgetType::graph:
        w.source = source(o);
        range(o, &w, true);
        if (o.contains("history"))
            w.history = integer(o, "history", 2, 3600);
        if (o.contains("line_width"))
            w.line_width = number(o, "line_width", 0.5, 20);
        if (o.contains("fill"))
            w.fill = boolean(o, "fill");
        break;
    case WidgetType::image:
        if (!o.contains("file"))
            fail("file", "missing");
        w.file = string(o, "file");
        break;
    }
    return w;
}

// "line L, column C" of byte offset pos (counted from 1 as the parser does).
std::string position(const std::string &text, size_t pos)
{
    size_t line = 1, col = 1;
    for (size_t i = 0; i + 1 < pos && i < text.size(); i++) {
        if (text[i] == '\n') {
            line++;
            col = 1;
        } else {
            col++;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(col);
}

std::string widget_label(size_t index, const json &o)
{
    std::string label = "widget " + std::to_string(index);
    if (!o.is_object())
        return label;
    std::string type = o.contains("type") && o["type"].is_string() ? o["type"].get<std::string>() : "";
    std::string id = o.contains("id") && o["id"].is_string() ? o["id"].get<std::string>() : "";
    if (!type.empty() && !id.empty())
        label += " (" + type + " \"" + id + "\")";
    else if (!type.empty() || !id.empty())
        label += " (" + (type.empty() ? "\"" + id + "\"" : type) + ")";
    return label;
}

// The place of a number too large for a double, which stops the parser: the path to it is
// followed once more with the events of a parse, as far as the parser gets. The widget's type
// and id are known if they come before the number.
class NumberPlace : public nlohmann::json_sax<json> {
public:
    // "widget 2 (bar \"cpu\"): field \"x\": " or as much of it as applies, and the number.
    std::string where, number;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t &) override { return value(); }
    bool binary(binary_t &) override { return value(); }
    bool string(string_t &v) override
    {
        if (path_.size() == 3 && in_widgets() && (path_[2].key == "type" || path_[2].key == "id"))
            widget_[path_[2].key] = v;
        return value();
    }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t &k) override
    {
        path_.back().key = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string &token, const json::exception &) override
    {
        number = token;
        std::string field;
        if (in_widgets()) {
            where = widget_label(path_[1].index, widget_) + ": ";
            if (path_.size() >= 3 && path_[2].object)
                field = path_[2].key;
        } else if (!path_.empty() && path_[0].key == "background" && path_.size() >= 2 && path_[1].object) {
            where = "background: ";
            field = path_[1].key;
        } else if (!path_.empty() && path_[0].object) {
            field = path_[0].key;
        }
        if (!field.empty())
            where += "field \"" + field + "\": ";
        return false;
    }

private:
    struct Level {
        bool object;
        size_t index;     // of the value being read, in a list
        std::string key;  // of the value being read, in an object
    };
    std::vector<Level> path_;
    json widget_ = json::object();  // what was read of the widget's type and id

    bool in_widgets() const
    {
        return path_.size() >= 2 && path_[0].object && path_[0].key == "widgets" && !path_[1].object;
    }
    bool open(bool object)
    {
        path_.push_back({object, 0, ""});
        return true;
    }
    bool close()
    {
        path_.pop_back();
        return value();
    }
    bool value()
    {
        if (!path_.empty() && !path_.back().object)
            path_.back().index++;
        if (path_.size() == 2 && in_widgets())
            widget_ = json::object();
        return true;
    }
};

}  // namespace

bool parse_theme(const std::string &text, const std::string &name, Theme *t, std::string *err)
{
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error &e) {
        size_t end = text.find_last_not_of(" \t\r\n");
        if (end == std::string::npos || e.byte > end + 1)
            *err = name + ": incomplete: the file ends before the theme does";
        else
            *err = name + ": " + position(text, e.byte) + ": not valid JSON";
        return false;
    } catch (const json::out_of_range &) {
        NumberPlace place;
        json::sax_parse(text, &place);
        *err = name + ": " + place.where + place.number + " is too large a number";
        return false;
    }

    Theme th;
    th.name = name;
    std::string where;
    try {
        if (!doc.is_object())
            fail("", "a theme is a JSON object, not " + type_name(doc));
        check_fields(doc, {"name", "background", "rotation", "widgets"});
        if (doc.contains("name"))
            string(doc, "name", true);
        if (doc.contains("rotation")) {
            int r = integer(doc, "rotation", 0, 270);
            if (r % 90 != 0)
                fail("rotation", "must be 0, 90, 180 or 270, not " + std::to_string(r));
            th.rotation = r;
            th.rotation_set = true;
        }
        if (doc.contains("background")) {
            const json &b = doc["background"];
            if (b.is_string()) {
                th.background = colour(doc, "background");
            } else if (b.is_object()) {
                where = "background: ";
                check_fields(b, {"color", "image"});
                if (b.contains("color"))
                    th.background = colour(b, "color");
                if (b.contains("image"))
                    th.background_image = string(b, "image");
                where.clear();
            } else {
                fail("background", "must be a colour or an object with color and image, not " + type_name(b));
            }
        }
        if (!doc.contains("widgets"))
            fail("widgets", "missing");
        const json &ws = doc["widgets"];
        if (!ws.is_array())
            fail("widgets", "must be a list, not " + type_name(ws));
        for (size_t i = 0; i < ws.size(); i++) {
            where = widget_label(i, ws[i]) + ": ";
            th.widgets.push_back(widget(ws[i]));
        }
    } catch (const ThemeError &e) {
        *err = name + ": " + where + (e.field.empty() ? "" : "field \"" + e.field + "\": ") + e.what;
        return false;
    } catch (const json::exception &e) {
        *err = name + ": " + where + e.what();
        return false;
    }
    th.base_dir = t->base_dir;
    th.builtin = t->builtin;
    *t = std::move(th);
    return true;
}

bool load_theme_file(const std::string &path, Theme *t, std::string *err)
{
    // A theme is a few KB (the largest built-in one 4 KB); a MiB leaves room for any.
    static const FileKind theme_file = {"a theme", size_t(1) << 20};
    std::string text;
    if (read_whole_file(path, theme_file, &text, err) != 0)
        return false;
    size_t slash = path.rfind('/');
    t->base_dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    t->builtin = false;
    return parse_theme(text, path, t, err);
}

bool load_theme(const std::string &name, Theme *t, std::string *err)
{
    bool is_path = name.find('/') != std::string::npos ||
                   (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0);
    if (is_path)
        return load_theme_file(name, t, err);
    size_t len = 0;
    const unsigned char *data = builtin_file(name + ".json", &len);
    if (data == nullptr) {
        std::string list;
        for (const std::string &n : builtin_theme_names())
            list += (list.empty() ? "" : ", ") + n;
        *err = name + ": no such built-in theme (" + list + "; or give a file: ./" + name + ".json)";
        return false;
    }
    t->base_dir.clear();
    t->builtin = true;
    return parse_theme(std::string(reinterpret_cast<const char *>(data), len), name, t, err);
}

bool source_name_valid(const std::string &whole)
{
    // A window over a number: NAME@avgN, NAME@maxN or NAME@minN, N seconds from 1 to 3600.
    const size_t at = whole.find('@');
    if (at != std::string::npos) {
        const std::string w = whole.substr(at + 1);
        if (w.size() < 4 || (w.compare(0, 3, "avg") != 0 && w.compare(0, 3, "max") != 0 && w.compare(0, 3, "min") != 0) ||
            w.size() > 7 || w.find_first_not_of("0123456789", 3) != std::string::npos || w[3] == '0' ||
            atol(w.c_str() + 3) > 3600)
            return false;
        const std::string base = whole.substr(0, at);
        return base != "clock" && base != "date" && source_name_valid(base);
    }
    const std::string &name = whole;
    static const char *const exact[] = {"clock", "date", "cpu.total", "cpu.count", "load.1", "load.5", "load.15",
                                        "mem.total", "mem.used", "mem.available", "mem.used_percent",
                                        "swap.total", "swap.used", "swap.used_percent", "net.rx", "net.tx",
                                        "temp.max", "page.count", "uptime", "cpu.freq.avg", "cpu.freq.max",
                                        "cpu.temp", "cpu.temp.max", "cpu.power", "gpu.count", "io.read", "io.write",
                                        "ac.online"};
    for (const char *e : exact)
        if (name == e)
            return true;
    auto starts = [&](const char *p) { return name.compare(0, strlen(p), p) == 0 && name.size() > strlen(p); };
    auto ends = [&](const char *s) {
        size_t n = strlen(s);
        return name.size() > n && name.compare(name.size() - n, n, s) == 0;
    };
    auto digits_from = [&](size_t i) {
        return i < name.size() && name.find_first_not_of("0123456789", i) == std::string::npos;
    };
    if (starts("cpu.freq."))
        return digits_from(9);
    if (starts("cpu."))
        return digits_from(4);
    if (starts("net."))
        return (ends(".rx") || ends(".tx")) && name.size() > 7;
    if (starts("gpu.")) {
        // gpu.N.FIELD by the kernel's card number, gpu.VENDOR.K.FIELD by the K-th card of a maker.
        static const char *const fields[] = {"busy", "vram_used", "vram_total", "vram_percent", "temp",
                                             "temp_hotspot", "temp_mem", "fan", "fan_percent", "power",
                                             "clock", "clock_requested", "mem_clock", "name", "driver"};
        size_t i = 4;
        for (const char *vendor : {"amd.", "intel.", "nvidia."})
            if (name.compare(i, strlen(vendor), vendor) == 0)
                i += strlen(vendor);
        const size_t dot = name.find('.', i);
        if (dot == std::string::npos || dot == i || name.find_first_not_of("0123456789", i) != dot)
            return false;
        for (const char *f : fields)
            if (name.compare(dot + 1, std::string::npos, f) == 0)
                return true;
        return false;
    }
    if (starts("battery.")) {
        // battery.FIELD for the first battery, battery.NAME.FIELD for one by its name.
        for (const char *f : {"percent", "state", "power"})
            if (ends((std::string(".") + f).c_str()))
                return true;
        return false;
    }
    if (starts("temp.") || starts("fan.") || starts("power.") || starts("custom."))
        return true;
    if (starts("io."))
        return ends(".read") || ends(".write");
    if (starts("proc.cpu.") || starts("proc.mem.")) {
        // proc.cpu.K.name, proc.cpu.K.percent: the K-th busiest, K from 1 to 10.
        const size_t k = 9, dot = name.find('.', k);
        if (dot == std::string::npos || dot == k || dot - k > 2 || name.find_first_not_of("0123456789", k) != dot)
            return false;
        const long rank = atol(name.c_str() + k);
        const std::string what = name.substr(dot + 1);
        return rank >= 1 && rank <= 10 && (what == "name" || what == "percent");
    }
    if (starts("disk./"))
        return ends(".used_percent") || ends(".used") || ends(".free") || ends(".total");
    return false;
}

bool format_sources(const std::string &format, std::vector<std::string> *names, std::string *err,
                    std::vector<std::string> *styles)
{
    for (size_t i = 0; i < format.size(); i++) {
        if (format[i] == '}') {
            if (i + 1 < format.size() && format[i + 1] == '}') {
                i++;
                continue;
            }
            *err = "a lone \"}\" (write \"}}\" for one)";
            return false;
        }
        if (format[i] != '{')
            continue;
        if (i + 1 < format.size() && format[i + 1] == '{') {
            i++;
            continue;
        }
        size_t close = format.find('}', i);
        if (close == std::string::npos) {
            *err = "a \"{\" without its \"}\" (write \"{{\" for one)";
            return false;
        }
        std::string inner = format.substr(i + 1, close - i - 1);
        std::string src = inner.substr(0, inner.find(':'));
        if (src.empty()) {
            *err = "an empty placeholder \"{" + inner + "}\"";
            return false;
        }
        names->push_back(src);
        if (styles != nullptr)
            styles->push_back(src.size() < inner.size() ? inner.substr(src.size() + 1) : "");
        i = close;
    }
    return true;
}

bool split_font(const std::string &font, std::string *description, int *weight, std::string *err)
{
    std::vector<std::string> words;
    std::istringstream in(font);
    for (std::string w; in >> w;)
        words.push_back(w);
    auto number = [](const std::string &w, long *v) {
        char *end = nullptr;
        *v = strtol(w.c_str(), &end, 10);
        return !w.empty() && *end == '\0' && isdigit(static_cast<unsigned char>(w[0]));
    };
    long size = 0, wt = 0;
    bool sized = !words.empty() && number(words.back(), &size);
    bool weighted = sized && words.size() >= 2 && number(words[words.size() - 2], &wt);
    if (weighted && (wt < 100 || wt > 1000)) {
        *err = "\"" + font + "\": " + std::to_string(wt) + " is not a weight (100 to 1000, 400 regular, 700 bold)";
        return false;
    }
    if (sized && size > kMostFontSize) {
        *err = "\"" + font + "\": a size of " + std::to_string(size) + " points is more than the screen (at most " +
               std::to_string(kMostFontSize) + "); a weight goes before the size, e.g. \"DejaVu Sans 500 20\"";
        return false;
    }
    if (description != nullptr) {
        std::string d;
        for (size_t i = 0; i < words.size(); i++)
            if (!(weighted && i == words.size() - 2))
                d += (d.empty() ? "" : " ") + words[i];
        *description = d;
    }
    if (weight != nullptr)
        *weight = weighted ? static_cast<int>(wt) : 0;
    return true;
}
