// The graphics cards' sources of lcdctl's pages (gpu.*): what the kernel's drm drivers report in
// sysfs, and for NVIDIA cards what its management library reports, loaded at run time when it is
// there. See docs/themes.md for the names.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pages/sources.h"

class GpuSources {
public:
    explicit GpuSources(const SourceRoots &roots);
    ~GpuSources();
    GpuSources(const GpuSources &) = delete;
    GpuSources &operator=(const GpuSources &) = delete;

    // Puts every card's values and texts into *s (rates from the second call on), and a note for
    // each kind of card that cannot be read (the NVIDIA library missing or failing).
    void sample(Sample *s);

private:
    struct State;
    std::unique_ptr<State> st_;
};
