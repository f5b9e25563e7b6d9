#!/usr/bin/env bash
# The demo tour: a simulated device in out/demo/, driven through every feature with lcdctl and
# lcdsim's controls; screenshots in out/demo/shots/, a contact sheet in out/demo/contact-sheet.png.
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/host/demo_tour --out out/demo
