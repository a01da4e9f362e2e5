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
