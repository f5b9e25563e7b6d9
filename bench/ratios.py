#!/usr/bin/env python3
"""Runs the display benchmarks and prints their figures as ratios measured in one run.

Usage: bench/ratios.py [BUILD_DIR [MIPS_BUILD_DIR [RELEASE_BUILD_DIR]]] [BOARD SETTINGS]
       (default build/host build/mips build/host-release)

Times are the medians of several repetitions. The copies are timed warm (both buffers in the
cache) and cold (a buffer larger than the last-level cache read through before each). When
valgrind is installed, each copy also runs under cachegrind with a cache like the board's
(16 KiB 4-way D1, 128 KiB LL, 32-byte lines) and its D1 misses are set against memcpy's. When the board's build is there, each copy's MIPS32r2
instructions are counted under qemu-mipsel, one instruction per translated block, and set
against the C library's memcpy; and so are a whole picture command's, part by part, with the
emulator plugin bench/insn_count.cpp, from which a model of a board's pictures per second is
printed. The copies are timed in the Release build too (the board's optimisation level), and
the whole device end to end against its bound (bench/e2e_bench.cpp).

The board model's settings (an option, or the environment variable named beside it):
  --board-mhz MHZ         BOARD_MHZ         the core's clock (default 1000)
  --board-cpi CPI         BOARD_CPI         its cycles per instruction (default 1.5)
  --board-kernel-us US    BOARD_KERNEL_US   the kernel's time to take in one block and send the
                                            reply (default 1500)
  --board-decoder-ms MS   BOARD_DECODER_MS  the hardware decoder's fixed time for one picture
                                            (default 0.2)
  --board-decoder-mpix MP BOARD_DECODER_MPIX its rate in megapixels/s of picture (default 50)
  --board-decoder-mbs MBS BOARD_DECODER_MBS its rate in MB/s of JPEG stream (default 30)
  --board-link-mbs MBS    BOARD_LINK_MBS    the link's rate in MB/s, 0 for a link that never
                                            limits (default 0)
The defaults are guesses, there to show the shape of the figure: a board's own figures replace them.
"""
import argparse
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


def parse_args():
    p = argparse.ArgumentParser(description="Runs the display benchmarks and prints their figures.")
    p.add_argument("build", nargs="?", default="build/host")
    p.add_argument("mips_build", nargs="?", default="build/mips")
    p.add_argument("release_build", nargs="?", default="build/host-release")

    def setting(name, env, default, what):
        p.add_argument("--board-" + name, type=float, default=float(os.environ.get(env, default)),
                       help="%s (%s, default %s)" % (what, env, default))
    setting("mhz", "BOARD_MHZ", 1000, "the board's clock in MHz")
    setting("cpi", "BOARD_CPI", 1.5, "its cycles per instruction")
    setting("kernel-us", "BOARD_KERNEL_US", 1500, "the kernel's time per block in microseconds")
    setting("decoder-ms", "BOARD_DECODER_MS", 0.2, "the hardware decoder's fixed time per picture in ms")
    setting("decoder-mpix", "BOARD_DECODER_MPIX", 50, "its rate in megapixels/s")
    setting("decoder-mbs", "BOARD_DECODER_MBS", 30, "its rate in MB/s of JPEG stream")
    setting("link-mbs", "BOARD_LINK_MBS", 0, "the link's rate in MB/s, 0: never the limit")
    return p.parse_args()


# The parts of picture_command (bench/picture_command.cpp) by number, in the order printed.
PARTS = [(1, "read"), (2, "decipher"), (3, "decode"), (4, "copy"), (5, "present"), (6, "reply"), (7, "loop")]
BLOCK_BYTES = 102400
FRAME_BYTES = 512
PICTURE_PIXELS = 400 * 400  # every bench picture, and the decoder's output


ROTATIONS = [(0, 0), (1, 90), (3, 270)]  # rotation codes and their degrees


def picture_counts(build, mips_build):
    """Instructions of each part of a picture command for every bench picture at each rotation,
    or None."""
    host_bench = os.path.abspath(os.path.join(build, "bench"))
    mips_bench = os.path.abspath(os.path.join(mips_build, "bench"))
    plugin = os.path.join(host_bench, "libinsn_count.so")
    program = os.path.join(mips_bench, "picture_command")
    for need in (os.path.join(mips_bench, "emulator.txt"), program, plugin):
        if not os.path.exists(need):
            print("no %s: no MIPS instruction counts per picture" % need)
            return None
    emulator = [w for w in open(os.path.join(mips_bench, "emulator.txt")).read().split("\n") if w]
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as work:
        subprocess.run([os.path.join(host_bench, "e2e_bench"), "--blocks", work], check=True)
        pictures = []
        for line in open(os.path.join(work, "index.txt")):
            n, size, name = line.rstrip("\n").split(" ", 2)
            pictures.append((n, int(size), name))

        def count(job):
            (n, _, _), code = job
            root = os.path.join(work, "root%s-%d" % (n, code))
            out = os.path.join(work, "%s-%d.counts" % (n, code))
            os.mkdir(root)
            r = subprocess.run(emulator[:1] + ["-plugin", plugin + ",out=" + out] + emulator[1:] +
                               [program, os.path.join(work, n + ".block"), str(code)],
                               cwd=root, capture_output=True, text=True)
            if r.returncode != 0 or not os.path.exists(out):
                sys.exit("picture_command failed under the emulator:\n" + r.stdout + r.stderr)
            return {int(p): int(c) for p, c in (l.split() for l in open(out))}

        jobs = [(p, code) for code, _ in ROTATIONS for p in pictures]
        with ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 2)) as pool:
            counts = list(pool.map(count, jobs))
    return [(name, size, deg, c) for ((_, size, name), code), c in zip(jobs, counts)
            for cd, deg in ROTATIONS if cd == code]


def print_board(build, mips_build, args):
    pictures = picture_counts(build, mips_build)
    if pictures is None:
        return
    print("MIPS32r2 instructions of one picture command under qemu-mipsel (the board's build, at 0, 90 and 270 degrees),")
    print("  every instruction counted (bench/insn_count.cpp); the kernel's work is not on the count")
    print("  %-22s %3s %6s %6s %8s %10s %8s %7s %6s %6s %10s  %6s %6s %6s"
          % ("", "deg", "bytes", "read", "decipher", "decode", "copy", "present", "reply", "loop", "total",
             "decode", "copy", "des"))
    for name, size, deg, c in pictures:
        total = sum(c.get(p, 0) for p, _ in PARTS)
        print("  %-22s %3d %6d %6d %8d %10d %8d %7d %6d %6d %10d  %5.1f%% %5.1f%% %5.1f%%"
              % ((name, deg, size) + tuple(c.get(p, 0) for p, _ in PARTS) + (total,
                 100.0 * c.get(3, 0) / total, 100.0 * c.get(4, 0) / total, 100.0 * c.get(2, 0) / total)))

    f, cpi, k, link = args.board_mhz, args.board_cpi, args.board_kernel_us, args.board_link_mbs
    d0, mpix, mbs = args.board_decoder_ms, args.board_decoder_mpix, args.board_decoder_mbs
    print("A board's pictures/s from these counts: a model, whose settings are guesses until a board's own replace them")
    print("  I instructions of the command, I_dec those of the decode, f the clock, CPI cycles per instruction,")
    print("  K the kernel's time per block (taking it in and sending the reply), D the hardware decoder's per picture:")
    print("    decoding on the core:         t = I x CPI / f + K")
    print("    with the hardware decoder:    t = (I - I_dec) x CPI / f + K + D,  D = D0 + pixels / P + bytes / B")
    if link > 0:
        # The picture is drawn only once its bytes have come, and the next block cannot come
        # sooner than the whole of this one: the link and the work overlap only by the tail.
        print("    a picture takes max(%d / L, (%d + bytes) / L + t): the tail of the block comes while it is drawn"
              % (BLOCK_BYTES, FRAME_BYTES))
    else:
        print("    a picture takes t")
    print("  f %g MHz (--board-mhz, BOARD_MHZ), CPI %g (--board-cpi, BOARD_CPI), K %g us (--board-kernel-us,"
          " BOARD_KERNEL_US)," % (f, cpi, k))
    print("  D0 %g ms (--board-decoder-ms, BOARD_DECODER_MS), P %g Mpixel/s (--board-decoder-mpix, BOARD_DECODER_MPIX),"
          % (d0, mpix))
    print("  B %g MB/s (--board-decoder-mbs, BOARD_DECODER_MBS); every picture %d pixels (400 x 400)"
          % (mbs, PICTURE_PIXELS))
    print("  link L %s (--board-link-mbs, BOARD_LINK_MBS)" % ("%g MB/s" % link if link > 0 else "never the limit"))

    def picture_ms(size, t):
        if link <= 0:
            return t
        per_ms = link * 1e3  # bytes a millisecond
        return max(BLOCK_BYTES / per_ms, (FRAME_BYTES + size) / per_ms + t)

    print("  %-22s %3s %32s   %40s" % ("", "", "decoding on the core", "with the hardware decoder"))
    print("  %-22s %3s %9s %8s %6s %7s   %9s %8s %6s %6s %7s"
          % ("", "deg", "instr ms", "K ms", "t ms", "pict/s", "instr ms", "K ms", "D ms", "t ms", "pict/s"))
    for name, size, deg, c in pictures:
        total = sum(c.get(p, 0) for p, _ in PARTS)
        soft = total * cpi / f / 1000.0          # ms
        hard = (total - c.get(3, 0)) * cpi / f / 1000.0
        d = d0 + PICTURE_PIXELS / (mpix * 1e3) + size / (mbs * 1e3)
        t_soft = soft + k / 1000.0
        t_hard = hard + k / 1000.0 + d
        print("  %-22s %3d %9.2f %8.2f %6.2f %7.1f   %9.2f %8.2f %6.2f %6.2f %7.1f"
              % (name, deg, soft, k / 1000.0, t_soft, 1000.0 / picture_ms(size, t_soft),
                 hard, k / 1000.0, d, t_hard, 1000.0 / picture_ms(size, t_hard)))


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
    args = parse_args()
    build, mips_build, release_build = args.build, args.mips_build, args.release_build
    print_e2e(build)
    print_board(build, mips_build, args)
    print_mips(mips_build)
    bench_dir = os.path.abspath(os.path.join(build, "bench"))
    t = run_benchmarks(bench_dir)
    mc = t["BM_memcpy"]
    print("Turned copies of 640000 bytes (median times, ratios in the same run), both buffers in the cache (warm)")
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
    cold = "/iterations:12/manual_time"
    cmc = t["BM_memcpy_cold" + cold]
    print("The same copies cold: before each, a buffer a quarter larger than the last-level cache read through")
    print("  memcpy                  %8.1f us  %5.2f x warm memcpy" % (cmc / 1000, cmc / mc))
    for code in range(4):
        ours = t["BM_rotate_copy_cold/code:%d%s" % (code, cold)]
        warm = t["BM_rotate_copy/code:%d" % code]
        print("  code %d  rotate_copy %8.1f us  %5.2f x cold memcpy  %5.2f x its warm copy"
              % (code, ours / 1000, ours / cmc, ours / warm))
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

    cost = os.path.join(bench_dir, "pages_cost")
    if os.path.exists(cost):
        # A page's whole cost in lcdctl pages (every thread, the exchange included) against its
        # own work, from one run of its own.
        r = subprocess.run([cost], cwd=bench_dir, capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit("pages_cost failed:\n" + r.stdout + r.stderr)
        print(r.stdout.rstrip("\n"))
        # The gaming page beside it: gauges, widgets over many, colours by value, and the GPU,
        # fan, clock and power sources, read from a gaming PC's trees (this machine may have none
        # of them, and a page of dashes costs less than the page its owner sees).
        lcdctl = os.path.join(bench_dir, os.pardir, "lcdctl")
        pc = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "data", "gaming-pc")
        if os.path.exists(lcdctl):
            g = subprocess.run([cost, lcdctl, "gaming", os.path.join(pc, "sys"), os.path.join(pc, "proc")],
                               cwd=bench_dir, capture_output=True, text=True)
            if g.returncode != 0:
                sys.exit("pages_cost gaming failed:\n" + g.stdout + g.stderr)
            print(g.stdout.rstrip("\n"))

            def own_ms(out):
                m = re.search(r"hot loop\s+([0-9.]+) ms CPU", out)
                return float(m.group(1)) if m else None

            def lcdctl_ms(out):
                return [float(x) for x in re.findall(r"lcdctl\s+([0-9.]+) ms CPU a page", out)]

            so, go = own_ms(r.stdout), own_ms(g.stdout)
            sl, gl = lcdctl_ms(r.stdout), lcdctl_ms(g.stdout)
            if so and go:
                print("  gaming against system: own work %6.3f ms against %6.3f ms  %5.2f x" % (go, so, go / so))
            for fps, a, b in zip(("10", " 1"), gl, sl):
                if b > 0:
                    print("    at %s fps lcdctl %6.3f ms a page against %6.3f ms  %5.2f x" % (fps, a, b, a / b))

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
