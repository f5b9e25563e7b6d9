// Drawing a theme's page with cairo and Pango into a 400 x 400 picture. The renderer keeps what
// lasts from page to page: the theme's images, decoded once, and each graph's history.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "pages/sources.h"
#include "pages/theme.h"

typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo cairo_t;

class PageRenderer {
public:
    PageRenderer() = default;
    ~PageRenderer();
    PageRenderer(const PageRenderer &) = delete;
    PageRenderer &operator=(const PageRenderer &) = delete;

    // Takes the theme and loads its images (PNG or JPEG, relative to the theme's folder or
    // shipped with a built-in theme). Returns true, or false with *err naming the theme, the
    // widget and the file. Once per renderer; draw and write_png only after it succeeded.
    bool open(const Theme &theme, std::string *err);

    // Draws one page from s and appends each graph's value to its history. *rgb becomes
    // 400 x 400 RGB, top row first.
    void draw(const Sample &s, std::vector<unsigned char> *rgb);

    // Writes the last page drawn as a PNG. Returns true, or false with *err.
    bool write_png(const std::string &path, std::string *err) const;

    // The mount points the theme's disk sources name, for Sampler::watch_mount.
    std::vector<std::string> mounts() const;

    // The groups of sources the theme's widgets read, for the Sampler.
    SourceNeeds needs() const;

    const Theme &theme() const { return theme_; }

    // What open found worth telling but not refusing, a line each: a font that is not
    // installed and the one drawn in its place.
    const std::vector<std::string> &warnings() const { return warnings_; }

private:
    void draw_widget(cairo_t *cr, size_t i, const Sample &s);

    Theme theme_;
    cairo_surface_t *surface_ = nullptr;
    cairo_surface_t *background_ = nullptr;
    // What no sample changes (the background and the fixed texts and images that no changing
    // widget before them overlaps), drawn once and copied under every page.
    cairo_surface_t *layer_ = nullptr;
    std::vector<bool> in_layer_;               // per widget
    // Per image widget: its file (or null), then each of the images it chooses among by value.
    std::vector<std::vector<cairo_surface_t *>> images_;
    std::vector<std::deque<double>> history_;  // per widget; used by graphs
    std::vector<std::string> warnings_;
};
