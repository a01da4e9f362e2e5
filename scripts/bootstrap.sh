#!/usr/bin/env bash
# Installs every build and test dependency from Debian's archive. Idempotent
# and quick when everything is present: it only calls apt-get for what is
# missing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ make pkg-config
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # fuzz targets (libFuzzer with the sanitizers)
  clang libclang-rt-14-dev
  # armhf cross build and its tests under emulation
  g++-arm-linux-gnueabihf qemu-user
  # the simulated appliance: FUSE flash, disks, archives, reference clients
  libfuse3-dev fuse3 mtd-utils util-linux fdisk e2fsprogs xz-utils tar
  coreutils procps kmod mount mawk ncurses-bin perl-base
  # the emulated ARM board (devsim run --target armhf)
  qemu-system-arm cpio gzip
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "bootstrap: missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  echo "bootstrap: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y --no-install-recommends "${missing[@]}" >/tmp/bootstrap-apt.log 2>&1; then
    apt-get update >/tmp/bootstrap-apt.log 2>&1
    apt-get install -y --no-install-recommends "${missing[@]}" >>/tmp/bootstrap-apt.log 2>&1 || {
      cat /tmp/bootstrap-apt.log >&2
      exit 1
    }
  fi
fi

# The emulated ARM board's own packages, unpacked (not installed) into
# $DEVSIM_BOARD_CACHE/root: Debian's armmp kernel (through the meta-package,
# whose dependency names the current version) with its modules indexed, and
# the armhf busybox, dash (/bin/sh, as on the host), C library, libfuse3 (also its headers, for the cross
# build of the flash simulator) and the UBI tools. Done once; the cache is
# complete when root/.complete names the current list.
board_cache=${DEVSIM_BOARD_CACHE:-/var/cache/devsim-board}
# bump when the list changes: an older cache is fetched anew
board_stamp="packages 2"
board_packages=(busybox-static:armhf dash:armhf libc6:armhf libstdc++6:armhf libgcc-s1:armhf
  libfuse3-3:armhf libfuse3-dev:armhf mtd-utils:armhf)
if [ "$(cat "$board_cache/root/.complete" 2>/dev/null)" != "$board_stamp" ] && [ "$(id -u)" -ne 0 ]; then
  # only the board needs them (and root): the rest builds and tests without
  echo "bootstrap: the ARM board's packages are missing (run as root to fetch them)" >&2
elif [ "$(cat "$board_cache/root/.complete" 2>/dev/null)" != "$board_stamp" ]; then
  echo "bootstrap: fetching the ARM board's packages into $board_cache" >&2
  export DEBIAN_FRONTEND=noninteractive
  log=/tmp/bootstrap-board.log
  dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
  kernel=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null | sed -n 's/^ *Depends: *\(linux-image-[^ ]*\)$/\1/p' | head -n 1)
  if [ -z "$kernel" ]; then
    apt-get update >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
    kernel=$(apt-cache depends linux-image-armmp:armhf | sed -n 's/^ *Depends: *\(linux-image-[^ ]*\)$/\1/p' | head -n 1)
  fi
  [ -n "$kernel" ] || { echo "bootstrap: linux-image-armmp:armhf names no kernel" >&2; exit 1; }
  rm -rf "$board_cache/debs" "$board_cache/root.new"
  mkdir -p "$board_cache/debs" "$board_cache/root.new"
  (cd "$board_cache/debs" && apt-get download "$kernel" "${board_packages[@]}") >"$log" 2>&1 || {
    apt-get update >>"$log" 2>&1
    (cd "$board_cache/debs" && apt-get download "$kernel" "${board_packages[@]}") >>"$log" 2>&1 || { cat "$log" >&2; exit 1; }
  }
  for deb in "$board_cache"/debs/*.deb; do
    dpkg-deb -x "$deb" "$board_cache/root.new" || exit 1
  done
  for mods in "$board_cache"/root.new/lib/modules/*; do
    depmod -b "$board_cache/root.new" "${mods##*/}" || exit 1
  done
  echo "$board_stamp" >"$board_cache/root.new/.complete"
  rm -rf "$board_cache/root"
  mv "$board_cache/root.new" "$board_cache/root"
fi