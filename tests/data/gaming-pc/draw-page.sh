#!/bin/sh
# Draws a page from this tree of a gaming PC's /proc and /sys:
#   tests/data/gaming-pc/draw-page.sh LCDCTL THEME OUT.png
# lcdctl reads its sources twice (rates and power come from two readings), so the CPU's counters
# and the package's energy counter, which wraps at its range between the two, are named pipes
# here that give a first and a second reading. The tree is copied into a scratch folder first.
set -eu
lcdctl=$1 theme=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'kill $feeders 2>/dev/null || true; rm -rf "$tmp"' EXIT
cp -a "$here/proc" "$here/sys" "$tmp/"

# The second /proc/stat: 250 ms later at 100 jiffies a second, most cores busy.
later=$tmp/stat.later
awk '/^cpu / { $2 += 2430; $4 += 610; $5 += 960; print; next }
     /^cpu[0-9]/ { n = substr($1, 4); b = 14 + (n * 7) % 9; $2 += b; $4 += 4; $5 += 25 - b - 4; print; next }
     { print }' "$tmp/proc/stat" > "$later"
energy=$tmp/sys/class/powercap/intel-rapl:0/energy_uj
range=$(cat "$tmp/sys/class/powercap/intel-rapl:0/max_energy_range_uj")
first=$(cat "$energy")
# 118 W over the 250 ms between the readings, past the counter's range.
second=$(( (first + 29500000) % range ))

cp "$tmp/proc/stat" "$tmp/stat.first"
rm "$tmp/proc/stat" "$energy"
mkfifo "$tmp/proc/stat" "$energy"
# A pause between a pipe's two readings, so that the first reader has closed it (lcdctl reads
# again 250 ms later) and does not read on into the second.
( cat "$tmp/stat.first" > "$tmp/proc/stat"; sleep 0.1; cat "$later" > "$tmp/proc/stat" ) &
feeders=$!
( echo "$first" > "$energy"; sleep 0.1; echo "$second" > "$energy" ) &
feeders="$feeders $!"
"$lcdctl" pages "$theme" --once --out "$out" --proc "$tmp/proc" --sys "$tmp/sys"
