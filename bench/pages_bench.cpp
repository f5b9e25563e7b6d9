// What one page costs lcdctl: sampling the sources, drawing the system page, and encoding it as
// the JPEG that goes to the device. Figures are set against each other by bench/ratios.py.
#include <benchmark/benchmark.h>

#include "pages/pages.h"
#include "pictures/picture.h"
#include "device/link.h"

namespace {

Sample fixed_sample()
{
    Sample s;
    s.values = {{"cpu.total", 42}, {"cpu.0", 10}, {"cpu.1", 50}, {"cpu.2", 90}, {"cpu.3", 100}, {"load.1", 1.5},
                {"load.5", 1.25}, {"load.15", 0.75}, {"mem.total", 8e9}, {"mem.used", 2e9}, {"mem.used_percent", 25},
                {"temp.max", 60}, {"net.rx", 125000}, {"net.tx", 5000}, {"disk./.used", 3e10},
                {"disk./.total", 1e11}, {"disk./.used_percent", 30}};
    s.now = 1766480400;
    return s;
}

void BM_page_draw(benchmark::State &state)
{
    Theme t;
    std::string err;
    PageRenderer page;
    if (!load_theme("system", &t, &err) || !page.open(t, &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    Sample s = fixed_sample();
    std::vector<unsigned char> rgb;
    for (auto _ : state) {
        s.values["cpu.total"] = static_cast<double>(state.iterations() % 100);
        page.draw(s, &rgb);
        benchmark::DoNotOptimize(rgb.data());
    }
}
BENCHMARK(BM_page_draw);

void BM_page_encode(benchmark::State &state)
{
    Theme t;
    std::string err;
    PageRenderer page;
    if (!load_theme("system", &t, &err) || !page.open(t, &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    std::vector<unsigned char> rgb, jpeg;
    page.draw(fixed_sample(), &rgb);
    for (auto _ : state) {
        encode_fitting_jpeg(rgb, kPayloadLen, &jpeg, &err);
        benchmark::DoNotOptimize(jpeg.data());
    }
}
BENCHMARK(BM_page_encode);

// This machine's own /proc and /sys, read only: what the system page reads.
void BM_sources_sample(benchmark::State &state)
{
    Theme t;
    std::string err;
    PageRenderer page;
    if (!load_theme("system", &t, &err) || !page.open(t, &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    Sampler sampler(SourceRoots(), page.needs());
    for (const std::string &m : page.mounts())
        sampler.watch_mount(m);
    for (auto _ : state) {
        Sample s = sampler.sample();
        benchmark::DoNotOptimize(s.values.size());
    }
}
BENCHMARK(BM_sources_sample);

}  // namespace

BENCHMARK_MAIN();
