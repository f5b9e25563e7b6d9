#!/usr/bin/env bash
# Runs the fuzz targets.
#   fuzz/run.sh check BINARY TARGET RUNS WORK   a short bounded run over the seed corpus and the
#                                              regression inputs (make test, through CTest)
#   fuzz/run.sh long BUILD_DIR SECONDS          every target side by side for SECONDS, each on its
#                                              own corpus under BUILD_DIR/run/TARGET/, findings
#                                              in its findings/DATE-TIME/ (make fuzz)
# New corpus entries and crash files go to the work folder, never to fuzz/corpus/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
targets=(frame_cipher command_loop show_jpg)

# libFuzzer's options for each target: the longest input worth trying, the time after which
# one input counts as a hang and, where pictures are decoded, the largest single allocation:
# a picture for the 400 x 400 screen needs a few megabytes, the decoder stand-in refuses what
# would need more than 64, so 256 MB in one piece is a finding.
target_flags() {
  case "$1" in
    frame_cipher) echo "-max_len=4200 -timeout=10" ;;
    command_loop) echo "-max_len=8192 -timeout=30 -malloc_limit_mb=256 -dict=$here/command_loop.dict" ;;
    show_jpg) echo "-max_len=20000 -timeout=30 -malloc_limit_mb=256" ;;
    *) echo "fuzz: unknown target $1" >&2; exit 2 ;;
  esac
}
# The device's own log lines would drown libFuzzer's; crash reports still come through.
common_flags=(-close_fd_mask=3 -print_final_stats=1)
# Stack traces with names and lines.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi

seed_dirs() {
  echo "$here/corpus/$1"
  [ -d "$here/regressions/$1" ] && echo "$here/regressions/$1"
  return 0
}

check() {
  local bin="$1" t="$2" runs="$3" work="$4"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/findings"
  cd "$work"
  # shellcheck disable=SC2046
  # A fixed seed: the same build explores the same inputs on every run.
  exec "$bin" $(target_flags "$t") "${common_flags[@]}" -seed=1 -runs="$runs" \
    -artifact_prefix="$work/findings/" "$work/corpus" $(seed_dirs "$t")
}

long() {
  local build secs
  build="$(realpath "$1")"
  secs="$2"
  [[ "$secs" =~ ^[0-9]+$ ]] || { echo "fuzz: SECONDS must be a whole number, not '$secs'" >&2; exit 2; }
  local t w pids=() stamp
  # Each run keeps its own findings; the corpus carries over from run to run.
  stamp="$(date -u +%Y%m%d-%H%M%S)"
  for t in "${targets[@]}"; do
    w="$build/run/$t"
    mkdir -p "$w/corpus" "$w/findings/$stamp"
    for d in $(seed_dirs "$t"); do
      cp -n "$d"/* "$w/corpus/" 2>/dev/null || true
    done
    echo "fuzz: $t for $secs s, log in $w/log"
    # shellcheck disable=SC2046
    (cd "$w" && exec "$build/fuzz/fuzz_$t" $(target_flags "$t") "${common_flags[@]}" \
      -max_total_time="$secs" -artifact_prefix="$w/findings/$stamp/" "$w/corpus" >"$w/log" 2>&1) &
    pids+=($!)
  done
  local failed=0 i=0 rc
  for t in "${targets[@]}"; do
    rc=0
    wait "${pids[$i]}" || rc=$?
    i=$((i + 1))
    w="$build/run/$t"
    local done_line cov_line found
    done_line="$(grep -a '^Done ' "$w/log" | tail -n 1 || true)"
    cov_line="$(grep -a '^#[0-9].*cov: ' "$w/log" | tail -n 1 || true)"
    found="$(ls -A "$w/findings/$stamp")"
    echo "== $t: exit $rc; ${done_line:-no Done line}"
    echo "   ${cov_line:-no coverage line}"
    if [ "$rc" -ne 0 ] || [ -n "$found" ]; then
      failed=1
      grep -a -m 2 -E '^fuzz: |^SUMMARY: ' "$w/log" | sed 's/^/   /' || true
      echo "   findings in $w/findings/$stamp: ${found:-none written}; see $w/log"
      echo "   replay one: $build/fuzz/fuzz_$t FILE"
    else
      echo "   findings: none"
    fi
  done
  return "$failed"
}

case "${1:-}" in
  check) shift; check "$@" ;;
  long) shift; long "$@" ;;
  *) echo "usage: fuzz/run.sh check BINARY TARGET RUNS WORK | long BUILD_DIR SECONDS" >&2; exit 2 ;;
esac
