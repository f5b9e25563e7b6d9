// Graphics cards' sources (pages/gpu_sources.h).
#include "pages/gpu_sources.h"

struct GpuSources::State {
    SourceRoots roots;
};

GpuSources::GpuSources(const SourceRoots &roots) : st_(new State{roots}) {}

GpuSources::~GpuSources() = default;

void GpuSources::sample(Sample *) {}
