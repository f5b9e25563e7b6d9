// The turned copies against memcpy and libyuv's ARGBRotate on the same two buffers, and a whole
// picture (decode, copy, present) against its decode alone, and the Linux framebuffer layer's
// shadow frame put onto screens of other modes against memcpy. bench/ratios.py prints the ratios.
#include <benchmark/benchmark.h>
#include <libyuv/rotate_argb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "disp.h"
#include "fb_layout.h"
#include "jpegd.h"
#include "test_card.h"

namespace {

// The decoded picture and the frame memory: page-aligned like the board's frame memory.
unsigned char *src_picture;
unsigned char *frame;

void make_buffers()
{
    if (src_picture != nullptr)
        return;
    src_picture = static_cast<unsigned char *>(aligned_alloc(4096, FRAME_BYTES));
    frame = static_cast<unsigned char *>(aligned_alloc(4096, FRAME_BYTES));
    for (int k = 0; k < FRAME_BYTES; k++)
        src_picture[k] = static_cast<unsigned char>(k * 7 + k / FRAME_ROW_BYTES);
    memset(frame, 0, FRAME_BYTES);
}

void finish(benchmark::State &state)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * FRAME_BYTES);
}

void BM_memcpy(benchmark::State &state)
{
    make_buffers();
    for (auto _ : state) {
        memcpy(frame, src_picture, FRAME_BYTES);
        benchmark::ClobberMemory();
    }
    finish(state);
}
BENCHMARK(BM_memcpy);

void BM_rotate_copy(benchmark::State &state)
{
    make_buffers();
    int code = int(state.range(0));
    for (auto _ : state) {
        rotate_copy(code, src_picture, frame);
        benchmark::ClobberMemory();
    }
    finish(state);
}
BENCHMARK(BM_rotate_copy)->ArgName("code")->DenseRange(0, 3);

// The copies above find both buffers in the cache, as a device's never do: its frame memory was
// last touched a picture ago. Before each copy here, a buffer a quarter larger than the
// last-level cache is read through, one word a line, and only the copy is timed.
std::vector<uint64_t> flush_buffer;

void flush_caches()
{
    if (flush_buffer.empty()) {
        long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
        if (llc <= 0)
            llc = sysconf(_SC_LEVEL2_CACHE_SIZE);
        if (llc <= 0)
            llc = 32 << 20;
        flush_buffer.assign(size_t(llc + llc / 4) / sizeof(uint64_t), 1);
    }
    uint64_t sum = 0;
    for (size_t k = 0; k < flush_buffer.size(); k += 64 / sizeof(uint64_t))
        sum += flush_buffer[k];
    benchmark::DoNotOptimize(sum);
}

template <class Copy> void cold_copies(benchmark::State &state, Copy copy)
{
    make_buffers();
    for (auto _ : state) {
        flush_caches();
        auto t0 = std::chrono::steady_clock::now();
        copy();
        benchmark::ClobberMemory();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    finish(state);
    state.counters["flush_bytes"] = double(flush_buffer.size() * sizeof(uint64_t));
}

void BM_memcpy_cold(benchmark::State &state)
{
    cold_copies(state, [] { memcpy(frame, src_picture, FRAME_BYTES); });
}
// Each flush reads the whole buffer: a fixed, small count of copies.
BENCHMARK(BM_memcpy_cold)->UseManualTime()->Iterations(12);

void BM_rotate_copy_cold(benchmark::State &state)
{
    int code = int(state.range(0));
    cold_copies(state, [code] { rotate_copy(code, src_picture, frame); });
}
BENCHMARK(BM_rotate_copy_cold)->ArgName("code")->DenseRange(0, 3)->UseManualTime()->Iterations(12);

// libyuv's angle for each rotation code.
libyuv::RotationMode yuv_mode(int code)
{
    switch (code) {
    case 1:
        return libyuv::kRotate90;
    case 2:
        return libyuv::kRotate180;
    case 3:
        return libyuv::kRotate270;
    default:
        return libyuv::kRotate0;
    }
}

void BM_libyuv_ARGBRotate(benchmark::State &state)
{
    make_buffers();
    libyuv::RotationMode mode = yuv_mode(int(state.range(0)));
    for (auto _ : state) {
        libyuv::ARGBRotate(src_picture, FRAME_ROW_BYTES, frame, FRAME_ROW_BYTES, FRAME_WIDTH,
                           FRAME_HEIGHT, mode);
        benchmark::ClobberMemory();
    }
    finish(state);
}
BENCHMARK(BM_libyuv_ARGBRotate)->ArgName("code")->DenseRange(0, 3);

// The straightforward loop over destination pixels, for scale.
void BM_per_pixel(benchmark::State &state)
{
    make_buffers();
    int code = int(state.range(0));
    for (auto _ : state) {
        for (int i = 0; i < FRAME_HEIGHT; i++)
            for (int j = 0; j < FRAME_WIDTH; j++) {
                int si = code == 1 ? FRAME_WIDTH - 1 - j : j;
                int sj = code == 1 ? i : FRAME_WIDTH - 1 - i;
                memcpy(frame + i * FRAME_ROW_BYTES + 4 * j, src_picture + si * FRAME_ROW_BYTES + 4 * sj, 4);
            }
        benchmark::ClobberMemory();
    }
    finish(state);
}
BENCHMARK(BM_per_pixel)->ArgName("code")->Arg(1)->Arg(3);

// --- whole pictures ---

std::vector<unsigned char> card;

bool load_card(benchmark::State &state)
{
    std::string err;
    if (card.empty() && test_card_jpeg(&card, &err) != 0) {
        state.SkipWithError(err.c_str());
        return false;
    }
    return true;
}

void BM_decode_only(benchmark::State &state)
{
    if (!load_card(state))
        return;
    void *decoder = jpegd_decoder_open();
    jpegd_config config = jpegd_config();
    config.width = FRAME_WIDTH;
    config.height = FRAME_HEIGHT;
    config.format = JPEGD_FORMAT_BGRA;
    config.length = uint32_t(card.size());
    config.input = reinterpret_cast<uintptr_t>(card.data());
    jpegd_output output;
    for (auto _ : state) {
        if (jpegd_decoder_get(decoder, &config, &output) != 0) {
            state.SkipWithError("the decoder refused the test card");
            break;
        }
        jpegd_decoder_put(decoder, &output);
    }
    jpegd_decoder_close(decoder);
    state.counters["jpeg_bytes"] = double(card.size());
}
BENCHMARK(BM_decode_only);

// show_jpg_buffer needs a device root: a fresh folder under the working directory.
void BM_show_jpg_buffer(benchmark::State &state)
{
    if (!load_card(state))
        return;
    char cwd[4096];
    char dir[] = "bench-root-XXXXXX";
    if (getcwd(cwd, sizeof cwd) == nullptr || mkdtemp(dir) == nullptr || chdir(dir) != 0 ||
        mkdir("dev", 0755) != 0) {
        state.SkipWithError("cannot make a device root");
        return;
    }
    if (init_disp() != 0) {
        state.SkipWithError("init_disp failed");
    } else {
        set_rotation(int(state.range(0)));
        for (auto _ : state) {
            if (show_jpg_buffer(card.data(), int(card.size())) != 0) {
                state.SkipWithError("show_jpg_buffer failed");
                break;
            }
        }
        de_init();
        set_rotation(0);
    }
    unlink("dev/fb0");
    rmdir("dev");
    if (chdir(cwd) == 0)
        rmdir(dir);
}
BENCHMARK(BM_show_jpg_buffer)->ArgName("code")->Arg(0)->Arg(1);

// The shadow frame onto a screen: 0 a 1280 x 800 B, G, R, X screen (rows copied as they stand),
// 1 the same size in R, G, B, X order, 2 a 480 x 272 RGB565 screen (each pixel converted).
void BM_fb_present(benchmark::State &state)
{
    make_buffers();
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    fix.type = FB_TYPE_PACKED_PIXELS;
    fix.visual = FB_VISUAL_TRUECOLOR;
    int layout_code = int(state.range(0));
    if (layout_code == 2) {
        var.xres = var.xres_virtual = 480;
        var.yres = var.yres_virtual = 272;
        var.bits_per_pixel = 16;
        var.red = {11, 5, 0};
        var.green = {5, 6, 0};
        var.blue = {0, 5, 0};
    } else {
        var.xres = var.xres_virtual = 1280;
        var.yres = var.yres_virtual = 800;
        var.bits_per_pixel = 32;
        var.red = {layout_code == 0 ? 16u : 0u, 8, 0};
        var.green = {8, 8, 0};
        var.blue = {layout_code == 0 ? 0u : 16u, 8, 0};
    }
    fix.line_length = var.xres * var.bits_per_pixel / 8;
    fix.smem_len = fix.line_length * var.yres;
    fb_layout layout;
    if (fb_layout_for(var, fix, &layout) != nullptr) {
        state.SkipWithError("mode refused");
        return;
    }
    std::vector<unsigned char> screen(layout.map_bytes);
    for (auto _ : state) {
        fb_present_frame(layout, src_picture, screen.data());
        benchmark::ClobberMemory();
    }
    finish(state);
}
BENCHMARK(BM_fb_present)->ArgName("layout")->DenseRange(0, 2);

} // namespace

BENCHMARK_MAIN();
