#!/usr/bin/env bash
# Assembles an emulated board's image inside the build tree, from Debian packages and the
# application's install tree; needs no root, no loop device and no network beyond apt.
#
#   scripts/vm_image.sh ARCH INSTALL_TREE PROGRAMS OUT_DIR
#
# ARCH is the board's architecture: x86_64 (Debian's amd64 kernel on QEMU's pc machine) or
# mipsel (Debian's 4Kc Malta kernel on QEMU's malta machine with a 24Kc core). INSTALL_TREE is
# `cmake --install` of that architecture's linux build (etc/init.d, media, usr/data), PROGRAMS
# its build folder, which holds the board's own static programs: vm_relay, and the failing
# applications vm_stand_in_* that the update and trial tests send. OUT_DIR receives:
#   vmlinuz          the kernel (unpacked by scripts/deps.sh kernel)
#   initramfs.cpio.gz  busybox, the drivers the board needs, the install tree but usr/data,
#                    the board's own start-up (scripts/vm/)
#   data.ext4        the data partition: the install tree's usr/data, mounted at /usr/data
#   arch             ARCH, which tells the runner (tools/vm_board.cpp) which machine to start
#   stand-ins/       the failing applications: exit, crash, hang, silent, wrong_key, hang_later,
#                    spoil, fill, kill_group, kill_parent, away, crash_on_byte, reboot
#   gadget/          (mipsel) the USB gadget modules built for its kernel, and their digest
#   .inputs          the digest of what went in; an image whose inputs are unchanged is kept
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -eq 4 ] || { echo "usage: scripts/vm_image.sh x86_64|mipsel INSTALL_TREE PROGRAMS OUT_DIR" >&2; exit 2; }
arch="$1"
tree="$(realpath "$2")"
programs="$(realpath "$3")"
out="$(realpath -m "$4")"
fail() {
  echo "vm_image: $*" >&2
  exit 1
}
case "$arch" in
  x86_64) elf_machine="X86-64" ;;
  mipsel) elf_machine="MIPS R3000" ;;   # readelf's name for every 32-bit MIPS
  *) fail "no emulated board of architecture $arch (x86_64, mipsel)" ;;
esac
[ -x "$tree/usr/data/mainapp" ] || fail "no mainapp in $tree/usr/data"
relay="$programs/vm_relay"
stand_ins=()
for kind in exit crash hang silent wrong_key hang_later spoil fill kill_group kill_parent away crash_on_byte reboot; do
  stand_ins+=("$programs/vm_stand_in_$kind")
done
for p in "$tree/usr/data/mainapp" "$relay" "${stand_ins[@]}"; do
  [ -x "$p" ] || fail "no program $p"
  readelf -h "$p" | grep -q "Machine:.* $elf_machine\$" || fail "$p is not a program of the $arch board"
done
mkdir -p "$out"

kernel_dir="$out/kernel"
bash "$root/scripts/deps.sh" kernel "$kernel_dir" "$arch"
kver="$(cat "$kernel_dir/.version")"
moddir="$kernel_dir/lib/modules/$kver"

# What differs between the boards: busybox of the board's architecture and how it runs here,
# where the application's libraries come from, the modules a kernel lacks.
extra_modules=""
if [ "$arch" = x86_64 ]; then
  busybox=/bin/busybox
  run_here=()
  objcopy=objcopy
else
  busybox="$kernel_dir/bin/busybox"
  run_here=(qemu-mipsel)
  objcopy=mipsel-linux-gnu-objcopy
  # The gadget modules, built out of tree in the build tree from the kernel's own source and
  # headers; built again only when the kernel or the recipe changed.
  gadget="$out/gadget"
  want="$(cat "$kernel_dir/.package" "$root/scripts/vm/gadget.Kbuild" | sha256sum | cut -d' ' -f1)"
  if [ ! -f "$gadget/.built" ] || [ "$(cat "$gadget/.built")" != "$want" ]; then
    rm -rf "$gadget"
    mkdir -p "$gadget/build"
    cp -a "$kernel_dir/gadget-src/." "$gadget/build/"
    rm -f "$gadget/build/Makefile"
    cp "$root/scripts/vm/gadget.Kbuild" "$gadget/build/Kbuild"
    make -s -C "$kernel_dir/usr/src/linux-headers-$kver" M="$gadget/build" ARCH=mips \
      CROSS_COMPILE=mipsel-linux-gnu- -j "$(nproc)" modules >"$gadget/build.log" 2>&1 ||
      { cat "$gadget/build.log" >&2; fail "the gadget modules did not build (see $gadget/build.log)"; }
    mkdir -p "$gadget/modules"
    cp "$gadget"/build/*.ko "$gadget/modules/"
    rm -rf "$gadget/build"
    printf '%s\n' "$want" >"$gadget/.built"
    echo "vm_image: gadget modules built for $kver"
  fi
  extra_modules="$gadget/modules"
fi
[ -x "$busybox" ] || fail "no busybox $busybox (busybox-static)"

# The libraries the application needs, as paths on this machine: ldd's for the x86-64 board;
# for the MIPS board, each NEEDED entry and the program interpreter from the cross C library
# (a board's root file system has them at the same names under /lib).
mips_libc=/usr/mipsel-linux-gnu
app_libraries() {
  local app="$tree/usr/data/mainapp"
  file -b "$app" | grep -q 'statically linked' && return 0
  if [ "$arch" = x86_64 ]; then
    ldd "$app" | grep -o '/[^ ]*'
    return 0
  fi
  local todo=("$app") seen=" " f lib
  lib="$(readelf -l "$app" | sed -n 's/.*Requesting program interpreter: \/lib\/\(.*\)]/\1/p')"
  if [ -n "$lib" ]; then
    echo "$mips_libc/lib/$lib"
    seen+="$lib "
  fi
  while [ ${#todo[@]} -gt 0 ]; do
    f="${todo[0]}"
    todo=("${todo[@]:1}")
    for lib in $(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      case "$seen" in *" $lib "*) continue ;; esac
      seen+="$lib "
      [ -f "$mips_libc/lib/$lib" ] || fail "mainapp needs $lib, which $mips_libc/lib does not have"
      echo "$mips_libc/lib/$lib"
      todo+=("$mips_libc/lib/$lib")
    done
  done
}

# The image is made again only when what goes into it changed: the install tree (names, modes,
# contents), the relay, the board's start-up, this script, the kernel package, busybox, the
# application's libraries and the backlight setting. Their digest is kept beside the image.
inputs_digest() {
  {
    tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - -C "$tree" . | sha256sum
    sha256sum "$relay" "${stand_ins[@]}" "$root"/scripts/vm/* "$root/scripts/vm_image.sh" "$busybox"
    cat "$kernel_dir/.package"
    [ -z "$extra_modules" ] || sha256sum "$extra_modules"/*.ko
    app_libraries | xargs -r sha256sum
    printf 'VM_BACKLIGHT=%s\n' "${VM_BACKLIGHT:-}"
  } | sha256sum | cut -d' ' -f1
}
digest="$(inputs_digest)"
if [ -f "$out/.inputs" ] && [ "$(cat "$out/.inputs")" = "$digest" ] &&
   [ -f "$out/vmlinuz" ] && [ -f "$out/initramfs.cpio.gz" ] && [ -f "$out/data.ext4" ]; then
  echo "vm_image: $out is up to date"
  exit 0
fi
rm -f "$out/.inputs"

# The drivers: the USB gadget serial link and its host side on one emulated controller, the
# display, the data disk, the virtio ports. Each is loaded after what it depends on.
wanted=(configfs dummy_hcd libcomposite usb_f_acm cdc-acm
        bochs
        virtio_pci virtio_blk virtio_console
        crc32c_generic ext4)

declare -A mod_path=() loaded=()
while IFS= read -r f; do
  n="$(basename "$f" .ko)"
  mod_path[$n]="$f"
  mod_path[${n//-/_}]="$f"
done < <(find "$moddir/kernel" ${extra_modules:+"$extra_modules"} -name '*.ko')

builtin_mod() {
  grep -q "/$1.ko\$" "$moddir/modules.builtin" || grep -q "/${1//_/-}.ko\$" "$moddir/modules.builtin"
}
order=()
add_module() {
  local m="$1" f dep
  [ -n "${loaded[$m]:-}" ] && return 0
  loaded[$m]=1
  f="${mod_path[$m]:-}"
  if [ -z "$f" ]; then
    builtin_mod "$m" && return 0
    fail "module $m is neither in $moddir${extra_modules:+ nor $extra_modules} nor built in"
  fi
  # (objcopy writes a file: some builds of it cannot write a pipe)
  "$objcopy" -O binary -j .modinfo "$f" "$out/.modinfo"
  for dep in $(tr '\0' '\n' <"$out/.modinfo" | sed -n 's/^depends=//p' | tr ',' ' '); do
    add_module "$dep"
  done
  order+=("$f")
}
for m in "${wanted[@]}"; do
  add_module "$m"
done
rm -f "$out/.modinfo"

stage="$out/initramfs"
rm -rf "$stage"
mkdir -p "$stage"/{bin,sbin,usr/bin,usr/sbin,usr/data,etc/init.d,etc/vm,proc,sys,dev,tmp,var/run,media,lib/modules,root}
cp "$busybox" "$stage/bin/busybox"
file -b "$stage/bin/busybox" | grep -q 'statically linked' || fail "$busybox is not static (busybox-static)"
for applet in $("${run_here[@]}" "$stage/bin/busybox" --list-full); do
  [ -e "$stage/$applet" ] || ln -s /bin/busybox "$stage/$applet"
done
install -m 755 "$relay" "$stage/usr/bin/vm_relay"
install -m 644 "$root/scripts/vm/inittab" "$stage/etc/inittab"
install -m 755 "$root/scripts/vm/rcS" "$root/scripts/vm/rcK" "$stage/etc/init.d/"
install -m 755 "$root/scripts/vm/control" "$root/scripts/vm/linuxrc" "$root/scripts/vm/stillwatch" "$stage/etc/vm/"
for f in "${order[@]}"; do
  cp "$f" "$stage/lib/modules/"
  basename "$f"
done >"$stage/lib/modules/load.list"

# The install tree, less the data partition's part; the application's libraries beside it.
(cd "$tree" && find . -path ./usr/data -prune -o -print | cpio -pdm --quiet "$stage")
lib_prefix=""
[ "$arch" = x86_64 ] || lib_prefix="$mips_libc"
for lib in $(app_libraries); do
  at="${lib#"$lib_prefix"}"
  mkdir -p "$stage$(dirname "$at")"
  cp -L "$lib" "$stage$at"
done
# A device code that boards have: code 0 (or none) would copy the application to update.app at
# every start.
[ -f "$stage/etc/init.d/dev" ] || printf '01' >"$stage/etc/init.d/dev"
# The backlight attribute the build was made with (VM_BACKLIGHT); rcS makes it a plain file.
[ -n "${VM_BACKLIGHT:-}" ] || fail "VM_BACKLIGHT names no backlight attribute"
printf 'VM_BACKLIGHT=%s\n' "$VM_BACKLIGHT" >"$stage/etc/vm/board.conf"

(cd "$stage" && find . -print0 | LC_ALL=C sort -z | cpio -o -H newc --null --quiet -R 0:0) |
  gzip -1 >"$out/initramfs.cpio.gz.new"
mv "$out/initramfs.cpio.gz.new" "$out/initramfs.cpio.gz"
cp "$kernel_dir/boot/vmlinuz-$kver" "$out/vmlinuz"
rm -f "$out/bzImage"
mkdir -p "$out/stand-ins"
for p in "${stand_ins[@]}"; do
  cp "$p" "$out/stand-ins/${p##*/vm_stand_in_}"
done
printf '%s\n' "$arch" >"$out/arch"

# The data partition, made from a folder: no root and no loop device needed.
data="$out/data"
rm -rf "$data"
mkdir -p "$data"
cp -a "$tree/usr/data/." "$data/"
rm -f "$out/data.ext4"
mke2fs -q -t ext4 -L data -d "$data" -E root_owner=0:0 "$out/data.ext4" 64M
printf '%s\n' "$digest" >"$out/.inputs"
echo "vm_image: $out ($arch, kernel $kver, ${#order[@]} modules)"
