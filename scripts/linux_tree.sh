#!/usr/bin/env bash
# The generic Linux board's install tree: the linux preset built in build/linux, installed into
# build/linux/firmware, and the tree checked: the files of the firmware's tree, a mainapp with
# absolute device paths that needs only the C library. Needs the host preset built (its
# logo_jpeg draws the default logo). Extra arguments go to the configure step
# (e.g. -DLCD_UDC_DIR=/sys/class/udc/dummy_udc.0).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/linux"
tree="$out/firmware"

fail() {
  echo "linux_tree: $*" >&2
  exit 1
}

cd "$root"
cmake --preset linux "$@" >/dev/null
cmake --build --preset linux -j "$(nproc)"
rm -rf "$tree"
DESTDIR="$tree" cmake --install "$out" >/dev/null

app="$tree/usr/data/mainapp"
[ -x "$app" ] || fail "no $app"
needed="$(readelf -d "$app" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
for lib in $needed; do
  case "$lib" in
    libc.so.6 | libm.so.6 | ld-linux*.so.* | ld.so.1) ;;
    *) fail "mainapp needs $lib, which a board's root file system may not have" ;;
  esac
done
grep -q '/dev/fb0' "$app" && ! grep -q '\./dev/fb0' "$app" || fail "mainapp's device paths are not absolute"
for script in etc/init.d/S90mainapp usr/sbin/usb_gadget; do
  [ -x "$tree/$script" ] || fail "no $script"
  sh -n "$tree/$script" || fail "$script is not a valid sh script"
done
for jpg in halvik.jpg test.jpg; do
  file -b "$tree/media/$jpg" | grep -q 'JPEG image data.*400x400' || fail "media/$jpg is not a 400x400 JPEG"
done
files="$(cd "$tree" && find . -type f | sort | tr '\n' ' ')"
[ "$files" = "./etc/init.d/S90mainapp ./etc/mainapp.conf ./media/halvik.jpg ./media/test.jpg ./usr/data/mainapp ./usr/data/watcher/mainapp ./usr/data/watcher/mainapp.sha256 ./usr/lib/mainapp/mainapp ./usr/lib/mainapp/mainapp.sha256 ./usr/sbin/usb_gadget " ] ||
  fail "unexpected tree: $files"
echo "linux_tree: $tree holds usr/data/mainapp (needs ${needed:-nothing}) with its good and factory copies (usr/data/watcher, usr/lib/mainapp), etc/init.d/S90mainapp, etc/mainapp.conf, usr/sbin/usb_gadget, media/halvik.jpg, media/test.jpg"
