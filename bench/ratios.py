#!/usr/bin/env python3
"""Runs the display benchmarks and prints their figures as ratios measured in one run.

Usage: bench/ratios.py [BUILD_DIR]   (default build/host)

Times are the medians of several repetitions. When valgrind is installed, each copy also runs
under cachegrind with a cache like the board's (16 KiB 4-way D1, 128 KiB LL, 32-byte lines) and
its D1 misses are set against memcpy's.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

BOARD_CACHE = ["--D1=16384,4,32", "--LL=131072,8,32"]


def run_benchmarks(bench_dir):
    exe = os.path.join(bench_dir, "rotation_bench")
    with tempfile.NamedTemporaryFile(dir=bench_dir, suffix=".json") as out:
        r = subprocess.run([exe, "--benchmark_repetitions=7", "--benchmark_min_time=0.2",
                            "--benchmark_enable_random_interleaving=true",
                            "--benchmark_out=" + out.name, "--benchmark_out_format=json"],
                           cwd=bench_dir, capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit("rotation_bench failed:\n" + r.stdout + r.stderr)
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


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/host"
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

    print("Shadow frame onto a Linux framebuffer (fb_present_frame; the frame drawn in place costs none)")
    for code, what in ((0, "1280 x 800 B, G, R, X (row copies)"), (1, "1280 x 800 R, G, B, X"),
                       (2, "480 x 272 RGB565, rows cropped")):
        ours = t["BM_fb_present/layout:%d" % code]
        print("  %-34s %8.1f us  %5.2f x memcpy" % (what, ours / 1000, ours / mc))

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

if __name__ == "__main__":
    main()
