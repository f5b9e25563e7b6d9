// What the live view spends on one screen update (read the framebuffer with the backlight
// applied, encode the JPEG for the page) against the device's own decode of a picture, in one
// run. bench/ratios.py prints the ratios and the updates per second this leaves room for.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

#include "live_view.h"
#include "pictures/screenshot.h"
#include "test_card.h"

namespace {

std::vector<unsigned char> card_jpeg;  // the test card, as the host would send it
std::string root;                      // a device root holding the test card in dev/fb0

bool prepare(benchmark::State &state)
{
    if (!root.empty())
        return true;
    std::string err;
    if (test_card_jpeg(&card_jpeg, &err) != 0) {
        state.SkipWithError(err.c_str());
        return false;
    }
    char dir[] = "bench-live-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return false;
    }
    std::string r = dir;
    std::vector<unsigned char> bgra(400 * 400 * 4);
    tjhandle tj = tjInitDecompress();
    tjDecompress2(tj, card_jpeg.data(), card_jpeg.size(), bgra.data(), 400, 0, 400, TJPF_BGRA, 0);
    tjDestroy(tj);
    mkdir((r + "/dev").c_str(), 0755);
    mkdir((r + "/sys").c_str(), 0755);
    FILE *fb = fopen((r + "/dev/fb0").c_str(), "wb");
    if (fb == nullptr || fwrite(bgra.data(), 1, bgra.size(), fb) != bgra.size()) {
        state.SkipWithError("cannot write the framebuffer file");
        return false;
    }
    fclose(fb);
    root = r;
    return true;
}

void BM_decode_only(benchmark::State &state)
{
    if (!prepare(state))
        return;
    std::vector<unsigned char> bgra(400 * 400 * 4);
    tjhandle tj = tjInitDecompress();
    for (auto _ : state)
        tjDecompress2(tj, card_jpeg.data(), card_jpeg.size(), bgra.data(), 400, 0, 400, TJPF_BGRA, 0);
    tjDestroy(tj);
}
BENCHMARK(BM_decode_only);

void BM_screen_read(benchmark::State &state)
{
    if (!prepare(state))
        return;
    std::vector<unsigned char> rgb;
    std::string err;
    for (auto _ : state)
        if (screen_rgb(root, &rgb, &err) != 0) {
            state.SkipWithError(err.c_str());
            break;
        }
}
BENCHMARK(BM_screen_read);

void BM_live_view_update(benchmark::State &state)
{
    if (!prepare(state))
        return;
    std::vector<unsigned char> rgb, jpeg;
    std::string err;
    for (auto _ : state) {
        if (screen_rgb(root, &rgb, &err) != 0 || !live_view_encode_jpeg(rgb, &jpeg)) {
            state.SkipWithError("screen read or encode failed");
            break;
        }
    }
    state.counters["jpeg_bytes"] = double(jpeg.size());
}
BENCHMARK(BM_live_view_update);

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!root.empty()) {
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0)
            return 1;
    }
    return 0;
}
