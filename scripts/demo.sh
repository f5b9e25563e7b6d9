#!/usr/bin/env bash
# The demo tour: a simulated device in out/demo/, driven through every feature with lcdctl and
# lcdsim's controls; screenshots in out/demo/shots/, a contact sheet in out/demo/contact-sheet.png.
# The build runs quietly first; its output is shown only when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p out
log=out/demo-build.log
echo "demo: building the host tools (output in $log)"
if ! { cmake --preset host && cmake --build --preset host -j "$(nproc)"; } >"$log" 2>&1; then
  tail -n 100 "$log" >&2
  echo "demo: the build failed; the last 100 lines are above, all of it in $log" >&2
  exit 1
fi
exec build/host/demo_tour --out out/demo
