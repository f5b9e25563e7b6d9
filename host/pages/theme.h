// Themes of lcdctl's pages: a JSON file that places widgets on the 400 x 400 screen. This module
// only reads and checks a theme; host/pages.* draws it. The format is described in
// docs/themes.md.
#pragma once

#include <string>
#include <vector>

struct Rgba {
    double r = 0, g = 0, b = 0, a = 1;  // 0..1 each
};

enum class WidgetType { text, bar, ring, graph, image, gauge };
enum class Align { left, center, right };

// A bar's source that stands for every core of the machine: the bar's box is shared by as many
// bars as it has cores (cpu.count), side by side, each showing its cpu.N.
constexpr const char *kEachCore = "cpu.*";

// Any other source with a "*" for one part of its name ("gpu.*.busy", "fan.*") is a widget over
// many: its box is shared by every item of that name the sample has, in natural order (gpu.2
// before gpu.10), at most kMostItems of them. A "*" last stands for the rest of the name.
constexpr int kMostItems = 32;
bool is_many(const std::string &source);

// A choice made by a source's value: the entry of the highest threshold the value reaches
// ([[60, A], [80, B]]), or of the word the source is ({"charging": A}; a number matches as
// lcdctl prints it, "1"). Either list or words, never both; at most kMostChoices entries.
constexpr size_t kMostChoices = 32;
template <class T>
struct ByValue {
    std::vector<std::pair<double, T>> steps;        // thresholds, increasing
    std::vector<std::pair<std::string, T>> words;
    bool empty() const { return steps.empty() && words.empty(); }
    size_t size() const { return steps.size() + words.size(); }
    // The index of the chosen entry (steps first, then words), or -1 when none applies: no value,
    // below the first threshold, a word not listed.
    int pick(const double *value, const std::string *word) const
    {
        int chosen = -1;
        if (value != nullptr)
            for (size_t i = 0; i < steps.size() && *value >= steps[i].first; i++)
                chosen = static_cast<int>(i);
        if (word != nullptr)
            for (size_t i = 0; i < words.size(); i++)
                if (words[i].first == *word)
                    return static_cast<int>(steps.size() + i);
        return chosen;
    }
    const T &at(int index) const
    {
        return static_cast<size_t>(index) < steps.size() ? steps[index].second : words[index - steps.size()].second;
    }
};
struct Widget {
    WidgetType type = WidgetType::text;
    std::string id;                   // optional, for messages and people
    int x = 0, y = 0, w = 0, h = 0;   // box in the 400 x 400 frame
    std::string format;               // text; ring: the label inside (optional)
    std::string source;               // bar, ring, gauge, graph: the value shown; text, image: the
                                      // value that chooses colour, words or picture
    std::string font = "DejaVu Sans 20";  // fontconfig / Pango description
    Rgba color{1, 1, 1, 1};
    Rgba track{1, 1, 1, 0.15};        // bar, ring: the unfilled part; graph: its frame
    Align align = Align::left;
    double min = 0, max = 100;        // bar, ring, graph: the range of the value
    bool auto_max = false;            // graph: max follows the largest value in its history
    bool vertical = false;            // bar: fills upwards
    double thickness = 12;            // ring, gauge: width of the ring or arc
    double line_width = 2;            // graph
    bool fill = false;                // graph: area under the line
    int history = 60;                 // graph: samples kept
    std::string file;                 // image: path as written in the theme
    // gauge: an arc from start to end, degrees clockwise from the top (the gap at the bottom).
    double start = -135, end = 135;
    bool needle = false;              // gauge: a needle over the track instead of a filled arc
    int ticks = 0;                    // gauge: marks across the arc, both ends included (0: none)
    bool labels = false;              // gauge: min and max written at the arc's ends
    ByValue<Rgba> colors;             // the colour by the source's value (else color)
    ByValue<std::string> texts;       // text: the format by the source's value (else format)
    ByValue<std::string> images;      // image: the file by the source's value (else file)
};

struct Theme {
    std::string name;                 // the file as given, or the built-in theme's name
    std::string base_dir;             // images are looked up relative to this ("" for built-in)
    bool builtin = false;
    Rgba background{0, 0, 0, 1};
    std::string background_image;     // optional, as written
    int rotation = 0;                 // 0, 90, 180 or 270: the screen's orientation for this theme
    bool rotation_set = false;        // the theme names one; else the device's is left alone
    std::vector<Widget> widgets;      // in drawing order
};

// Parses theme text. name is the file as the user gave it (it starts every message). Returns
// true, or false with one line in *err naming the file and, where it applies, the widget
// (index and id or type) and the field: `name: widget 2 (bar "cpu"): field "max": ...`.
bool parse_theme(const std::string &text, const std::string &name, Theme *t, std::string *err);

// Reads and parses a theme file; images resolve relative to its folder.
bool load_theme_file(const std::string &path, Theme *t, std::string *err);

// The built-in themes by name ("clock", "system", "showcase"), or a file when name is a path
// (contains '/' or ends in ".json"). Returns true, or false with *err.
bool load_theme(const std::string &name, Theme *t, std::string *err);

// Names of the built-in themes, and the bytes of a file shipped with them (themes/NAME).
// builtin_file returns nullptr when there is none; *len is its size.
std::vector<std::string> builtin_theme_names();
const unsigned char *builtin_file(const std::string &name, size_t *len);

// The formats of a widget: its format and those its texts choose among.
std::vector<const std::string *> widget_formats(const Widget &w);

// Whether a source name belongs to a known family (clock, date, cpu, load, mem, swap, net,
// temp, disk, page). Sources a given machine lacks are not an error: they are shown as a dash.
bool source_name_valid(const std::string &name);

// The source names a format refers to ("{cpu.total:.0f}%" -> cpu.total), and beside each its
// style (".0f") when styles is given. Returns false with *err on an unclosed or empty placeholder.
bool format_sources(const std::string &format, std::vector<std::string> *names, std::string *err,
                    std::vector<std::string> *styles = nullptr);

// A widget's font: a Pango description ("DejaVu Sans Bold 20"), where a number from 100 to 1000
// just before the size is a weight ("DejaVu Sans 500 20": 500 is medium). Splits it into the
// description Pango reads, without the weight, and the weight (0 when none is given). Returns
// false with *err for a weight out of range or a size larger than the screen can show: that is
// what a weight without a size ("DejaVu Sans 500") would be. description and weight may be null.
constexpr long kMostFontSize = 300;  // points: 400 pixels at Pango's 96 dots an inch
bool split_font(const std::string &font, std::string *description, int *weight, std::string *err);
