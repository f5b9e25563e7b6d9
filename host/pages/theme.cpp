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

// A type's index here is cast to WidgetType in widget(), so the order must follow the enumerators.
// A new type needs its name at the matching place, kTypes raised, and a case in both switches of
// widget().
const char *const kTypeNames[] = {"text", "bar", "ring", "graph", "image", "gauge"};
constexpr int kTypes = 6;
// The side of the square that widgets must lie in; positions run from 0 to kSide - 1.
constexpr int kSide = 400;

// Thrown inside this file only; parse_theme turns it into its message.
struct ThemeError {
    // The key at fault, without the widget it belongs to: parse_theme adds that. Empty when the
    // value as a whole is wrong, such as a widget that is not an object.
    std::string field;
    std::string what;
};

// Being noreturn, it lets callers go straight on to use a value after their check, with no else
// branch or dummy return. It must run inside the second try block of parse_theme, which catches
// the ThemeError.
[[noreturn]] void fail(const std::string &field, const std::string &what)
{
    throw ThemeError{field, what};
}

// Words for the "not ..." end of a message. The three ways the library holds a number (signed,
// unsigned, floating) share the default.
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

// Both limits are themselves allowed. The key must be present: at() throws the library's own
// exception otherwise, so callers test contains() first or have already refused a missing key.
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

// Takes numbers that the parser holds as integers. One written 3.0 or 1e2 is held as floating
// point and refused even though its value is whole. Every range test comes before the cast to int,
// so the cast cannot lose anything.
int integer(const json &o, const char *key, int lo, int hi)
{
    const json &v = o.at(key);
    std::string range = "must be from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not " +
                        (v.is_number() ? v.dump() : "");
    if (v.is_number_float()) {
        // Whole numbers beyond 64 bits are read as floating point: out of range all the same.
        double d = v.get<double>();
        // For x, 1e30 gets the range message here, which says more than "must be a whole number"
        // would. 2.5 and 100.0 fall through to the next check.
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

// Refuses "" unless the caller allows it, so an optional field that is present must normally say
// something. Formats and the theme's own name pass allow_empty.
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

// The value 0 to 15 of a digit in either case, or -1 for any other character, which colour_text
// uses as its validity test.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast to unsigned char first.
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A colour written s; what="" for a field's own value, else "entry N: " inside a list of field.
Rgba colour_text(std::string s, const std::string &key, const std::string &what = "")
{
    // Names match exactly, in lower case. Each maps to a hex text rather than an Rgba so that it
    // passes through the same checks and conversion as a colour written out.
    static const std::map<std::string, const char *> names = {
        {"black", "#000000"}, {"white", "#ffffff"}, {"grey", "#808080"}, {"gray", "#808080"},
        {"red", "#ff0000"},   {"green", "#00c000"}, {"blue", "#0000ff"}, {"yellow", "#ffff00"},
        {"orange", "#ff8000"}, {"transparent", "#00000000"},
    };
    auto named = names.find(s);
    if (named != names.end())
        s = named->second;
    // The lengths count the "#": 4, 7 or 9 characters. A short form with alpha, #RGBA, has 5 and
    // is refused.
    bool ok = !s.empty() && s[0] == '#' && (s.size() == 4 || s.size() == 7 || s.size() == 9);
    for (size_t i = 1; ok && i < s.size(); i++)
        ok = hex_digit(s[i]) >= 0;
    if (!ok)
        fail(key, what + "must be #RGB, #RRGGBB, #RRGGBBAA or a colour name, not \"" + s + "\"");
    if (s.size() == 4)  // #RGB is #RRGGBB with each digit twice
        s = std::string("#") + s[1] + s[1] + s[2] + s[2] + s[3] + s[3];
    // Two hex digits from index i as a fraction of 255. "#ff8000" gives 1.0, about 0.502 and 0,
    // with alpha 1.0 because there is no fourth pair. It relies on the digits having been checked
    // and #RGB having been widened above.
    auto byte = [&](size_t i) { return (hex_digit(s[i]) * 16 + hex_digit(s[i + 1])) / 255.0; };
    return Rgba{byte(1), byte(3), byte(5), s.size() == 9 ? byte(7) : 1.0};
}

Rgba colour(const json &o, const char *key)
{
    return colour_text(string(o, key), key);
}

// Stops at the first key that is not known. The library keeps an object's keys sorted, so with
// several wrong ones the alphabetically first is reported, not the first in the file.
void check_fields(const json &o, const std::set<std::string> &known)
{
    for (auto it = o.begin(); it != o.end(); ++it)
        if (known.count(it.key()) == 0)
            fail(it.key(), "unknown field");
}

// A name with its "*" as an item's part: what source_name_valid checks of a widget over many.
std::string one_of_many(const std::string &name)
{
    std::string s = name;
    // "gpu.*.busy" becomes "gpu.1.busy". A 1 fits wherever source_name_valid wants a number,
    // including the process ranks, which start at 1, and it also passes as a name, as in
    // "net.1.rx".
    const size_t star = s.find('*');
    if (star != std::string::npos)
        s.replace(star, 1, "1");
    return s;
}

// each_core admits the one name that stands for all cores, many admits names with a "*" for one
// item each. With both false, as for graphs and images, the source has to be a single one.
std::string source(const json &o, bool each_core = false, bool many = false)
{
    if (!o.contains("source"))
        fail("source", "missing");
    std::string s = string(o, "source");
    // Tested before the general "*" branch, because is_many says false for kEachCore and would
    // have it refused there.
    if (s == kEachCore) {
        if (!each_core)
            fail("source", "\"cpu.*\" (a bar for each core) is for bars only");
        return s;
    }
    if (s.find('*') != std::string::npos) {
        if (!many)
            fail("source", "\"" + s + "\" (one for each item) is for bars, rings, gauges and texts only");
        if (!is_many(s))
            fail("source", "\"" + s + "\": a \"*\" stands for one whole part of a name, once (gpu.*.busy, fan.*), "
                           "and not in a window");
        if (!source_name_valid(one_of_many(s)))
            fail("source", "unknown source \"" + s + "\"");
        return s;
    }
    if (!source_name_valid(s))
        fail("source", "unknown source \"" + s + "\"");
    return s;
}

// A format's placeholders, checked; in a widget over many (star) a placeholder may name the
// item's part with "*" ("{gpu.*.temp}"), and "{*}" is the part itself.
void check_format_of(const std::string &format, const char *key, bool star, const std::string &what = "")
{
    // format_sources fills both lists in step, so styles[i] belongs to names[i]. They hold source
    // names as written; whether such a source exists is checked below.
    std::vector<std::string> names, styles;
    std::string err;
    if (!format_sources(format, &names, &err, &styles))
        fail(key, what + err);
    for (size_t i = 0; i < names.size(); i++) {
        std::string n = names[i];
        if (n.find('*') != std::string::npos) {
            if (!star)
                fail(key, what + "\"{" + n + "}\": a \"*\" is for a widget whose source has one");
            // There is no source behind "{*}" to look up or to format, so it skips the remaining
            // checks.
            if (n == "*") {
                if (!styles[i].empty())
                    fail(key, what + "\"{*:" + styles[i] + "}\": the item's name takes no style");
                continue;
            }
            if (!is_many(n))
                fail(key, what + "\"{" + n + "}\": a \"*\" stands for one whole part of a name, once, and not "
                                 "in a window");
            n = one_of_many(n);
        }
        if (!source_name_valid(n))
            fail(key, what + "unknown source \"" + names[i] + "\"");
        if (!format_style_valid(n, styles[i]))
            fail(key, what + "\"" + styles[i] + "\" is not a format for " + names[i] +
                          (n == "clock"  ? " (a strftime format like %H:%M)"
                           : n == "date" ? " (a strftime format like %d.%m.%Y)"
                                         : " (a printf number like .1f, bytes or rate)"));
    }
}

// A field that chooses by value: [[THRESHOLD, X], ...] increasing, or {"WORD": X, ...}; each X
// read by entry(value, "entry N: ").
template <class T, class F>
ByValue<T> by_value(const json &o, const char *key, F entry)
{
    const json &v = o.at(key);
    ByValue<T> out;
    // The words come out in the sorted order of the object's keys, not in the order of the file.
    // Each word's prefix, such as "\"full\": ", lets entry() name the one at fault.
    if (v.is_object()) {
        if (v.empty() || v.size() > kMostChoices)
            fail(key, "must have from 1 to " + std::to_string(kMostChoices) + " words");
        for (auto it = v.begin(); it != v.end(); ++it)
            out.words.push_back({it.key(), entry(it.value(), "\"" + it.key() + "\": ")});
        return out;
    }
    if (!v.is_array())
        fail(key, "must be a list of [number, value] or an object of words, not " + type_name(v));
    if (v.empty() || v.size() > kMostChoices)
        fail(key, "must have from 1 to " + std::to_string(kMostChoices) + " entries");
    for (size_t i = 0; i < v.size(); i++) {
        // Entries are counted from 0 in messages, as widgets are.
        const std::string what = "entry " + std::to_string(i) + ": ";
        const json &e = v[i];
        if (!e.is_array() || e.size() != 2 || !e[0].is_number())
            fail(key, what + "must be [number, value], not " + (e.is_array() ? e.dump() : type_name(e)));
        const double at = e[0].get<double>();
        if (!std::isfinite(at) || std::fabs(at) > 1e15)
            fail(key, what + "the number must be from -1e+15 to 1e+15");
        // Strictly increasing: [[0, X], [80, Y]] passes, while a second 80 or a 70 after it is
        // refused. Readers of steps can depend on the thresholds being sorted and without
        // duplicates.
        if (!out.steps.empty() && at <= out.steps.back().first)
            fail(key, what + e[0].dump() + " is not above the entry before");
        out.steps.push_back({at, entry(e[1], what)});
    }
    return out;
}

// Unlike string(), it lets an empty string through; a caller that cannot use one has to refuse it
// itself, as the images of an image widget do.
std::string string_entry(const json &v, const char *key, const std::string &what)
{
    if (!v.is_string())
        fail(key, what + "must be a string, not " + type_name(v));
    return v.get<std::string>();
}

// The fields every widget with a source may have: colors by its value.
void value_fields(const json &o, Widget *w)
{
    // An entry that is not a string is refused by string_entry and a bad colour by colour_text.
    // Both get the same prefix, so either message points to the entry.
    if (o.contains("colors"))
        w->colors = by_value<Rgba>(o, "colors", [](const json &v, const std::string &what) {
            return colour_text(string_entry(v, "colors", what), "colors", what);
        });
}

void range(const json &o, Widget *w, bool allow_auto)
{
    // A limit that is left out keeps the default from Widget, and the last check compares whatever
    // the two are by then. A theme that sets min alone can therefore be told that max must be
    // larger.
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
    // With "auto" there is no fixed upper limit to hold min against, so the comparison is skipped.
    // Otherwise an equal pair is refused too, so max - min is above zero.
    if (!w->auto_max && w->max <= w->min)
        fail("max", "must be larger than min");
}

// Reads one widget, in an order that matters: the type first, since it decides which fields are
// known; then unknown fields; then the fields shared between types; and last those of the type
// itself. Fields left out keep Widget's defaults. The first fault ends it through fail(), so a
// half-filled widget is not returned.
Widget widget(const json &o)
{
    if (!o.is_object())
        fail("", "must be an object, not " + type_name(o));
    Widget w;
    if (!o.contains("type"))
        fail("type", "missing");
    std::string type = string(o, "type");
    int t = 0;
    // A linear search that ends at kTypes when no name matches; that value must be refused before
    // the cast below.
    while (t < kTypes && type != kTypeNames[t])
        t++;
    if (t == kTypes)
        fail("type", "must be text, bar, ring, gauge, graph or image, not \"" + type + "\"");
    w.type = static_cast<WidgetType>(t);

    // Allowed for every type. The switch adds the rest, and a field read further down but not
    // listed here for its type can never be reached, because check_fields refuses it.
    std::set<std::string> known = {"type", "id", "x", "y", "w", "h", "color"};
    switch (w.type) {
    case WidgetType::text:
        known.insert({"format", "font", "align", "source", "colors", "texts"});
        break;
    case WidgetType::bar:
        known.insert({"source", "min", "max", "track", "direction", "colors"});
        break;
    case WidgetType::ring:
        known.insert({"source", "min", "max", "track", "thickness", "format", "font", "colors"});
        break;
    case WidgetType::gauge:
        known.insert({"source", "min", "max", "track", "thickness", "format", "font", "colors", "start", "end",
                      "style", "ticks", "labels"});
        break;
    case WidgetType::graph:
        known.insert({"source", "min", "max", "track", "history", "line_width", "fill", "colors"});
        break;
    case WidgetType::image:
        known.insert({"file", "source", "images"});
        break;
    }
    // Done before the tests for missing fields, so that a misspelt "formt" is reported as unknown
    // instead of as a missing format.
    check_fields(o, known);
    if (o.contains("id"))
        w.id = string(o, "id");

    for (const char *k : {"x", "y", "w", "h"})
        if (!o.contains(k))
            fail(k, "missing");
    // x and y come first because the limits of w and h depend on them: at x = 350, w may be 1 to
    // 50. Together the four checks keep the whole rectangle within the kSide square.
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
        // Called for its verdict alone: the null outputs ask for no description or weight, and
        // w.font keeps the text as written.
        if (!split_font(w.font, nullptr, nullptr, &why))
            fail("font", why);
    } else if (w.type == WidgetType::ring || w.type == WidgetType::gauge) {
        // Only rings and gauges get this font when none is given; for the other types w.font stays
        // at Widget's default.
        w.font = "DejaVu Sans 16";
    }
    // Texts and images have a source only to choose by; the others show theirs.
    if ((w.type == WidgetType::text || w.type == WidgetType::image) && !o.contains("source")) {
        // The list serves both types, since check_fields has already refused "images" on a text
        // and "colors" or "texts" on an image.
        for (const char *k : {"colors", "texts", "images"})
            if (o.contains(k))
                fail(k, "needs a source whose value chooses");
    }

    switch (w.type) {
    case WidgetType::text: {
        if (o.contains("source"))
            w.source = source(o, false, true);
        // Needs w.source read first. Without a source it is false, so a "*" in a placeholder is
        // then refused.
        const bool star = is_many(w.source);
        // Each alternative text is a full format with placeholders of its own, so it gets the same
        // check as format does.
        if (o.contains("texts"))
            w.texts = by_value<std::string>(o, "texts", [&](const json &v, const std::string &what) {
                std::string f = string_entry(v, "texts", what);
                check_format_of(f, "texts", star, what);
                return f;
            });
        // w.texts can be filled only if a source was given, so a text without a source has to have
        // a format.
        if (!o.contains("format") && w.texts.empty())
            fail("format", "missing");
        // With texts, format is what is shown when none of them applies.
        w.format = o.contains("format") ? string(o, "format", true) : "-";
        check_format_of(w.format, "format", star);
        value_fields(o, &w);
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
    }
    case WidgetType::bar:
        // Bars are the one type that takes both the source for all cores and a "*" for items.
        w.source = source(o, true, true);
        range(o, &w, false);
        value_fields(o, &w);
        if (o.contains("direction")) {
            std::string d = string(o, "direction");
            if (d != "horizontal" && d != "vertical")
                fail("direction", "must be horizontal or vertical, not \"" + d + "\"");
            w.vertical = d == "vertical";
        }
        break;
    case WidgetType::ring:
    case WidgetType::gauge:
        w.source = source(o, false, true);
        range(o, &w, false);
        value_fields(o, &w);
        // At most half of the shorter side, where the stroke would reach the centre: in a widget
        // of 100 by 60 the limit is 30.
        if (o.contains("thickness"))
            w.thickness = number(o, "thickness", 1, std::min(w.w, w.h) / 2.0);
        if (o.contains("format")) {
            w.format = string(o, "format", true);
            check_format_of(w.format, "format", is_many(w.source));
        }
        // What follows is for gauges. check_fields has already refused those fields on a ring, so
        // nothing the theme gave is dropped silently.
        if (w.type == WidgetType::ring)
            break;
        if (o.contains("start"))
            w.start = number(o, "start", -360, 360);
        // The upper limit is 720 so that an arc starting at 360 can still make a full turn.
        if (o.contains("end"))
            w.end = number(o, "end", -360, 720);
        // Checked once both are read, as either may be a default. From -135 to 135 is 270 degrees
        // and passes; from 90 to 500 is 410 and is refused. The message blames end when the theme
        // gives it, otherwise start, and prints both because the other one may be a default.
        if (w.end <= w.start || w.end - w.start > 360)
            fail(o.contains("end") ? "end" : "start", "the arc must run clockwise from start to end, at most 360 "
                                                      "degrees (start " + json(w.start).dump() + ", end " +
                                                          json(w.end).dump() + ")");
        if (o.contains("style")) {
            std::string st = string(o, "style");
            if (st != "arc" && st != "needle")
                fail("style", "must be arc or needle, not \"" + st + "\"");
            w.needle = st == "needle";
        }
        if (o.contains("ticks")) {
            // The range leaves 1 in, so it is refused separately with the reason.
            w.ticks = integer(o, "ticks", 0, 101);
            if (w.ticks == 1)
                fail("ticks", "must be 0 (none) or from 2 to 101: both ends are marked");
        }
        if (o.contains("labels"))
            w.labels = boolean(o, "labels");
        break;
    case WidgetType::graph:
        // The single type that accepts "auto" for max. Its source stands for one thing: a "*" is
        // refused here.
        w.source = source(o);
        range(o, &w, true);
        value_fields(o, &w);
        if (o.contains("history"))
            w.history = integer(o, "history", 2, 3600);
        if (o.contains("line_width"))
            w.line_width = number(o, "line_width", 0.5, 20);
        if (o.contains("fill"))
            w.fill = boolean(o, "fill");
        break;
    case WidgetType::image:
        // A source on an image serves only to choose, so it is refused without images; the reverse
        // case, images without a source, was refused above.
        if (o.contains("source")) {
            w.source = source(o);
            if (!o.contains("images"))
                fail("images", "missing: the source chooses one of them");
            w.images = by_value<std::string>(o, "images", [](const json &v, const std::string &what) {
                std::string f = string_entry(v, "images", what);
                // string_entry accepts "", which would name no file.
                if (f.empty())
                    fail("images", what + "must not be empty");
                return f;
            });
        }
        // The names are kept as written. Nothing in this function opens the files, so a wrong file
        // name is not noticed here.
        if (!o.contains("file") && w.images.empty())
            fail("file", "missing");
        // With images, file is what is shown when none of them applies (else nothing).
        if (o.contains("file"))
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

// Gives "widget 2 (bar \"cpu\")", "widget 2 (bar)", "widget 2 (\"cpu\")" or just "widget 2",
// counting from 0. It runs before the widget is checked, so o may be anything, and a type or id
// that is not a string is left out.
std::string widget_label(size_t index, const json &o)
{
    std::string label = "widget " + std::to_string(index);
    if (!o.is_object())
        return label;
    // contains() has to come first: on a const object, operator[] with a key that is absent is
    // undefined.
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

    // The scalar events have nothing to keep, but each must still go through value(), or the
    // indexes of the lists around them would fall behind.
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t &) override { return value(); }
    bool binary(binary_t &) override { return value(); }
    bool string(string_t &v) override
    {
        // Three open levels are the theme, its widget list and one widget, so this takes the
        // widget's own type and id and not strings nested deeper, such as those in colors.
        if (path_.size() == 3 && in_widgets() && (path_[2].key == "type" || path_[2].key == "id"))
            widget_[path_[2].key] = v;
        return value();
    }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t &k) override
    {
        // Kept until the next key of the same object, so it still names the field while that
        // field's value, however deeply nested, is being read.
        path_.back().key = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string &token, const json::exception &) override
    {
        // The parser reports the number instead of passing it to number_float, so value() has not
        // run for it and path_ still points at its place.
        number = token;
        std::string field;
        if (in_widgets()) {
            where = widget_label(path_[1].index, widget_) + ": ";
            // The widget's own field is named even when the number sits deeper: one inside a
            // colors list gives field "colors".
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
        // False ends the parse here.
        return false;
    }

private:
    // One open object or list. Which of index and key is in use depends on object.
    struct Level {
        bool object;
        size_t index;     // of the value being read, in a list
        std::string key;  // of the value being read, in an object
    };
    std::vector<Level> path_;
    // Starts as an object and not null, so widget_label can read it even when the number comes
    // before type and id.
    json widget_ = json::object();  // what was read of the widget's type and id

    // True while reading anywhere inside the list under "widgets"; path_[1].index is then the
    // number of the current widget.
    bool in_widgets() const
    {
        return path_.size() >= 2 && path_[0].object && path_[0].key == "widgets" && !path_[1].object;
    }
    bool open(bool object)
    {
        path_.push_back({object, 0, ""});
        return true;
    }
    // A finished object or list is itself a value of the level around it, so after the pop it is
    // counted there like a scalar.
    bool close()
    {
        path_.pop_back();
        return value();
    }
    bool value()
    {
        // The index grows after a value ends, so during a value it equals the number of values
        // before it: 0 for the first. The test for an empty path_ covers the end of the outermost
        // value.
        if (!path_.empty() && !path_.back().object)
            path_.back().index++;
        // Two levels left means that a widget has just ended. Forgetting its type and id keeps
        // them from labelling the next widget, which may have none.
        if (path_.size() == 2 && in_widgets())
            widget_ = json::object();
        return true;
    }
};

}  // namespace

// Works in two stages, JSON first and then the fields, and reports the first fault as "NAME:
// place: reason" in *err. The caller sets t->base_dir and t->builtin beforehand; they are carried
// over into the result. On failure *t is left as it was passed in, and on success *err is not
// touched.
bool parse_theme(const std::string &text, const std::string &name, Theme *t, std::string *err)
{
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error &e) {
        // end counts from 0 and e.byte from 1, so an error beyond end + 1 lies after the last
        // character that is not blank: the text stopped too early. `{"a": 1` has end 6 and fails
        // at byte 8, so it is incomplete; an error at byte 7 or before gets its position. Blank
        // text has no such character and counts as incomplete too.
        size_t end = text.find_last_not_of(" \t\r\n");
        if (end == std::string::npos || e.byte > end + 1)
            *err = name + ": incomplete: the file ends before the theme does";
        else
            *err = name + ": " + position(text, e.byte) + ": not valid JSON";
        return false;
    } catch (const json::out_of_range &) {
        NumberPlace place;
        // The result is not needed: this pass is run for what parse_error leaves in place. It
        // stops at the same number that made json::parse throw, for example 1e999.
        json::sax_parse(text, &place);
        *err = name + ": " + place.where + place.number + " is too large a number";
        return false;
    }

    // Filled on the side and moved into *t at the very end, so that a theme refused halfway leaves
    // the caller's one whole.
    Theme th;
    th.name = name;
    // The part of the document being read, as a prefix for messages. It has to be set before the
    // calls that may fail, as the handlers below put it in front of the field.
    std::string where;
    try {
        if (!doc.is_object())
            fail("", "a theme is a JSON object, not " + type_name(doc));
        check_fields(doc, {"name", "background", "rotation", "widgets"});
        // Only checked to be a string. The theme goes by the name passed in, which is also the one
        // in the messages.
        if (doc.contains("name"))
            string(doc, "name", true);
        if (doc.contains("rotation")) {
            // integer() bounds it and the remainder picks out the quarter turns: 45 passes the
            // first check and fails the second.
            int r = integer(doc, "rotation", 0, 270);
            if (r % 90 != 0)
                fail("rotation", "must be 0, 90, 180 or 270, not " + std::to_string(r));
            th.rotation = r;
            // Tells an explicit 0 apart from a rotation that was left out.
            th.rotation_set = true;
        }
        if (doc.contains("background")) {
            // Either a colour directly or an object. In the object both fields are optional, and
            // an empty one leaves the defaults.
            const json &b = doc["background"];
            if (b.is_string()) {
                th.background = colour(doc, "background");
            } else if (b.is_object()) {
                where = "background: ";
                // With where set, a fault in here reads "background: field \"color\": ...". It is
                // cleared afterwards so that later faults at the top level do not carry it.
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
        // An empty list is accepted; a theme may consist of its background alone.
        const json &ws = doc["widgets"];
        if (!ws.is_array())
            fail("widgets", "must be a list, not " + type_name(ws));
        for (size_t i = 0; i < ws.size(); i++) {
            where = widget_label(i, ws[i]) + ": ";
            // One bad widget refuses the whole theme; none is skipped.
            th.widgets.push_back(widget(ws[i]));
        }
    } catch (const ThemeError &e) {
        *err = name + ": " + where + (e.field.empty() ? "" : "field \"" + e.field + "\": ") + e.what;
        return false;
    } catch (const json::exception &e) {
        *err = name + ": " + where + e.what();
        return false;
    }
    // These two come from the caller and not from the document. The move below replaces all of *t,
    // so without these copies they would fall back to the defaults.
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
    // A non-zero result means failure. err is handed on, and nothing is added to it here.
    if (read_whole_file(path, theme_file, &text, err) != 0)
        return false;
    size_t slash = path.rfind('/');
    // "themes/a.json" gives "themes", "a.json" gives ".", and "/a.json" gives "/", where cutting
    // at the slash would leave an empty string. It is set before parse_theme, which keeps it, and
    // stays set even if the parse then fails.
    t->base_dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    t->builtin = false;
    return parse_theme(text, path, t, err);
}

// Takes either a file or the name of a built-in theme. The spelling alone decides, not what exists
// on disk, so a file in the current directory needs "./" or its ".json" ending to be found.
bool load_theme(const std::string &name, Theme *t, std::string *err)
{
    // Longer than 5 characters, so that there is something before ".json".
    bool is_path = name.find('/') != std::string::npos ||
                   (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0);
    if (is_path)
        return load_theme_file(name, t, err);
    size_t len = 0;
    const unsigned char *data = builtin_file(name + ".json", &len);
    // The message lists the names there are, and shows how to write the same name as a file.
    if (data == nullptr) {
        std::string list;
        for (const std::string &n : builtin_theme_names())
            list += (list.empty() ? "" : ", ") + n;
        *err = name + ": no such built-in theme (" + list + "; or give a file: ./" + name + ".json)";
        return false;
    }
    // A built-in theme has no directory. The data is turned into a string by its length, so it
    // needs no terminating zero.
    t->base_dir.clear();
    t->builtin = true;
    return parse_theme(std::string(reinterpret_cast<const char *>(data), len), name, t, err);
}

// True for exactly one "*" that fills a whole part between dots: "gpu.*.busy" and "fan.*", but not
// "gpu*.busy", "*" or "net.*.*". A window or the name for all cores makes it false. It does not
// say whether the source is known; source() and check_format_of test that as well.
bool is_many(const std::string &source)
{
    const size_t star = source.find('*');
    if (star == std::string::npos || source == kEachCore || source.find('*', star + 1) != std::string::npos ||
        source.find('@') != std::string::npos)
        return false;
    // The order of the tests keeps both indexes inside the string: nothing before a star at 0,
    // nothing after one at the end.
    return star > 0 && source[star - 1] == '.' && (star + 1 == source.size() || source[star + 1] == '.');
}

// The pointers lead into w itself, so they hold only while w lives and its texts are not changed.
// The main format comes first, even when it is empty.
std::vector<const std::string *> widget_formats(const Widget &w)
{
    std::vector<const std::string *> out = {&w.format};
    for (const auto &e : w.texts.steps)
        out.push_back(&e.second);
    for (const auto &e : w.texts.words)
        out.push_back(&e.second);
    return out;
}

// Judges the form of a name, not whether this machine has the source: "net.xyz0.rx" is valid
// anywhere. A window is split off first and its base checked by calling this again.
bool source_name_valid(const std::string &whole)
{
    // A window over a number: NAME@avgN, NAME@maxN or NAME@minN, N seconds from 1 to 3600.
    const size_t at = whole.find('@');
    if (at != std::string::npos) {
        const std::string w = whole.substr(at + 1);
        // For "cpu.total@avg60" w is "avg60". The length of 4 to 7 allows one to four digits,
        // which atol cannot overflow; the rest refuses a leading 0, hence 0 itself, and anything
        // above 3600. A second "@" fails the digit test or the length.
        if (w.size() < 4 || (w.compare(0, 3, "avg") != 0 && w.compare(0, 3, "max") != 0 && w.compare(0, 3, "min") != 0) ||
            w.size() > 7 || w.find_first_not_of("0123456789", 3) != std::string::npos || w[3] == '0' ||
            atol(w.c_str() + 3) > 3600)
            return false;
        const std::string base = whole.substr(0, at);
        // Clock and date are words, with nothing to average or compare.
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
    // Both helpers ask for at least one character besides the prefix or suffix, so "temp." alone
    // is not a name.
    auto starts = [&](const char *p) { return name.compare(0, strlen(p), p) == 0 && name.size() > strlen(p); };
    auto ends = [&](const char *s) {
        size_t n = strlen(s);
        return name.size() > n && name.compare(name.size() - n, n, s) == 0;
    };
    auto digits_from = [&](size_t i) {
        return i < name.size() && name.find_first_not_of("0123456789", i) == std::string::npos;
    };
    // Has to come before the "cpu." test, which would take "freq.3" for a core number and refuse
    // it.
    if (starts("cpu.freq."))
        return digits_from(9);
    if (starts("cpu."))
        return digits_from(4);
    // "net." and ".rx" make 7 characters, so more than 7 means the interface name is not empty.
    // The plain net.rx and net.tx were accepted in the exact list.
    if (starts("net."))
        return (ends(".rx") || ends(".tx")) && name.size() > 7;
    if (starts("gpu.")) {
        // gpu.N.FIELD by the kernel's card number, gpu.VENDOR.K.FIELD by the K-th card of a maker.
        static const char *const fields[] = {"busy", "vram_used", "vram_total", "vram_percent", "temp",
                                             "temp_hotspot", "temp_mem", "fan", "fan_percent", "power",
                                             "clock", "clock_requested", "mem_clock", "name", "driver"};
        // Where the card number starts: 4 in "gpu.0.temp", 11 in "gpu.nvidia.0.temp".
        size_t i = 4;
        for (const char *vendor : {"amd.", "intel.", "nvidia."})
            if (name.compare(i, strlen(vendor), vendor) == 0)
                i += strlen(vendor);
        // The first character that is not a digit must be the dot itself, and there must be a
        // digit before it.
        const size_t dot = name.find('.', i);
        if (dot == std::string::npos || dot == i || name.find_first_not_of("0123456789", i) != dot)
            return false;
        // Compared with the whole rest of the name, so "gpu.0.temp.x" does not pass as temp.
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
    // What follows these prefixes is an open set of names, so any that is not empty is accepted.
    if (starts("temp.") || starts("fan.") || starts("power.") || starts("custom."))
        return true;
    if (starts("io."))
        return ends(".read") || ends(".write");
    if (starts("proc.cpu.") || starts("proc.mem.")) {
        // proc.cpu.K.name, proc.cpu.K.percent: the K-th busiest, K from 1 to 10.
        const size_t k = 9, dot = name.find('.', k);
        // k is 9 because both prefixes have nine characters. At most two digits are let through,
        // enough for the highest rank, 10.
        if (dot == std::string::npos || dot == k || dot - k > 2 || name.find_first_not_of("0123456789", k) != dot)
            return false;
        const long rank = atol(name.c_str() + k);
        const std::string what = name.substr(dot + 1);
        return rank >= 1 && rank <= 10 && (what == "name" || what == "percent");
    }
    // A mount point can contain dots and slashes, so the name is not split into parts; only its
    // beginning and end are tested, as in "disk./home.free".
    if (starts("disk./"))
        return ends(".used_percent") || ends(".used") || ends(".free") || ends(".total");
    return false;
}

// Lists the placeholders in order, a repeated one each time. names and styles are appended to and
// not cleared, and may hold the first few when it returns false. styles may be null; otherwise it
// gets one entry for each name, "" for a placeholder without a style.
bool format_sources(const std::string &format, std::vector<std::string> *names, std::string *err,
                    std::vector<std::string> *styles)
{
    for (size_t i = 0; i < format.size(); i++) {
        if (format[i] == '}') {
            if (i + 1 < format.size() && format[i + 1] == '}') {
                // Steps over the second brace, which would otherwise be read as a brace of its
                // own.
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
        // The nearest "}" ends the placeholder, so a style cannot contain one.
        size_t close = format.find('}', i);
        if (close == std::string::npos) {
            *err = "a \"{\" without its \"}\" (write \"{{\" for one)";
            return false;
        }
        std::string inner = format.substr(i + 1, close - i - 1);
        // Split at the first colon alone: "{clock:%H:%M}" gives the source clock and the style
        // "%H:%M".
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

// Splits "FAMILY [WEIGHT] SIZE" from its end: "DejaVu Sans 500 20" gives the description "DejaVu
// Sans 20" and weight 500. Both outputs may be null when the caller wants the check alone, but err
// must not be.
bool split_font(const std::string &font, std::string *description, int *weight, std::string *err)
{
    std::vector<std::string> words;
    std::istringstream in(font);
    for (std::string w; in >> w;)
        words.push_back(w);
    // A whole word of digits: "20px" fails at its end, "+20" and "-20" at the first character.
    // strtol stops at the largest long for a longer number, which the limits below then refuse.
    auto number = [](const std::string &w, long *v) {
        char *end = nullptr;
        *v = strtol(w.c_str(), &end, 10);
        return !w.empty() && *end == '\0' && isdigit(static_cast<unsigned char>(w[0]));
    };
    long size = 0, wt = 0;
    bool sized = !words.empty() && number(words.back(), &size);
    // A weight is recognised only in front of a size. Any number in that place is taken for one,
    // so a family whose name ends in a number, followed by a size, has that number tested as a
    // weight.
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
        // Puts the words back together without the weight. Runs of blanks shrink to one along the
        // way.
        for (size_t i = 0; i < words.size(); i++)
            if (!(weighted && i == words.size() - 2))
                d += (d.empty() ? "" : " ") + words[i];
        *description = d;
    }
    // 0 says that the font names no weight; a real one is at least 100.
    if (weight != nullptr)
        *weight = weighted ? static_cast<int>(wt) : 0;
    return true;
}
