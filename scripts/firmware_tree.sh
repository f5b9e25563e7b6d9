#!/usr/bin/env bash
# scripts/firmware_tree.sh [PRESET]   (board, board-gcc11, board-clang14; default board)
# The firmware build end to end on a machine without the vendor's display libraries: link stubs
# named libhardware2, libutils2 and lib2d that export the display operations and do nothing, the
# board preset PRESET configured against them in build/PRESET-stubbed, built (the C library floor
# checked on the way), installed into build/PRESET-stubbed/firmware, and the tree checked. Then
# the floor check is shown to fail, naming the symbols, when the floor is set just below what
# the firmware needs. The stubs only stand in at link time; a firmware for the board is linked
# against the vendor's own libraries.
# Needs the host preset built (its logo_jpeg draws the default logo).
# The link key is BOARD_LINK_KEY, the development key unless given: the board build takes none
# by default.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
preset="${1:-board}"
out="$root/build/$preset-stubbed"
vendor="$out/vendor"
tree="$out/firmware"
ops=(fb_open fb_enable fb_pan_display fb_close
     jpegd_decoder_open jpegd_decoder_get jpegd_decoder_put jpegd_decoder_close)

fail() {
  echo "firmware_tree ($preset): $*" >&2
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

cmake --preset "$preset" -B "$out" -DLCD_VENDOR_SYSROOT="$vendor" -DLCD_LINK_KEY="${BOARD_LINK_KEY:-devlink1}" >/dev/null
cmake --build "$out" -j "$(nproc)" >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; fail "build failed"; }
grep -E '^-- (board|libc floor):' "$out/build.log" || true
DESTDIR="$tree" cmake --install "$out"

app="$tree/usr/data/mainapp"
init="$tree/etc/init.d/S90mainapp"
logo="$tree/media/halvik.jpg"
[ -x "$app" ] || fail "no $app"
file -b "$app" | grep -q 'ELF 32-bit LSB .*MIPS, MIPS32 rel2' || fail "mainapp is not a MIPS32r2 program: $(file -b "$app")"
# The board gives glibc, libgcc_s and the vendor's libraries; mbed TLS and libstdc++ are linked in.
needed="$(mipsel-linux-gnu-readelf -d "$app" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
# (The linker drops a library that gives nothing; the stubs put every operation in libhardware2.)
for lib in libhardware2.so libc.so.6; do
  case " $needed" in *" $lib "*) ;; *) fail "mainapp does not need $lib: $needed" ;; esac
done
for lib in $needed; do
  case "$lib" in
    ld.so.1 | libc.so.6 | libm.so.6 | libgcc_s.so.1 | libhardware2.so | libutils2.so | lib2d.so) ;;
    *) fail "mainapp needs $lib, which the board does not have" ;;
  esac
done
[ -x "$init" ] || fail "no $init"
sh -n "$init" || fail "$init is not a valid sh script"
sh -n "$tree/usr/sbin/usb_gadget" || fail "usb_gadget is not a valid sh script"
file -b "$logo" | grep -q 'JPEG image data.*400x400' || fail "$logo is not a 400x400 JPEG"
files="$(cd "$tree" && find . -type f | sort | tr '\n' ' ')"
[ "$files" = "./etc/init.d/S90mainapp ./etc/mainapp.conf ./media/halvik.jpg ./usr/data/mainapp ./usr/data/watcher/mainapp ./usr/data/watcher/mainapp.sha256 ./usr/lib/mainapp/mainapp ./usr/lib/mainapp/mainapp.sha256 ./usr/sbin/usb_gadget " ] ||
  fail "unexpected firmware tree: $files"
echo "firmware_tree ($preset): $tree holds usr/data/mainapp (needs $needed) with its good and factory copies (usr/data/watcher, usr/lib/mainapp), etc/init.d/S90mainapp, etc/mainapp.conf, usr/sbin/usb_gadget, media/halvik.jpg"

# The floor check on the installed firmware: at the build's floor it passes and reports the
# newest versions needed with the symbols that need them ("GLIBC_2.34 (a b), GCC_4.2.0 (c)").
# One step below each, it must fail and name every one of those symbols with its version.
cache() { sed -n "s/^$1:[A-Z]*=//p" "$out/CMakeCache.txt"; }
floor_check() { # GLIBC_FLOOR LIBGCC_FLOOR
  cmake -D READELF="$(cache CMAKE_READELF)" -D FILES="$app" -D GLIBC_FLOOR="$1" -D LIBGCC_FLOOR="$2" \
    -P "$root/cmake/libc_floor.cmake" 2>&1
}
glibc_floor="$(cache LCD_GLIBC_FLOOR)"
libgcc_floor="$(cache LCD_LIBGCC_FLOOR)"
report="$(floor_check "$glibc_floor" "$libgcc_floor")" || fail "the floor check fails on the installed firmware: $report"
echo "$report"
below() { # 2.34 -> 2.33, 4.2.0 -> 4.1.0 (the minor one lower, or the major when it is 0)
  local major minor rest
  IFS=. read -r major minor rest <<<"$1"
  if [ "${minor:-0}" -gt 0 ]; then echo "$major.$((minor - 1))${rest:+.$rest}"; else echo "$((major - 1))"; fi
}
for lib in GLIBC GCC; do
  top="$(sed -n "s/.*needs at most .*\b${lib}_\([0-9.]*\) (\([^)]*\)).*/\1 \2/p" <<<"$report")"
  [ -n "$top" ] || fail "the floor check names no $lib version: $report"
  read -r version symbols <<<"$top"
  if [ "$lib" = GLIBC ]; then
    low=("$(below "$version")" "$libgcc_floor")
  else
    low=("$glibc_floor" "$(below "$version")")
  fi
  if refused="$(floor_check "${low[@]}")"; then
    fail "a floor of ${low[*]} passes a firmware that needs ${lib}_$version"
  fi
  for sym in $symbols; do
    grep -qF "$sym needs ${lib}_$version" <<<"$refused" ||
      fail "the floor check at ${low[*]} does not name $sym (${lib}_$version): $refused"
  done
  echo "firmware_tree ($preset): a floor below ${lib}_$version is refused, naming $symbols"
done
