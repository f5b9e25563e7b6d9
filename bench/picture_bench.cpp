// A camera-sized photo made ready for the screen (read with shrink-on-load, fitted, encoded and
// checked as the device decodes) against decoding it once at full size, which any
// decode-then-scale way of doing it must pay first, and at 1/8, the floor of shrink-on-load.
// A folder of eight 1080p PNGs as lcdctl stream takes it: prepared on every core a few ahead of the
// link against one after another, the time until the first picture could leave and until all had.
// bench/ratios.py prints the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <turbojpeg.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <vips/vips8>

#include "pictures/ahead.h"
#include "device/link.h"
#include "pictures/picture.h"

namespace {

const int kPhotoW = 4000, kPhotoH = 3000;
const char *const kPhotoPath = "bench-photo.jpg";  // in the bench folder, removed at the end

std::vector<unsigned char> photo;

// Smooth shapes and a little grain, at quality 90, as a camera's JPEG (about 1 bit a pixel).
void make_photo()
{
    if (!photo.empty())
        return;
    std::vector<unsigned char> rgb(size_t(kPhotoW) * kPhotoH * 3);
    unsigned seed = 1;
    for (int y = 0; y < kPhotoH; y++)
        for (int x = 0; x < kPhotoW; x++) {
            seed = seed * 1103515245u + 12345u;
            int grain = int(seed >> 29) - 4;
            unsigned char *p = &rgb[(size_t(y) * kPhotoW + x) * 3];
            p[0] = static_cast<unsigned char>(std::clamp(int(128 + 100 * std::sin(x * 0.003)) + grain, 0, 255));
            p[1] = static_cast<unsigned char>(std::clamp(int(128 + 100 * std::cos(y * 0.004)) + grain, 0, 255));
            p[2] = static_cast<unsigned char>(std::clamp(int(128 + 90 * std::sin((x + y) * 0.002)) + grain, 0, 255));
        }
    tjhandle tj = tjInitCompress();
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, rgb.data(), kPhotoW, 0, kPhotoH, TJPF_RGB, &buf, &size, TJSAMP_420, 90, 0) == 0)
        photo.assign(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    FILE *f = fopen(kPhotoPath, "wb");
    if (f != nullptr) {
        fwrite(photo.data(), 1, photo.size(), f);
        fclose(f);
    }
}

// The photo decoded at 1/scale of its size: 1 is what decode-then-scale pays, 8 the least any
// shrink-on-load can (the entropy decoding of the whole file stays).
void BM_photo_decode(benchmark::State &state)
{
    make_photo();
    int scale = int(state.range(0));
    std::vector<unsigned char> rgb(size_t(kPhotoW) * kPhotoH * 3);
    tjhandle tj = tjInitDecompress();
    for (auto _ : state) {
        if (tjDecompress2(tj, photo.data(), photo.size(), rgb.data(), kPhotoW / scale, 0, kPhotoH / scale, TJPF_RGB,
                          0) != 0)
            state.SkipWithError("decode failed");
        benchmark::ClobberMemory();
    }
    tjDestroy(tj);
}
BENCHMARK(BM_photo_decode)->ArgName("scale")->Arg(1)->Arg(8);

void BM_photo_prepare(benchmark::State &state)
{
    make_photo();
    PictureOptions opts;
    opts.mode = static_cast<FitMode>(state.range(0));
    for (auto _ : state) {
        ScreenPicture p;
        std::string err;
        if (!prepare_picture(kPhotoPath, opts, &p, &err))
            state.SkipWithError(err.c_str());
        benchmark::DoNotOptimize(p.jpeg.data());
    }
}
BENCHMARK(BM_photo_prepare)->ArgName("mode")->Arg(int(FitMode::fit))->Arg(int(FitMode::fill));

// The part that does not depend on the photo's size: encode 400 x 400 to fit, then check it.
void BM_screen_encode_and_check(benchmark::State &state)
{
    std::vector<unsigned char> rgb = pattern_frame_rgb(3);
    for (auto _ : state) {
        std::vector<unsigned char> jpeg;
        std::string err;
        encode_fitting_jpeg(rgb, kPayloadLen, &jpeg, &err);
        if (!device_decodes(jpeg, &err))
            state.SkipWithError(err.c_str());
        benchmark::DoNotOptimize(jpeg.data());
    }
}
BENCHMARK(BM_screen_encode_and_check);

const int kFolderFiles = 8;
const char *const kFolder = "bench-folder";  // in the bench folder, removed at the end

std::vector<std::string> folder;

// Eight 1920 x 1080 PNGs of smooth shapes and grain, each a little different.
void make_folder()
{
    if (!folder.empty())
        return;
    mkdir(kFolder, 0755);
    const int w = 1920, h = 1080;
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    for (int n = 0; n < kFolderFiles; n++) {
        unsigned seed = 7u + unsigned(n);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                seed = seed * 1103515245u + 12345u;
                int grain = int(seed >> 29) - 4;
                unsigned char *p = &rgb[(size_t(y) * w + x) * 3];
                p[0] = static_cast<unsigned char>(std::clamp(int(128 + 100 * std::sin((x + 40 * n) * 0.004)) + grain, 0, 255));
                p[1] = static_cast<unsigned char>(std::clamp(int(128 + 100 * std::cos(y * 0.005)) + grain, 0, 255));
                p[2] = static_cast<unsigned char>(std::clamp(int(128 + 90 * std::sin((x + y) * 0.003)) + grain, 0, 255));
            }
        std::string path = std::string(kFolder) + "/" + std::to_string(n) + ".png";
        vips::VImage::new_from_memory(rgb.data(), rgb.size(), w, h, 3, VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .pngsave(path.c_str());
        folder.push_back(path);
    }
}

ScreenPicture prepared(size_t i)
{
    ScreenPicture p;
    std::string err;
    prepare_picture(folder[i], PictureOptions(), &p, &err);
    return p;
}

// ahead 0: one after another, as a stream did when it prepared the folder before the first
// picture; ahead 1: the queue lcdctl stream uses. until 0: the first picture in hand; 1: all.
void BM_folder(benchmark::State &state)
{
    make_folder();
    const bool ahead = state.range(0) != 0, all = state.range(1) != 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto t0 = Clock::now();
        Clock::duration took{};
        size_t bytes = 0;
        if (ahead) {
            unsigned workers = ahead_workers();
            AheadQueue<ScreenPicture> q(folder.size(), prepared, workers, 2 * workers);
            ScreenPicture p;
            while (q.next(&p)) {
                bytes += p.jpeg.size();
                if (!all)
                    break;
            }
            took = Clock::now() - t0;
        } else {
            std::vector<ScreenPicture> set;
            for (size_t i = 0; i < folder.size(); i++)
                set.push_back(prepared(i));
            took = Clock::now() - t0;
            for (const ScreenPicture &p : set)
                bytes += p.jpeg.size();
        }
        if (bytes == 0)
            state.SkipWithError("no picture prepared");
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
}
BENCHMARK(BM_folder)->ArgNames({"ahead", "until"})->Args({0, 1})->Args({1, 0})->Args({1, 1})->UseManualTime();

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(kPhotoPath);
    for (const std::string &f : folder)
        unlink(f.c_str());
    rmdir(kFolder);
    return 0;
}
