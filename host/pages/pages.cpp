// Pages drawn with cairo; text laid out by Pango with fonts found through fontconfig. Every
// widget is clipped to its box, so a long text or a thick line never spills onto its neighbours.
#include "pages/pages.h"

#include <algorithm>
#include <cairo.h>
#include <cmath>
#include <cstdint>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <pango/pangocairo.h>
#include <turbojpeg.h>

#include "base/file_read.h"
#include "base/outside_text.h"
#include "pictures/budget.h"

namespace {

constexpr int kSide = 400;

void set_colour(cairo_t *cr, const Rgba &c)
{
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

struct PngReader {
    const unsigned char *data;
    size_t len, pos;
};

cairo_status_t png_read(void *closure, unsigned char *buf, unsigned int n)
{
    auto *r = static_cast<PngReader *>(closure);
    if (r->len - r->pos < n)
        return CAIRO_STATUS_READ_ERROR;
    memcpy(buf, r->data + r->pos, n);
    r->pos += n;
    return CAIRO_STATUS_SUCCESS;
}

// A theme image stays decoded, 4 bytes a pixel, for as long as pages are drawn, and is drawn into
// a box of at most 400 x 400: one larger than this is refused from its header, before decoding.
constexpr long long kMostImagePixels = 1LL << 24;  // 4096 x 4096: 64 MB decoded
constexpr long long kMostImageSide = 8192;
constexpr long long kMostThemePixels = 1LL << 25;  // all of a theme's images together: 128 MB

// The size a PNG's header claims: its first chunk, IHDR, starts with width and height.
bool png_size(const unsigned char *data, size_t len, long long *w, long long *h)
{
    if (len < 24 || memcmp(data + 12, "IHDR", 4) != 0)
        return false;
    auto be = [&](size_t at) {
        return static_cast<long long>(uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 |
                                      uint32_t(data[at + 2]) << 8 | data[at + 3]);
    };
    *w = be(16);
    *h = be(20);
    return true;
}

bool jpeg_size(const unsigned char *data, size_t len, long long *w, long long *h)
{
    tjhandle tj = tjInitDecompress();
    int iw = 0, ih = 0, sub = 0, cs = 0;
    bool ok = tj != nullptr && tjDecompressHeader3(tj, data, static_cast<unsigned long>(len), &iw, &ih, &sub, &cs) == 0;
    if (tj != nullptr)
        tjDestroy(tj);
    *w = iw;
    *h = ih;
    return ok;
}

cairo_surface_t *decode_jpeg(const unsigned char *data, size_t len)
{
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    cairo_surface_t *s = nullptr;
    if (tj != nullptr && tjDecompressHeader3(tj, data, static_cast<unsigned long>(len), &w, &h, &sub, &cs) == 0 &&
        w > 0 && h > 0 && w <= kMostImageSide && h <= kMostImageSide) {
        s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
        cairo_surface_flush(s);
        // RGB24 is a 32-bit word per pixel with the top byte unused: B G R X in memory here.
        if (tjDecompress2(tj, data, static_cast<unsigned long>(len), cairo_image_surface_get_data(s), w,
                          cairo_image_surface_get_stride(s), h, TJPF_BGRX, 0) != 0) {
            cairo_surface_destroy(s);
            s = nullptr;
        } else {
            cairo_surface_mark_dirty(s);
        }
    }
    if (tj != nullptr)
        tjDestroy(tj);
    return s;
}

// A picture of a theme: room for a 400 x 400 PNG of 16-bit RGBA stored without compression
// (1.3 MB) several times over, or for a large photo as a JPEG.
const FileKind kThemeImage = {"a theme image", size_t(8) << 20};

// A PNG or JPEG picture for the page, of at most *pixels_left pixels, which it then lessens.
// Returns the surface, or null with *err.
cairo_surface_t *load_image(const Theme &t, const std::string &file, long long *pixels_left, std::string *err)
{
    std::string bytes;
    if (t.builtin) {
        size_t len = 0;
        const unsigned char *data = builtin_file(file, &len);
        if (data == nullptr) {
            *err = file + ": not shipped with the built-in themes";
            return nullptr;
        }
        bytes.assign(reinterpret_cast<const char *>(data), len);
    } else {
        std::string path = !file.empty() && file[0] == '/' ? file : t.base_dir + "/" + file;
        if (read_whole_file(path, kThemeImage, &bytes, err) != 0)
            return nullptr;
    }
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    bool png = bytes.size() > 8 && memcmp(data, "\x89PNG", 4) == 0;
    bool jpeg = !png && bytes.size() > 3 && data[0] == 0xFF && data[1] == 0xD8;
    const std::string name = outside_text(file);
    long long w = 0, h = 0;
    if ((png && png_size(data, bytes.size(), &w, &h)) || (jpeg && jpeg_size(data, bytes.size(), &w, &h))) {
        if (w > kMostImageSide || h > kMostImageSide || w * h > kMostImagePixels) {
            *err = name + ": a " + (png ? "PNG" : "JPEG") + " picture of " + std::to_string(w) + "x" +
                   std::to_string(h) + " pixels, more than a theme image may have (at most " +
                   std::to_string(kMostImagePixels) + " pixels, 4096x4096, and " + std::to_string(kMostImageSide) +
                   " a side)";
            return nullptr;
        }
        if (w * h > *pixels_left) {
            *err = name + ": the theme's images together have more than " + std::to_string(kMostThemePixels) +
                   " pixels (8192x4096)";
            return nullptr;
        }
        *pixels_left -= w * h;
    }
    // The budget (pictures/budget.h): lcdctl's header reader bounds the chunks, scans and kept
    // coefficients before cairo or libjpeg sees the file.
    PictureCost cost;
    std::string too_much;
    if ((png || jpeg) && !picture_cost(png ? "PNG" : "JPEG", bytes, 1, true, &cost, &too_much)) {
        *err = name + ": " + too_much;
        return nullptr;
    }
    BudgetShare share(cost.bytes);
    cairo_surface_t *s = nullptr;
    if (png) {
        PngReader r{data, bytes.size(), 0};
        s = cairo_image_surface_create_from_png_stream(png_read, &r);
        if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(s);
            s = nullptr;
        }
    } else if (jpeg) {
        s = decode_jpeg(data, bytes.size());
    } else {
        *err = name + ": not a PNG or JPEG picture";
        return nullptr;
    }
    if (s == nullptr)
        *err = name + ": a damaged picture";
    return s;
}

void paint_scaled(cairo_t *cr, cairo_surface_t *img, double x, double y, double w, double h)
{
    double iw = cairo_image_surface_get_width(img), ih = cairo_image_surface_get_height(img);
    cairo_save(cr);
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, w / iw, h / ih);
    cairo_set_source_surface(cr, img, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
}

// A widget's font as Pango takes it, its weight set from a number (see split_font). The theme
// was checked when it was read; a font it refuses here is drawn as Pango reads it.
PangoFontDescription *font_description(const std::string &font)
{
    std::string text = font, err;
    int weight = 0;
    if (!split_font(font, &text, &weight, &err))
        text = font;
    PangoFontDescription *desc = pango_font_description_from_string(text.c_str());
    if (weight > 0)
        pango_font_description_set_weight(desc, static_cast<PangoWeight>(weight));
    return desc;
}

// The family that fontconfig gives for font when its own is not installed, or "" when it is
// (or names a generic family: sans, serif, monospace).
std::string fallback_family(const std::string &font)
{
    PangoFontDescription *desc = font_description(font);
    const char *asked = pango_font_description_get_family(desc);
    std::string want = asked != nullptr ? asked : "";
    auto lower = [](std::string t) {
        for (char &c : t)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return t;
    };
    static const char *const generic[] = {"sans", "sans-serif", "serif", "monospace", "mono", "system-ui"};
    std::string got;
    bool is_generic = want.empty() || want.find(',') != std::string::npos;
    for (const char *g : generic)
        is_generic = is_generic || lower(want) == g;
    if (!is_generic) {
        PangoFontMap *map = pango_cairo_font_map_get_default();
        PangoContext *ctx = pango_font_map_create_context(map);
        if (PangoFont *f = pango_font_map_load_font(map, ctx, desc)) {
            PangoFontDescription *used = pango_font_describe(f);
            const char *fam = pango_font_description_get_family(used);
            if (fam != nullptr && lower(fam) != lower(want))
                got = fam;
            pango_font_description_free(used);
            g_object_unref(f);
        }
        g_object_unref(ctx);
    }
    pango_font_description_free(desc);
    return got;
}

// Text laid out in the box: one line, cut with an ellipsis when too long, centred vertically.
// With fit, a text too wide is first drawn smaller (down to 6 points) to fit.
void draw_text(cairo_t *cr, const std::string &text, const std::string &font, const Rgba &colour, Align align,
               double x, double y, double w, double h, bool fit = false)
{
    PangoLayout *layout = pango_cairo_create_layout(cr);
    PangoFontDescription *desc = font_description(font);
    pango_layout_set_font_description(layout, desc);
    if (fit) {
        pango_layout_set_text(layout, text.c_str(), -1);
        int tw = 0, th = 0;
        pango_layout_get_pixel_size(layout, &tw, &th);
        const int size = pango_font_description_get_size(desc);
        if (tw > w && w > 0 && size > 6 * PANGO_SCALE) {
            // A little under the share: glyphs are hinted, and do not scale exactly.
            const double smaller = std::max(size * 0.95 * w / tw, 6.0 * PANGO_SCALE);
            if (pango_font_description_get_size_is_absolute(desc))
                pango_font_description_set_absolute_size(desc, smaller);
            else
                pango_font_description_set_size(desc, static_cast<int>(smaller));
            pango_layout_set_font_description(layout, desc);
        }
    }
    pango_font_description_free(desc);
    pango_layout_set_width(layout, static_cast<int>(w * PANGO_SCALE));
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_alignment(layout, align == Align::left     ? PANGO_ALIGN_LEFT
                                       : align == Align::center ? PANGO_ALIGN_CENTER
                                                                : PANGO_ALIGN_RIGHT);
    pango_layout_set_text(layout, text.c_str(), -1);
    PangoRectangle ink, logical;
    pango_layout_get_pixel_extents(layout, &ink, &logical);
    set_colour(cr, colour);
    cairo_move_to(cr, x, y + (h - logical.height) / 2.0);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

bool value_of(const Sample &s, const std::string &source, double *v)
{
    auto it = s.values.find(source);
    if (it == s.values.end() || !std::isfinite(it->second))
        return false;
    *v = it->second;
    return true;
}

double fraction(double v, double lo, double hi)
{
    return hi > lo ? std::clamp((v - lo) / (hi - lo), 0.0, 1.0) : 0.0;
}

// The entry of choice that source's value picks, or -1 (see ByValue).
template <class T>
int choose(const ByValue<T> &choice, const std::string &source, const Sample &s)
{
    if (choice.empty())
        return -1;
    double v;
    const bool have = value_of(s, source, &v);
    std::string word;
    if (!choice.words.empty()) {
        auto t = s.texts.find(source);
        word = t != s.texts.end() ? t->second : have ? format_text("{" + source + "}", s) : "";
    }
    return choice.pick(have ? &v : nullptr, choice.words.empty() || word.empty() ? nullptr : &word);
}

const Rgba &colour_of(const Widget &w, const std::string &source, const Sample &s)
{
    const int k = choose(w.colors, source, s);
    return k < 0 ? w.color : w.colors.at(k);
}

struct Box {
    double x, y, w, h;
};

void draw_dash(cairo_t *cr, const Rgba &colour, const Box &b)
{
    draw_text(cr, "-", "DejaVu Sans " + std::to_string(std::clamp(static_cast<int>(b.h) - 4, 6, 20)), colour,
              Align::center, b.x, b.y, b.w, b.h);
}

// One bar of the value of source in box b, on its track; a dash for a missing value when dash.
void draw_one_bar(cairo_t *cr, const Widget &w, const std::string &source, const Sample &s, const Box &b, bool dash)
{
    set_colour(cr, w.track);
    cairo_rectangle(cr, b.x, b.y, b.w, b.h);
    cairo_fill(cr);
    double v;
    if (!value_of(s, source, &v)) {
        if (dash)
            draw_dash(cr, w.color, b);
        return;
    }
    double f = fraction(v, w.min, w.max);
    set_colour(cr, colour_of(w, source, s));
    if (w.vertical)
        cairo_rectangle(cr, b.x, b.y + b.h * (1 - f), b.w, b.h * f);
    else
        cairo_rectangle(cr, b.x, b.y, b.w * f, b.h);
    cairo_fill(cr);
}

// The box shared by n: side by side or one under the other, in whole pixels so that parts as
// narrow as 2 pixels stay apart. With gaps, a fifth of each one's room (at most 6 pixels) is
// left between them, none once a part has less than 3; the first and last meet the box's edges.
std::vector<Box> split(const Widget &w, int n, bool side_by_side, bool gaps = true)
{
    const int length = side_by_side ? w.w : w.h;
    const double room = static_cast<double>(length) / n;
    const int gap = gaps && room >= 3 ? std::clamp(static_cast<int>(room / 5), 1, 6) : 0;
    std::vector<Box> out;
    for (int i = 0; i < n; i++) {
        const int from = static_cast<int>(std::lround(i * (length + gap) / static_cast<double>(n)));
        const int to = static_cast<int>(std::lround((i + 1) * (length + gap) / static_cast<double>(n))) - gap;
        const double each = std::max(to - from, 1);
        out.push_back(side_by_side ? Box{double(w.x + from), double(w.y), each, double(w.h)}
                                   : Box{double(w.x), double(w.y + from), double(w.w), each});
    }
    return out;
}

// A bar for each core in the widget's box: side by side when the bars are vertical, one under
// the other when they are horizontal.
void draw_core_bars(cairo_t *cr, const Widget &w, const Sample &s)
{
    double count;
    const Box whole{double(w.x), double(w.y), double(w.w), double(w.h)};
    if (!value_of(s, "cpu.count", &count) || count < 1) {
        set_colour(cr, w.track);
        cairo_rectangle(cr, w.x, w.y, w.w, w.h);
        cairo_fill(cr);
        draw_dash(cr, w.color, whole);
        return;
    }
    const int n = static_cast<int>(std::min(count, 4096.0));
    const std::vector<Box> boxes = split(w, n, w.vertical, true);
    for (int i = 0; i < n; i++)
        draw_one_bar(cr, w, "cpu." + std::to_string(i), s, boxes[i], false);
}

void draw_ring(cairo_t *cr, const Widget &w, const std::string &source, const std::string &format, const Box &b,
               const Sample &s)
{
    double cx = b.x + b.w / 2.0, cy = b.y + b.h / 2.0;
    double r = std::min(b.w, b.h) / 2.0 - w.thickness / 2.0;
    cairo_set_line_width(cr, w.thickness);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    set_colour(cr, w.track);
    cairo_new_path(cr);  // an arc starts with a line from a current point: a text leaves one
    cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
    cairo_stroke(cr);
    double v;
    bool have = value_of(s, source, &v);
    const Rgba &colour = colour_of(w, source, s);
    if (have) {
        double f = fraction(v, w.min, w.max);
        if (f > 0) {
            set_colour(cr, colour);
            cairo_arc(cr, cx, cy, r, -M_PI / 2, -M_PI / 2 + f * 2 * M_PI);
            cairo_stroke(cr);
        }
    }
    double inner = 2 * (r - w.thickness / 2.0);
    if (!format.empty() || !have)
        draw_text(cr, have ? format_text(format, s) : "-", w.font, have ? colour : w.color, Align::center,
                  cx - inner / 2, cy - inner / 2, inner, inner, true);
}

// A number as a gauge's end shows it: whole numbers plain, others with what they need.
std::string short_number(double v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.4g", v);
    return buf;
}

// An arc from start to end (degrees clockwise from the top) with a filled arc or a needle up
// to the value; ticks across the inner edge of the arc, min and max under its ends.
void draw_gauge(cairo_t *cr, const Widget &w, const std::string &source, const std::string &format, const Box &b,
                const Sample &s)
{
    const double cx = b.x + b.w / 2.0, cy = b.y + b.h / 2.0;
    const double r = std::min(b.w, b.h) / 2.0 - w.thickness / 2.0;
    auto angle = [](double deg) { return (deg - 90) * M_PI / 180; };
    const double a0 = angle(w.start), a1 = angle(w.end);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_width(cr, w.thickness);
    set_colour(cr, w.track);
    cairo_new_path(cr);  // an arc starts with a line from a current point: a text leaves one
    cairo_arc(cr, cx, cy, r, a0, a1);
    cairo_stroke(cr);

    const double inner = r - w.thickness / 2.0;  // the arc's inner edge
    const double tick = std::max(3.0, std::min(w.thickness / 2, inner / 6));
    if (w.ticks >= 2) {
        set_colour(cr, Rgba{w.track.r, w.track.g, w.track.b, std::max(w.track.a, 0.6)});
        cairo_set_line_width(cr, std::max(1.0, w.thickness / 8));
        for (int k = 0; k < w.ticks; k++) {
            const double a = a0 + (a1 - a0) * k / (w.ticks - 1);
            cairo_move_to(cr, cx + (inner - 1) * cos(a), cy + (inner - 1) * sin(a));
            cairo_line_to(cr, cx + (inner - 1 - tick) * cos(a), cy + (inner - 1 - tick) * sin(a));
        }
        cairo_stroke(cr);
    }
    const int label_size = std::clamp(static_cast<int>(std::min(b.w, b.h) / 16), 7, 12);
    if (w.labels) {
        const double room = std::max(20.0, inner * 0.6), lh = label_size * 2.0;
        for (const auto &[a, v] : {std::make_pair(a0, w.min), std::make_pair(a1, w.max)}) {
            const double lx = cx + r * cos(a), ly = cy + r * sin(a) + w.thickness / 2 + lh / 2;
            draw_text(cr, short_number(v), "DejaVu Sans " + std::to_string(label_size), w.color, Align::center,
                      lx - room / 2, ly - lh / 2, room, lh);
        }
    }

    double v;
    const bool have = value_of(s, source, &v);
    const Rgba &colour = have ? colour_of(w, source, s) : w.color;
    if (have) {
        const double av = a0 + (a1 - a0) * fraction(v, w.min, w.max);
        set_colour(cr, colour);
        cairo_new_path(cr);
        if (!w.needle) {
            if (av > a0) {
                cairo_arc(cr, cx, cy, r, a0, av);
                cairo_stroke(cr);
            }
        } else {
            const double hub = std::max(3.0, w.thickness / 2);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            cairo_set_line_width(cr, std::max(2.0, w.thickness / 4));
            cairo_move_to(cr, cx, cy);
            cairo_line_to(cr, cx + (r + w.thickness / 2 - 1) * cos(av), cy + (r + w.thickness / 2 - 1) * sin(av));
            cairo_stroke(cr);
            cairo_arc(cr, cx, cy, hub, 0, 2 * M_PI);
            cairo_fill(cr);
        }
    }
    if (format.empty() && have)
        return;
    const std::string text = have ? format_text(format, s) : "-";
    const double side = 2 * inner - 2 * tick;
    if (w.needle)  // under the hub, in the gap of the arc
        draw_text(cr, text, w.font, colour, Align::center, cx - side / 2, cy + inner * 0.25, side, inner * 0.6, true);
    else
        draw_text(cr, text, w.font, colour, Align::center, cx - side / 2, cy - side / 2, side, side, true);
}

// The parts that a widget over many stands for in this sample: what its "*" is in each source
// of that pattern, in natural order, at most kMostItems. A "*" in the middle is one part of the
// name; a "*" last is the rest of it, which for fans leaves out the pwm duties (fan.CHIP.pwmN).
std::vector<std::string> items_of(const std::string &pattern, const Sample &s)
{
    const size_t star = pattern.find('*');
    const std::string prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
    std::vector<std::string> parts;
    auto look = [&](const auto &map) {
        for (auto it = map.lower_bound(prefix); it != map.end() && it->first.compare(0, prefix.size(), prefix) == 0;
             ++it) {
            const std::string &name = it->first;
            if (name.size() <= prefix.size() + suffix.size() || name.find('@') != std::string::npos ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            std::string part = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
            if (!suffix.empty() && part.find('.') != std::string::npos)
                continue;
            if (suffix.empty() && prefix == "fan.") {
                const size_t dot = part.rfind('.');
                const std::string last = part.substr(dot == std::string::npos ? 0 : dot + 1);
                if (last.size() > 3 && last.compare(0, 3, "pwm") == 0 &&
                    last.find_first_not_of("0123456789", 3) == std::string::npos)
                    continue;
            }
            parts.push_back(std::move(part));
        }
    };
    look(s.values);
    look(s.texts);
    std::sort(parts.begin(), parts.end(), natural_less);
    parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
    if (parts.size() > static_cast<size_t>(kMostItems))
        parts.resize(kMostItems);
    return parts;
}

// A format of a widget over many for one item: "*" in each placeholder's name is the item's
// part, and "{*}" the part itself.
std::string for_item(const std::string &format, const std::string &part)
{
    std::string out;
    for (size_t i = 0; i < format.size(); i++) {
        const char c = format[i];
        if ((c == '{' || c == '}') && i + 1 < format.size() && format[i + 1] == c) {
            out.append(2, c);
            i++;
            continue;
        }
        const size_t close = c == '{' ? format.find('}', i) : std::string::npos;
        if (close == std::string::npos) {
            out += c;
            continue;
        }
        std::string inner = format.substr(i + 1, close - i - 1);
        const size_t colon = inner.find(':');
        std::string name = inner.substr(0, colon);
        if (name == "*") {
            for (char p : part)
                out += p == '{' || p == '}' ? std::string(2, p) : std::string(1, p);
        } else {
            const size_t star = name.find('*');
            if (star != std::string::npos)
                name.replace(star, 1, part);
            out += "{" + name + (colon == std::string::npos ? "" : inner.substr(colon)) + "}";
        }
        i = close;
    }
    return out;
}

void draw_graph(cairo_t *cr, const Widget &w, const std::deque<double> &hist, const Rgba &colour)
{
    set_colour(cr, w.track);
    cairo_rectangle(cr, w.x, w.y, w.w, w.h);
    cairo_fill(cr);
    double hi = w.max;
    if (w.auto_max) {
        hi = w.min;
        for (double v : hist)
            if (std::isfinite(v))
                hi = std::max(hi, v);
        if (hi <= w.min)
            hi = w.min + 1;
    }
    // The newest sample at the right edge, the oldest history - 1 steps to its left.
    double step = static_cast<double>(w.w) / (w.history - 1);
    double pad = w.line_width / 2;
    auto point = [&](size_t i, double v) {
        double x = w.x + w.w - step * static_cast<double>(hist.size() - 1 - i);
        double y = w.y + pad + (w.h - 2 * pad) * (1 - fraction(v, w.min, hi));
        return std::make_pair(x, y);
    };
    set_colour(cr, colour);
    cairo_set_line_width(cr, w.line_width);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // A run of consecutive known values is one line; a missing value breaks it.
    size_t i = 0;
    while (i < hist.size()) {
        while (i < hist.size() && !std::isfinite(hist[i]))
            i++;
        size_t start = i;
        while (i < hist.size() && std::isfinite(hist[i]))
            i++;
        if (i == start)
            continue;
        std::vector<std::pair<double, double>> pts;
        for (size_t k = start; k < i; k++)
            pts.push_back(point(k, hist[k]));
        if (pts.size() == 1)  // a lone value shows as a short level stroke
            pts.insert(pts.begin(), {pts[0].first - step / 2, pts[0].second});
        if (w.fill) {
            cairo_move_to(cr, pts.front().first, w.y + w.h);
            for (const auto &[x, y] : pts)
                cairo_line_to(cr, x, y);
            cairo_line_to(cr, pts.back().first, w.y + w.h);
            cairo_close_path(cr);
            cairo_set_source_rgba(cr, colour.r, colour.g, colour.b, colour.a * 0.35);
            cairo_fill(cr);
            set_colour(cr, colour);
        }
        cairo_move_to(cr, pts[0].first, pts[0].second);
        for (const auto &[x, y] : pts)
            cairo_line_to(cr, x, y);
        cairo_stroke(cr);
    }
}

}  // namespace

PageRenderer::~PageRenderer()
{
    if (layer_ != nullptr)
        cairo_surface_destroy(layer_);
    for (const auto &each : images_)
        for (cairo_surface_t *s : each)
            if (s != nullptr)
                cairo_surface_destroy(s);
    if (background_ != nullptr)
        cairo_surface_destroy(background_);
    if (surface_ != nullptr)
        cairo_surface_destroy(surface_);
}

bool PageRenderer::open(const Theme &theme, std::string *err)
{
    theme_ = theme;
    std::string why;
    long long pixels_left = kMostThemePixels;
    if (!theme_.background_image.empty()) {
        background_ = load_image(theme_, theme_.background_image, &pixels_left, &why);
        if (background_ == nullptr) {
            *err = outside_text(theme_.name) + ": background: field \"image\": " + why;
            return false;
        }
    }
    images_.assign(theme_.widgets.size(), {});
    history_.assign(theme_.widgets.size(), {});
    for (size_t i = 0; i < theme_.widgets.size(); i++) {
        const Widget &w = theme_.widgets[i];
        if (w.type != WidgetType::image)
            continue;
        // The file, then each of the images chosen by value: all of them within the theme's budget.
        std::vector<std::pair<std::string, std::string>> files = {{"file", w.file}};
        for (const auto &e : w.images.steps)
            files.push_back({"images", e.second});
        for (const auto &e : w.images.words)
            files.push_back({"images", e.second});
        for (const auto &[field, file] : files) {
            cairo_surface_t *img = nullptr;
            if (!file.empty() && (img = load_image(theme_, file, &pixels_left, &why)) == nullptr) {
                *err = outside_text(theme_.name) + ": widget " + std::to_string(i) + " (image" +
                       (w.id.empty() ? "" : " \"" + outside_text(w.id) + "\"") + "): field \"" + field + "\": " + why;
                return false;
            }
            images_[i].push_back(img);
        }
    }
    // A font that is not installed is drawn in another: said once for each family.
    std::vector<std::string> families;
    for (const Widget &w : theme_.widgets) {
        if (w.type != WidgetType::text && w.type != WidgetType::ring && w.type != WidgetType::gauge)
            continue;
        PangoFontDescription *desc = font_description(w.font);
        const char *f = pango_font_description_get_family(desc);
        std::string family = f != nullptr ? f : "";
        pango_font_description_free(desc);
        if (std::find(families.begin(), families.end(), family) != families.end())
            continue;
        families.push_back(family);
        std::string used = fallback_family(w.font);
        if (!used.empty())
            warnings_.push_back(outside_text(theme_.name) + ": font \"" + outside_text(family) +
                                "\" is not installed; drawing with \"" + outside_text(used) +
                                "\" instead");
    }
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSide, kSide);
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
        *err = "cannot make a 400 x 400 picture";
        return false;
    }
    // A fixed widget may be drawn early, into the layer, when no changing widget before it
    // shares a pixel with it (each widget is clipped to its whole-pixel box): the page is then
    // the same as when drawn in order.
    in_layer_.assign(theme_.widgets.size(), false);
    std::vector<const Widget *> changing;
    for (size_t i = 0; i < theme_.widgets.size(); i++) {
        const Widget &w = theme_.widgets[i];
        std::vector<std::string> names;
        std::string e;
        // A source chooses a text's colour or words, an image's picture: those change.
        bool fixed = w.source.empty() && (w.type == WidgetType::image || (w.type == WidgetType::text &&
                                                                          format_sources(w.format, &names, &e) &&
                                                                          names.empty()));
        auto meets = [&](const Widget *o) {
            return w.x < o->x + o->w && o->x < w.x + w.w && w.y < o->y + o->h && o->y < w.y + w.h;
        };
        if (fixed && std::none_of(changing.begin(), changing.end(), meets))
            in_layer_[i] = true;
        else
            changing.push_back(&w);
    }
    return true;
}

// One widget, clipped to its box; a widget over many draws each item in its share of the box.
void PageRenderer::draw_widget(cairo_t *cr, size_t i, const Sample &s)
{
    const Widget &w = theme_.widgets[i];
    cairo_save(cr);
    cairo_rectangle(cr, w.x, w.y, w.w, w.h);
    cairo_clip(cr);
    const Box whole{double(w.x), double(w.y), double(w.w), double(w.h)};
    auto draw_one = [&](const std::string &source, const Box &b, const std::string &part, bool many) {
        auto fmt = [&](const std::string &f) { return many ? for_item(f, part) : f; };
        switch (w.type) {
        case WidgetType::text: {
            const int k = choose(w.texts, source, s);
            const std::string &f = k < 0 ? w.format : w.texts.at(k);
            // Each item's text is drawn smaller rather than cut when its share is too narrow.
            draw_text(cr, format_text(fmt(f), s), w.font, colour_of(w, source, s), w.align, b.x, b.y, b.w, b.h, many);
            break;
        }
        case WidgetType::bar:
            draw_one_bar(cr, w, source, s, b, true);
            break;
        case WidgetType::ring:
            draw_ring(cr, w, source, fmt(w.format), b, s);
            break;
        case WidgetType::gauge:
            draw_gauge(cr, w, source, fmt(w.format), b, s);
            break;
        default:
            break;
        }
    };
    switch (w.type) {
    case WidgetType::graph: {
        double v;
        std::deque<double> &h = history_[i];
        h.push_back(value_of(s, w.source, &v) ? v : NAN);
        while (h.size() > static_cast<size_t>(w.history))
            h.pop_front();
        draw_graph(cr, w, h, colour_of(w, w.source, s));
        break;
    }
    case WidgetType::image: {
        const int k = choose(w.images, w.source, s);
        cairo_surface_t *img = images_[i][static_cast<size_t>(k + 1)];
        if (img != nullptr)
            paint_scaled(cr, img, w.x, w.y, w.w, w.h);
        break;
    }
    default:
        if (w.type == WidgetType::bar && w.source == kEachCore) {
            draw_core_bars(cr, w, s);
        } else if (is_many(w.source)) {
            // Bars as their direction sets them; texts, rings and gauges along the longer side of
            // the box.
            const std::vector<std::string> parts = items_of(w.source, s);
            if (parts.empty()) {
                draw_one(w.source, whole, "", false);  // absent: drawn as a missing value
                break;
            }
            const bool side_by_side = w.type == WidgetType::bar ? w.vertical : w.w >= w.h;
            const std::vector<Box> boxes = split(w, static_cast<int>(parts.size()), side_by_side, true);
            const size_t star = w.source.find('*');
            for (size_t k = 0; k < parts.size(); k++) {
                std::string source = w.source;
                source.replace(star, 1, parts[k]);
                cairo_save(cr);
                cairo_rectangle(cr, boxes[k].x, boxes[k].y, boxes[k].w, boxes[k].h);
                cairo_clip(cr);
                draw_one(source, boxes[k], parts[k], true);
                cairo_restore(cr);
            }
        } else {
            draw_one(w.source, whole, "", false);
        }
        break;
    }
    cairo_restore(cr);
}

void PageRenderer::draw(const Sample &s, std::vector<unsigned char> *rgb)
{
    if (layer_ == nullptr) {
        layer_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSide, kSide);
        cairo_t *lr = cairo_create(layer_);
        cairo_set_operator(lr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(lr, 0, 0, 0, 1);
        cairo_paint(lr);
        cairo_set_operator(lr, CAIRO_OPERATOR_OVER);
        set_colour(lr, theme_.background);
        cairo_paint(lr);
        if (background_ != nullptr)
            paint_scaled(lr, background_, 0, 0, kSide, kSide);
        for (size_t i = 0; i < theme_.widgets.size(); i++)
            if (in_layer_[i])
                draw_widget(lr, i, s);
        cairo_destroy(lr);
        cairo_surface_flush(layer_);
    }
    cairo_t *cr = cairo_create(surface_);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, layer_, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    for (size_t i = 0; i < theme_.widgets.size(); i++)
        if (!in_layer_[i])
            draw_widget(cr, i, s);
    cairo_destroy(cr);
    cairo_surface_flush(surface_);

    // Opaque after the black underlay, so the premultiplied words are the colours themselves.
    const unsigned char *data = cairo_image_surface_get_data(surface_);
    int stride = cairo_image_surface_get_stride(surface_);
    rgb->resize(size_t(kSide) * kSide * 3);
    for (int y = 0; y < kSide; y++) {
        const auto *row = reinterpret_cast<const uint32_t *>(data + size_t(y) * stride);
        unsigned char *out = &(*rgb)[size_t(y) * kSide * 3];
        for (int x = 0; x < kSide; x++) {
            uint32_t p = row[x];
            out[3 * x] = static_cast<unsigned char>(p >> 16);
            out[3 * x + 1] = static_cast<unsigned char>(p >> 8);
            out[3 * x + 2] = static_cast<unsigned char>(p);
        }
    }
}

bool PageRenderer::write_png(const std::string &path, std::string *err) const
{
    cairo_status_t st = cairo_surface_write_to_png(surface_, path.c_str());
    if (st != CAIRO_STATUS_SUCCESS) {
        // cairo says only that the stream failed: the usual cause is the folder.
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        struct stat ds;
        if (stat(dir.c_str(), &ds) != 0)
            *err = outside_text(path) + ": the folder " + outside_text(dir) + " " + (errno == ENOENT ? "does not exist" : strerror(errno));
        else if (!S_ISDIR(ds.st_mode))
            *err = outside_text(path) + ": " + outside_text(dir) + " is not a folder";
        else if (access(dir.c_str(), W_OK) != 0)
            *err = outside_text(path) + ": the folder " + outside_text(dir) + " cannot be written to (" + strerror(errno) + ")";
        else
            *err = outside_text(path) + ": " + cairo_status_to_string(st);
        return false;
    }
    return true;
}

SourceNeeds PageRenderer::needs() const
{
    std::vector<std::string> sources;
    for (const Widget &w : theme_.widgets) {
        sources.push_back(w.source);
        std::string err;
        for (const std::string *f : widget_formats(w))
            format_sources(*f, &sources, &err);
    }
    return source_needs(sources);
}

std::vector<std::string> PageRenderer::mounts() const
{
    std::vector<std::string> out;
    auto note = [&](const std::string &src) {
        if (src.compare(0, 6, "disk./") != 0)
            return;
        std::string m = src.substr(5, src.rfind('.') - 5);
        if (std::find(out.begin(), out.end(), m) == out.end())
            out.push_back(m);
    };
    for (const Widget &w : theme_.widgets) {
        note(w.source);
        for (const std::string *f : widget_formats(w)) {
            std::vector<std::string> names;
            std::string err;
            if (format_sources(*f, &names, &err))
                for (const std::string &n : names)
                    note(n);
        }
    }
    return out;
}
