#!/usr/bin/env bash
# Assembles the emulated board's image inside the build tree, from Debian packages and the
# application's install tree; needs no root, no loop device and no network beyond apt.
#
#   scripts/vm_image.sh INSTALL_TREE RELAY OUT_DIR
#
# INSTALL_TREE is `cmake --install` of the linux build (etc/init.d, media, usr/data), RELAY the
# static vm_relay program. OUT_DIR receives:
#   bzImage          Debian's amd64 kernel (unpacked by scripts/deps.sh kernel)
#   initramfs.cpio.gz  busybox, the drivers the board needs, the install tree but usr/data,
#                    the board's own start-up (scripts/vm/)
#   data.ext4        the data partition: the install tree's usr/data, mounted at /usr/data
#   .inputs          the digest of what went in; an image whose inputs are unchanged is kept
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -eq 3 ] || { echo "usage: scripts/vm_image.sh INSTALL_TREE RELAY OUT_DIR" >&2; exit 2; }
tree="$(realpath "$1")"
relay="$(realpath "$2")"
out="$(realpath -m "$3")"
fail() {
  echo "vm_image: $*" >&2
  exit 1
}
[ -x "$tree/usr/data/mainapp" ] || fail "no mainapp in $tree/usr/data"
[ -x "$relay" ] || fail "no relay program $relay"

kernel_dir="$out/kernel"
bash "$root/scripts/deps.sh" kernel "$kernel_dir"
kver="$(cat "$kernel_dir/.version")"
moddir="$kernel_dir/lib/modules/$kver"

# The image is made again only when what goes into it changed: the install tree (names, modes,
# contents), the relay, the board's start-up, this script, the kernel package, busybox, the
# application's libraries and the backlight setting. Their digest is kept beside the image.
inputs_digest() {
  {
    tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - -C "$tree" . | sha256sum
    sha256sum "$relay" "$root"/scripts/vm/* "$root/scripts/vm_image.sh" /bin/busybox
    cat "$kernel_dir/.package"
    if ! file -b "$tree/usr/data/mainapp" | grep -q 'statically linked'; then
      ldd "$tree/usr/data/mainapp" | grep -o '/[^ ]*' | xargs -r sha256sum
    fi
    printf 'VM_BACKLIGHT=%s\n' "${VM_BACKLIGHT:-}"
  } | sha256sum | cut -d' ' -f1
}
digest="$(inputs_digest)"
if [ -f "$out/.inputs" ] && [ "$(cat "$out/.inputs")" = "$digest" ] &&
   [ -f "$out/bzImage" ] && [ -f "$out/initramfs.cpio.gz" ] && [ -f "$out/data.ext4" ]; then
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
done < <(find "$moddir/kernel" -name '*.ko')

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
    fail "module $m is neither in $moddir nor built in"
  fi
  for dep in $(objcopy -O binary -j .modinfo "$f" /dev/stdout | tr '\0' '\n' |
               sed -n 's/^depends=//p' | tr ',' ' '); do
    add_module "$dep"
  done
  order+=("$f")
}
for m in "${wanted[@]}"; do
  add_module "$m"
done

stage="$out/initramfs"
rm -rf "$stage"
mkdir -p "$stage"/{bin,sbin,usr/bin,usr/sbin,usr/data,etc/init.d,etc/vm,proc,sys,dev,tmp,var/run,media,lib/modules,root}
cp /bin/busybox "$stage/bin/busybox"
file -b "$stage/bin/busybox" | grep -q 'statically linked' || fail "/bin/busybox is not static (busybox-static)"
for applet in $("$stage/bin/busybox" --list-full); do
  [ -e "$stage/$applet" ] || ln -s /bin/busybox "$stage/$applet"
done
install -m 755 "$relay" "$stage/usr/bin/vm_relay"
install -m 644 "$root/scripts/vm/inittab" "$stage/etc/inittab"
install -m 755 "$root/scripts/vm/rcS" "$root/scripts/vm/rcK" "$stage/etc/init.d/"
install -m 755 "$root/scripts/vm/control" "$root/scripts/vm/linuxrc" "$stage/etc/vm/"
for f in "${order[@]}"; do
  cp "$f" "$stage/lib/modules/"
  basename "$f"
done >"$stage/lib/modules/load.list"

# The install tree, less the data partition's part; the application's libraries beside it.
(cd "$tree" && find . -path ./usr/data -prune -o -print | cpio -pdm --quiet "$stage")
app="$tree/usr/data/mainapp"
if ! file -b "$app" | grep -q 'statically linked'; then
  for lib in $(ldd "$app" | grep -o '/[^ ]*'); do
    mkdir -p "$stage$(dirname "$lib")"
    cp -L "$lib" "$stage$lib"
  done
fi
# A device code that boards have: code 0 (or none) would copy the application to update.app at
# every start.
[ -f "$stage/etc/init.d/dev" ] || printf '01' >"$stage/etc/init.d/dev"
# The backlight attribute the build was made with (VM_BACKLIGHT); rcS makes it a plain file.
[ -n "${VM_BACKLIGHT:-}" ] || fail "VM_BACKLIGHT names no backlight attribute"
printf 'VM_BACKLIGHT=%s\n' "$VM_BACKLIGHT" >"$stage/etc/vm/board.conf"

(cd "$stage" && find . -print0 | LC_ALL=C sort -z | cpio -o -H newc --null --quiet -R 0:0) |
  gzip -1 >"$out/initramfs.cpio.gz.new"
mv "$out/initramfs.cpio.gz.new" "$out/initramfs.cpio.gz"
cp "$kernel_dir/boot/vmlinuz-$kver" "$out/bzImage"

# The data partition, made from a folder: no root and no loop device needed.
data="$out/data"
rm -rf "$data"
mkdir -p "$data"
cp -a "$tree/usr/data/." "$data/"
rm -f "$out/data.ext4"
mke2fs -q -t ext4 -L data -d "$data" -E root_owner=0:0 "$out/data.ext4" 64M
printf '%s\n' "$digest" >"$out/.inputs"
echo "vm_image: $out (kernel $kver, ${#order[@]} modules)"
