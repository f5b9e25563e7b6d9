#!/usr/bin/env bash
# The demo: a simulated device in out/demo/, driven with lcdctl as a host PC would.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/host
out=out/demo
rm -rf "$out"
mkdir -p "$out"

"$bin/lcdsim" --root "$out/root" >"$out/lcdsim.log" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null || true' EXIT

for _ in $(seq 100); do
  grep -q "init_tty done!" "$out/root/mainapp.log" 2>/dev/null && break
  sleep 0.1
done
port="$out/root/host-port"
[ -e "$port" ] || { echo "demo: the simulator did not start"; cat "$out/lcdsim.log"; exit 1; }

failed=0
step() {
  printf '\n$ lcdctl %s\n' "$*"
  if ! "$bin/lcdctl" --port "$port" --timeout 10 "$@"; then
    failed=1
  fi
}

printf 'Uploaded by the demo.\n' >"$out/hello.txt"
step version
step upload "$out/hello.txt" /usr/data/hello.txt
step ack
step ack 7

printf '\nStored on the device: %s\n' "$(cat "$out/root/usr/data/hello.txt")"
printf '\nDevice log (%s):\n' "$out/root/mainapp.log"
sed 's/^/  | /' "$out/root/mainapp.log"
exit $failed
