#!/usr/bin/env python3
"""Runs the display benchmarks and prints their figures as ratios measured in one run.

Usage: bench/ratios.py [BUILD_DIR [MIPS_BUILD_DIR [RELEASE_BUILD_DIR]]]
       (default build/host build/mips build/host-release)

Times are the medians of several repetitions. When valgrind is installed, each copy also runs
under cachegrind with a cache like the board's (16 KiB 4-way D1, 128 KiB LL, 32-byte lines) and
its D1 misses are set against memcpy's. When the board's build is there, each copy's MIPS32r2
instructions are counted under qemu-mipsel, one instruction per translated block, and set
against the C library's memcpy. The copies are timed in the Release build too (the board's
optimisation level), and the whole device end to end against its bound (bench/e2e_bench.cpp).
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

BOARD_CACHE = ["--D1=16384,4,32", "--LL=131072,8,32"]


def run_benchmarks(bench_dir, name="rotation_bench"):
    exe = os.path.join(bench_dir, name)
    with tempfile.NamedTemporaryFile(dir=bench_dir, suffix=".json") as out:
        r = subprocess.run([exe, "--benchmark_repetitions=7", "--benchmark_min_time=0.2",
                            "--benchmark_enable_random_interleaving=true",
                            "--benchmark_out=" + out.name, "--benchmark_out_format=json"],
                           cwd=bench_dir, capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit(name + " failed:\n" + r.stdout + r.stderr)
        report = json.load(open(out.name))
    medians = {}
    for b in report["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = b["real_time"]
    return medians


def d1_misses(bench_dir, what):
    exe = os.path.join(bench_dir, "rotation_cachesim")
    r = subprocess.run(["valgrind", "--tool=cachegrind", "--cache-sim=yes",
                        "--cachegrind-out-file=/dev/null"] + BOARD_CACHE + [exe, what],
                       cwd=bench_dir, capture_output=True, text=True, check=True)
    m = re.search(r"D1\s+misses:\s+([\d,]+)\s+\(\s*([\d,]+) rd\s+\+\s+([\d,]+) wr", r.stderr)
    if not m:
        raise RuntimeError("no D1 miss count from cachegrind:\n" + r.stderr)
    return [int(g.replace(",", "")) for g in m.groups()]


def mips_instructions(mips_bench, what, offset, runs):
    """Instructions of a run of the copy program under the board's emulator."""
    emulator = open(os.path.join(mips_bench, "emulator.txt")).read().split("\n")
    emulator = [w for w in emulator if w]
    exe = os.path.join(mips_bench, "rotation_cachesim")

    def count(runs):
        with tempfile.NamedTemporaryFile(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as log:
            subprocess.run(emulator[:1] + ["-singlestep", "-d", "nochain,exec", "-D", log.name] +
                           emulator[1:] + [exe, what, str(runs), str(offset)],
                           check=True, capture_output=True)
            n = 0
            with open(log.name, "rb") as f:
                for line in f:
                    if line.startswith(b"Trace"):
                        n += 1
            return n

    return count(runs)


def print_mips(mips_build):
    mips_bench = os.path.abspath(os.path.join(mips_build, "bench"))
    if not os.path.exists(os.path.join(mips_bench, "emulator.txt")):
        print("no board build in %s: no MIPS instruction counts" % mips_build)
        return
    # One copy's count is a run with one copy less the run without any.
    jobs = [("none", 0, 0), ("none", 1, 0), ("memcpy", 0, 1)] + \
        [(str(c), off, 1) for off in (0, 1) for c in range(4)]
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        runs = dict(zip(jobs, pool.map(lambda j: mips_instructions(mips_bench, *j), jobs)))
    counts = {(w, off): n - runs[("none", off, 0)] for (w, off, r), n in runs.items() if r == 1}
    mc = counts[("memcpy", 0)]
    aims = {0: "aim <= 1.15", 1: "aim <= 1.15", 2: "aim <= 1.7", 3: "aim <= 1.15"}
    print("MIPS32r2 instructions of one copy under qemu-mipsel (the board's build)")
    print("  memcpy (the C library's)  %8d" % mc)
    for code in range(4):
        a = counts[(str(code), 0)]
        u = counts[(str(code), 1)]
        print("  code %d  aligned %8d  %5.2f x memcpy  %s   source 1 byte off: %8d  %5.2f x"
              % (code, a, a / mc, aims[code], u, u / mc))


def print_e2e(build):
    bench_dir = os.path.abspath(os.path.join(build, "bench"))
    r = subprocess.run([os.path.join(bench_dir, "e2e_bench"),
                        "--mainapp", os.path.abspath(os.path.join(build, "mainapp")),
                        "--baseline", os.path.join(bench_dir, "mainapp_serial"),
                        "--lcdsim", os.path.abspath(os.path.join(build, "lcdsim"))],
                       capture_output=True, text=True)
    sys.stdout.write(r.stderr)
    if r.returncode != 0:
        sys.exit("e2e_bench failed")


def print_release(release_build, host_times):
    bench_dir = os.path.abspath(os.path.join(release_build, "bench"))
    if not os.path.exists(os.path.join(bench_dir, "rotation_bench")):
        print("no Release build in %s: the copies at -O3 are not timed" % release_build)
        return
    t = run_benchmarks(bench_dir)
    print("The same copies in the Release build (-O3 elsewhere; the display module keeps -O2)")
    for code in range(4):
        rel = t["BM_rotate_copy/code:%d" % code] / t["BM_memcpy"]
        host = host_times["BM_rotate_copy/code:%d" % code] / host_times["BM_memcpy"]
        print("  code %d  %5.2f x memcpy   (RelWithDebInfo %5.2f x)" % (code, rel, host))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/host"
    mips_build = sys.argv[2] if len(sys.argv) > 2 else "build/mips"
    release_build = sys.argv[3] if len(sys.argv) > 3 else "build/host-release"
    print_e2e(build)
    print_mips(mips_build)
    bench_dir = os.path.abspath(os.path.join(build, "bench"))
    t = run_benchmarks(bench_dir)
    mc = t["BM_memcpy"]
    print("Turned copies of 640000 bytes (median times, ratios in the same run)")
    print("  memcpy                  %8.1f us" % (mc / 1000))
    aims = {0: "aim <= 1.2 x memcpy", 1: "aim <= libyuv", 2: "aim <= 1.2 x memcpy",
            3: "aim <= libyuv"}
    for code in range(4):
        ours = t["BM_rotate_copy/code:%d" % code]
        yuv = t["BM_libyuv_ARGBRotate/code:%d" % code]
        print("  code %d  rotate_copy %8.1f us  %5.2f x memcpy  %5.2f x libyuv"
              " (libyuv %5.2f x memcpy)  %s"
              % (code, ours / 1000, ours / mc, ours / yuv, yuv / mc, aims[code]))
    for code in (1, 3):
        naive = t["BM_per_pixel/code:%d" % code]
        print("  code %d  per-pixel loop %8.1f us  %5.2f x memcpy" % (code, naive / 1000, naive / mc))
    dec = t["BM_decode_only"]
    print("Whole picture (the test card)")
    print("  decode alone            %8.1f us" % (dec / 1000))
    for code in (0, 1):
        show = t["BM_show_jpg_buffer/code:%d" % code]
        print("  show_jpg_buffer code %d  %8.1f us  %5.2f x decode" % (code, show / 1000, show / dec))
    print_release(release_build, t)

    print("Shadow frame onto a Linux framebuffer (fb_present_frame; the frame drawn in place costs none)")
    for code, what in ((0, "1280 x 800 B, G, R, X (row copies)"), (1, "1280 x 800 R, G, B, X"),
                       (2, "480 x 272 RGB565, rows cropped")):
        ours = t["BM_fb_present/layout:%d" % code]
        print("  %-34s %8.1f us  %5.2f x memcpy" % (what, ours / 1000, ours / mc))

    if os.path.exists(os.path.join(bench_dir, "picture_bench")):
        p = run_benchmarks(bench_dir, "picture_bench")
        full = p["BM_photo_decode/scale:1"]
        eighth = p["BM_photo_decode/scale:8"]
        print("A 4000x3000 photo for the screen (lcdctl show)")
        print("  decode alone, full size %8.1f ms" % (full / 1e6))
        print("  decode alone, 1/8 size  %8.1f ms  %5.2f x full decode" % (eighth / 1e6, eighth / full))
        for mode, name in ((0, "fit"), (1, "fill")):
            prep = p["BM_photo_prepare/mode:%d" % mode]
            print("  prepared, --%-4s        %8.1f ms  %5.2f x full decode  %5.2f x 1/8 decode"
                  % (name, prep / 1e6, prep / full, prep / eighth))
        enc = p["BM_screen_encode_and_check"]
        print("  of which encode + check %8.1f ms  %5.2f x full decode" % (enc / 1e6, enc / full))
        before = p["BM_folder/ahead:0/until:1/manual_time"]
        first = p["BM_folder/ahead:1/until:0/manual_time"]
        whole = p["BM_folder/ahead:1/until:1/manual_time"]
        print("A folder of eight 1920x1080 PNGs (lcdctl stream), on %d cores" % os.cpu_count())
        print("  one after another: first picture after %7.1f ms, %6.1f pictures/s"
              % (before / 1e6, 8e9 / before))
        print("  prepared ahead:    first picture after %7.1f ms (%5.3f x), %6.1f pictures/s (%5.2f x)"
              % (first / 1e6, first / before, 8e9 / whole, before / whole))
    live_view(bench_dir)

    if os.path.exists(os.path.join(bench_dir, "pages_bench")):
        g = run_benchmarks(bench_dir, "pages_bench")
        enc = g["BM_page_encode"]
        print("One page of the system theme (lcdctl pages)")
        print("  JPEG encode for the device %8.2f ms" % (enc / 1e6))
        print("  drawing (cairo, Pango)     %8.2f ms  %5.2f x encode" % (g["BM_page_draw"] / 1e6, g["BM_page_draw"] / enc))
        print("  sampling /proc and /sys    %8.2f ms  %5.2f x encode"
              % (g["BM_sources_sample"] / 1e6, g["BM_sources_sample"] / enc))

    start = os.path.join(bench_dir, "start_bench")
    if os.path.exists(start):
        # Its own table: each command from start to exit against the minimal client, in one run.
        r = subprocess.run([start, "--benchmark_repetitions=7", "--benchmark_min_time=0.2",
                            "--benchmark_enable_random_interleaving=true"],
                           cwd=bench_dir, capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit("start_bench failed:\n" + r.stdout + r.stderr)
        table = r.stdout[r.stdout.find("Start to exit"):]
        print("lcdctl " + table.rstrip("\n"))

    if shutil.which("valgrind") is None:
        print("valgrind not installed: no cache simulation")
        return
    print("D1 misses under cachegrind %s, four copies, baseline taken off" % " ".join(BOARD_CACHE))
    base = d1_misses(bench_dir, "none")
    ref = [a - b for a, b in zip(d1_misses(bench_dir, "memcpy"), base)]
    print("  %-12s %9s %9s %9s" % ("", "all", "read", "write"))
    print("  %-12s %9d %9d %9d" % ("memcpy", ref[0], ref[1], ref[2]))
    for what in ["0", "1", "2", "3", "per-pixel-1", "per-pixel-3"]:
        n = [a - b for a, b in zip(d1_misses(bench_dir, what), base)]
        label = "code " + what if what.isdigit() else what
        print("  %-12s %9d %9d %9d  %5.3f x memcpy (reads %5.2f x)%s"
              % (label, n[0], n[1], n[2], n[0] / ref[0], n[1] / ref[1],
                 "  aim <= 1.05" if what.isdigit() else ""))

def live_view(bench_dir):
    if not os.path.exists(os.path.join(bench_dir, "live_view_bench")):
        print("live_view_bench not built: no live view figures")
        return
    t = run_benchmarks(bench_dir, "live_view_bench")
    dec = t["BM_decode_only"]
    print("Live view, one screen update of the test card (its own run)")
    print("  decode alone            %8.1f us" % (dec / 1000))
    for name, label in (("BM_screen_read", "framebuffer read"), ("BM_live_view_update", "read and JPEG")):
        print("  %-22s  %8.1f us  %5.2f x decode" % (label, t[name] / 1000, t[name] / dec))
    print("  room for %.0f updates/s of CPU (aim >= 10; the page gets at most one per 30 ms read)"
          % (1e9 / t["BM_live_view_update"]))


if __name__ == "__main__":
    main()
