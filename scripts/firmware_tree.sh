#!/usr/bin/env bash
# The firmware build end to end on a machine without the vendor's display libraries: link stubs
# named libhardware2, libutils2 and lib2d that export the display operations and do nothing, the
# board preset configured against them in build/board-stubbed, built, installed into
# build/board-stubbed/firmware, and the tree checked. The stubs only stand in at link time; a
# firmware for the board is linked against the vendor's own libraries.
# Needs the host preset built (its logo_jpeg draws the default logo).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/board-stubbed"
vendor="$out/vendor"
tree="$out/firmware"
ops=(fb_open fb_enable fb_pan_display fb_close
     jpegd_decoder_open jpegd_decoder_get jpegd_decoder_put jpegd_decoder_close)

fail() {
  echo "firmware_tree: $*" >&2
  exit 1
}

rm -rf "$vendor" "$tree"
mkdir -p "$vendor/usr/lib"
for op in "${ops[@]}"; do
  echo "void $op(void) {}"
done >"$vendor/stub.c"
: >"$vendor/empty.c"
cc=(mipsel-linux-gnu-gcc -march=mips32r2 -shared -fPIC)
"${cc[@]}" -Wl,-soname,libhardware2.so -o "$vendor/usr/lib/libhardware2.so" "$vendor/stub.c"
for lib in utils2 2d; do
  "${cc[@]}" -Wl,-soname,lib$lib.so -o "$vendor/usr/lib/lib$lib.so" "$vendor/empty.c"
done

cmake --preset board -B "$out" -DLCD_VENDOR_SYSROOT="$vendor" >/dev/null
cmake --build "$out" -j "$(nproc)"
DESTDIR="$tree" cmake --install "$out"

app="$tree/usr/data/mainapp"
init="$tree/etc/init.d/S90mainapp"
logo="$tree/media/halvik.jpg"
[ -x "$app" ] || fail "no $app"
file -b "$app" | grep -q 'ELF 32-bit LSB .*MIPS, MIPS32 rel2' || fail "mainapp is not a MIPS32r2 program: $(file -b "$app")"
# The board gives glibc and the vendor's libraries; mbed TLS and libstdc++ are linked in.
needed="$(mipsel-linux-gnu-readelf -d "$app" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
# (The linker drops a library that gives nothing; the stubs put every operation in libhardware2.)
for lib in libhardware2.so libc.so.6; do
  case " $needed" in *" $lib "*) ;; *) fail "mainapp does not need $lib: $needed" ;; esac
done
for lib in $needed; do
  case "$lib" in
    ld.so.1 | libc.so.6 | libm.so.6 | libhardware2.so | libutils2.so | lib2d.so) ;;
    *) fail "mainapp needs $lib, which the board does not have" ;;
  esac
done
[ -x "$init" ] || fail "no $init"
sh -n "$init" || fail "$init is not a valid sh script"
sh -n "$tree/usr/sbin/usb_gadget" || fail "usb_gadget is not a valid sh script"
file -b "$logo" | grep -q 'JPEG image data.*400x400' || fail "$logo is not a 400x400 JPEG"
files="$(cd "$tree" && find . -type f | sort | tr '\n' ' ')"
[ "$files" = "./etc/init.d/S90mainapp ./etc/mainapp.conf ./media/halvik.jpg ./usr/data/mainapp ./usr/sbin/usb_gadget " ] ||
  fail "unexpected firmware tree: $files"
echo "firmware_tree: $tree holds usr/data/mainapp (needs $needed), etc/init.d/S90mainapp, etc/mainapp.conf, usr/sbin/usb_gadget, media/halvik.jpg"
