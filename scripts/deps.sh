#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when any is missing.
# This is the one list of packages; the Makefile and CI call nothing else to install.
# `scripts/deps.sh sysroot DIR` unpacks the mipsel libraries of the cross builds into DIR;
# `scripts/deps.sh kernel DIR [ARCH]` unpacks an emulated board's kernel and modules into DIR:
# ARCH x86_64 (the default) or mipsel.
set -euo pipefail

packages=(
  build-essential
  libclang-rt-14-dev
  llvm-14
  cmake
  pkg-config
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libmbedtls-dev
  libturbojpeg0-dev
  libjpeg62-turbo-dev
  libpng-dev
  libyuv-dev
  libcli11-dev
  nlohmann-json3-dev
  libvips-dev
  liblcms2-dev
  libcpp-httplib-dev
  chromium
  libcairo2-dev
  libpango1.0-dev
  fonts-dejavu-core
  valgrind
  openssl
  g++-mipsel-linux-gnu
  binutils-mipsel-linux-gnu
  g++-11-mipsel-linux-gnu
  clang-14
  qemu-user
  file
  dpkg-dev
  lintian
  systemd
  zsh
  fish
  tmux
  groff-base
  man-db
  qemu-system-x86
  qemu-system-mips
  busybox-static
  e2fsprogs
  cpio
  stress-ng
)

# The libraries of the mips and board builds: Debian's mipsel packages, unpacked by
# `scripts/deps.sh sysroot DIR` into a folder of the build tree. The machine's own package
# architecture is left alone; the C library and libstdc++ come with the cross compiler.
sysroot_packages=(
  libmbedtls-dev
  libturbojpeg0
  libturbojpeg0-dev
  libjpeg62-turbo
  libjpeg62-turbo-dev
  libpng16-16
  libpng-dev
  zlib1g
  zlib1g-dev
  libgtest-dev
)

# An apt of the mipsel architecture with its state, indices and cache in $1, the machine's own
# left alone: sets the array apt (apt-get) and apt_cache, and reads the indices unless $2 is
# "cached" and they were read before.
mipsel_apt() {
  local state="$1"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
  [ -f "$state/status" ] || : >"$state/status"
  local opts=(-o APT::Architecture=mipsel -o APT::Architectures=mipsel
    -o Dir::State="$state" -o Dir::State::Lists="$state/lists"
    -o Dir::State::Status="$state/status" -o Dir::Cache="$state/cache"
    -o Debug::NoLocking=1)
  apt=(apt-get -qq "${opts[@]}")
  apt_cache=(apt-cache "${opts[@]}")
  [ "$(id -u)" -eq 0 ] && apt+=(-o APT::Sandbox::User=root)
  if [ "${2:-}" != cached ] || ! ls "$state"/lists/*_Packages* >/dev/null 2>&1; then
    "${apt[@]}" update
  fi
}

# Unpacks sysroot_packages into $1 with an apt of its own (mipsel indices, state and cache
# under $1/.apt). Quick when $1 already holds this list.
assemble_sysroot() {
  local dir stamp
  dir="$(realpath -m "$1")"
  stamp="$dir/.packages"
  # Two builds configuring at once share the folder: one unpacks, the other waits for it.
  mkdir -p "$(dirname "$dir")"
  exec 9>"$dir.lock"
  flock 9
  local want
  want="$(printf '%s\n' "${sysroot_packages[@]}")"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    return 0
  fi
  echo "deps: unpacking mipsel packages into $dir"
  local work="$dir.new"
  rm -rf "$work"
  mipsel_apt "$work/.apt"
  mkdir -p "$work/.apt/debs"
  (cd "$work/.apt/debs" && "${apt[@]}" download "${sysroot_packages[@]/%/:mipsel}")
  local deb
  for deb in "$work"/.apt/debs/*.deb; do
    dpkg -x "$deb" "$work"
  done
  rm -rf "$work/.apt"
  # Absolute links name the board's own root; point them into the folder instead.
  local link target
  while IFS= read -r link; do
    target="$(readlink "$link")"
    case "$target" in
      /*) ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$work$target")" "$link" ;;
    esac
  done < <(find "$work" -type l)
  printf '%s\n' "$want" >"$work/.packages"
  rm -rf "$dir"
  mv "$work" "$dir"
}

# The x86-64 emulated board's kernel: the amd64 kernel package that Debian's linux-image-amd64
# names today (it has the USB gadget and dummy controller modules), unpacked into $1 with
# dpkg -x. Quick when $1 already holds that package.
assemble_kernel_x86_64() {
  local dir pkg deb
  dir="$(realpath -m "$1")"
  mkdir -p "$(dirname "$dir")"
  exec 8>"$dir.lock"
  flock 8
  pkg="$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -1)"
  if [ -z "$pkg" ]; then
    apt-get update -qq
    pkg="$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -1)"
  fi
  [ -n "$pkg" ] || { echo "deps: no kernel package named by linux-image-amd64" >&2; return 1; }
  if [ -f "$dir/.package" ] && [ "$(cat "$dir/.package")" = "$pkg" ]; then
    return 0
  fi
  echo "deps: unpacking $pkg into $dir"
  local work="$dir.new"
  rm -rf "$work"
  mkdir -p "$work/.debs"
  local apt=(apt-get -qq)
  [ "$(id -u)" -eq 0 ] && apt+=(-o APT::Sandbox::User=root)
  (cd "$work/.debs" && "${apt[@]}" download "$pkg")
  for deb in "$work"/.debs/*.deb; do
    dpkg -x "$deb" "$work"
  done
  rm -rf "$work/.debs"
  basename "$(ls -d "$work"/lib/modules/*)" >"$work/.version"
  printf '%s\n' "$pkg" >"$work/.package"
  rm -rf "$dir"
  mv "$work" "$dir"
}

# The MIPS emulated board's kernel: the 4Kc Malta kernel package that Debian's
# linux-image-4kc-malta names, with an apt of the mipsel architecture, and busybox-static of
# that architecture. The kernel has no USB gadget support: the image script builds the gadget
# modules out of tree, from Debian's kernel source, kbuild and Malta headers of exactly the
# kernel's version (the amd64 indices may already offer a newer one). Only the gadget drivers
# of the source are kept. Quick when $1 already holds that kernel.
assemble_kernel_mipsel() {
  local dir pkg ver deb
  dir="$(realpath -m "$1")"
  mkdir -p "$(dirname "$dir")"
  exec 8>"$dir.lock"
  flock 8
  # The indices are kept beside the folder, read once like the machine's own, and read again
  # when what they name is no longer there to download.
  local work="$dir.new" abi series reading
  for reading in cached fresh; do
    mipsel_apt "$dir.apt" "$reading"
    pkg="$("${apt_cache[@]}" depends linux-image-4kc-malta | sed -n 's/^ *Depends: \(linux-image-[0-9].*-4kc-malta\)$/\1/p' | head -1)"
    [ -n "$pkg" ] || { echo "deps: no kernel package named by linux-image-4kc-malta" >&2; return 1; }
    ver="$("${apt_cache[@]}" show "$pkg" | sed -n 's/^Version: //p' | head -1)"
    if [ -f "$dir/.package" ] && [ "$(cat "$dir/.package")" = "$pkg $ver" ]; then
      return 0
    fi
    echo "deps: unpacking $pkg $ver into $dir"
    rm -rf "$work"
    mkdir -p "$work/.debs"
    abi="${pkg#linux-image-}"
    abi="${abi%-4kc-malta}"
    series="$(echo "$ver" | cut -d. -f1-2)"
    # kbuild's programs run here: the machine's own architecture, the same version.
    local host_apt=(apt-get -qq)
    [ "$(id -u)" -eq 0 ] && host_apt+=(-o APT::Sandbox::User=root)
    if (cd "$work/.debs" && "${apt[@]}" download "$pkg" busybox-static "linux-headers-$abi-4kc-malta=$ver" \
          "linux-headers-$abi-common=$ver" "linux-source-$series=$ver" &&
        "${host_apt[@]}" download "linux-kbuild-$series=$ver"); then
      break
    fi
    [ "$reading" = fresh ] && { echo "deps: cannot download $pkg $ver and its build packages" >&2; return 1; }
  done
  for deb in "$work"/.debs/*.deb; do
    dpkg -x "$deb" "$work"
  done
  rm -rf "$work/.debs"
  # The headers name their common part by its absolute path on a machine that installed them.
  sed -i "s|include /usr/src/|include $dir/usr/src/|" "$work/usr/src/linux-headers-$abi-4kc-malta/Makefile"
  mkdir -p "$work/gadget-src"
  tar -xJf "$work/usr/src/linux-source-$series.tar.xz" -C "$work/gadget-src" --strip-components=4 \
    "linux-source-$series/drivers/usb/gadget"
  rm -f "$work/usr/src/linux-source-$series.tar.xz"
  basename "$(ls -d "$work"/lib/modules/*)" >"$work/.version"
  printf '%s\n' "$pkg $ver" >"$work/.package"
  rm -rf "$dir"
  mv "$work" "$dir"
}

if [ "${1:-}" = "kernel" ]; then
  [ -n "${2:-}" ] || { echo "usage: scripts/deps.sh kernel DIR [x86_64|mipsel]" >&2; exit 2; }
  case "${3:-x86_64}" in
    x86_64) assemble_kernel_x86_64 "$2" ;;
    mipsel) assemble_kernel_mipsel "$2" ;;
    *) echo "deps: no emulated board of architecture $3 (x86_64, mipsel)" >&2; exit 2 ;;
  esac
  exit 0
fi

if [ "${1:-}" = "sysroot" ]; then
  [ -n "${2:-}" ] || { echo "usage: scripts/deps.sh sysroot DIR" >&2; exit 2; }
  assemble_sysroot "$2"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# Another apt (a second build, the machine's own) may hold the lock for a while: wait for it.
$sudo apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
