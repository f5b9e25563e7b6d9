#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when any is missing.
# This is the one list of packages; the Makefile and CI call nothing else to install.
# `scripts/deps.sh sysroot DIR` unpacks the mipsel libraries of the cross builds into DIR;
# `scripts/deps.sh kernel DIR` unpacks the emulated board's kernel and modules into DIR.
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
  systemd
  zsh
  fish
  qemu-system-x86
  busybox-static
  e2fsprogs
  cpio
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
  mkdir -p "$work/.apt/lists/partial" "$work/.apt/cache/archives/partial" "$work/.apt/debs"
  : >"$work/.apt/status"
  local apt=(apt-get -qq
    -o APT::Architecture=mipsel -o APT::Architectures=mipsel
    -o Dir::State="$work/.apt" -o Dir::State::Lists="$work/.apt/lists"
    -o Dir::State::Status="$work/.apt/status" -o Dir::Cache="$work/.apt/cache"
    -o Debug::NoLocking=1)
  [ "$(id -u)" -eq 0 ] && apt+=(-o APT::Sandbox::User=root)
  "${apt[@]}" update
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

# The emulated board's kernel: the amd64 kernel package that Debian's linux-image-amd64 names
# today (it has the USB gadget and dummy controller modules), unpacked into $1 with dpkg -x.
# Quick when $1 already holds that package.
assemble_kernel() {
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

if [ "${1:-}" = "kernel" ]; then
  [ -n "${2:-}" ] || { echo "usage: scripts/deps.sh kernel DIR" >&2; exit 2; }
  assemble_kernel "$2"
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
