#!/usr/bin/env bash
# Installs every build and test dependency from Debian's archive. Idempotent
# and quick when everything is present: it only calls apt-get for what is
# missing.
#   scripts/bootstrap.sh           the host's packages (build, tests, devsim)
#   scripts/bootstrap.sh --board   also the emulated ARM board's packages
#                                  (devsim run --target armhf, label target)
# Works from an empty package state: the package lists are updated when they
# are missing or lack an architecture that is needed, once, and again only when
# a look-up then fails. Every failure names its step and command and shows the
# tail of that step's log. Honours APT_CONFIG and DEVSIM_BOARD_CACHE.
set -Eeuo pipefail

board=0
case "${1-}" in
"") ;;
--board) board=1 ;;
*) echo "usage: scripts/bootstrap.sh [--board]" >&2; exit 2 ;;
esac

step="start"
log=$(mktemp "${TMPDIR:-/tmp}/bootstrap.XXXXXX.log")
trap 'rm -f "$log"' EXIT
# Any command that fails outside an explicit check ends up here: say where.
trap 'status=$?; fail "command failed (status $status): $BASH_COMMAND"' ERR

fail() { # MESSAGE: one line naming the step, then the tail of its log
  trap - ERR
  echo "bootstrap: step '$step' failed: $1" >&2
  if [ -s "$log" ]; then
    echo "bootstrap: last lines of the step's log:" >&2
    tail -n 20 "$log" | sed 's/^/    /' >&2
  fi
  exit 1
}

export DEBIAN_FRONTEND=noninteractive
lists_updated=0

update_lists() { # once per run; a second call is a no-op
  [ "$lists_updated" -eq 0 ] || return 1
  lists_updated=1
  local outer=$step dir
  step="update the package lists"
  dir=$(apt_lists_dir)
  mkdir -p "$dir/partial" "$(apt_cache_dir)/archives/partial"
  echo "bootstrap: updating the package lists (apt-get update)" >&2
  apt-get update >"$log" 2>&1 || fail "apt-get update (is the package archive reachable?)"
  step=$outer
}

apt_lists_dir() { local d; d=$(apt-config shell d Dir::State::Lists/d) && eval "$d" && echo "${d%/}"; }
apt_cache_dir() { local d; d=$(apt-config shell d Dir::Cache/d) && eval "$d" && echo "${d%/}"; }

# Whether the package lists hold the architecture ARCH (a Packages index of it).
lists_have() {
  local dir
  dir=$(apt_lists_dir)
  compgen -G "$dir/*_binary-$1_Packages*" >/dev/null
}

# Lists that are missing, or lack the architecture, are updated before a look-up.
ensure_lists() { # ARCH
  lists_have "$1" || update_lists || true
  lists_have "$1" || fail "the package lists hold no '$1' packages after apt-get update (check the archive's sources)"
}

# COMMAND... : run a look-up or download; when it fails and the lists were not
# updated in this run yet, update them and try once more.
with_lists() {
  "$@" >"$log" 2>&1 && return 0
  update_lists || fail "$*"
  "$@" >"$log" 2>&1 || fail "$*"
}

packages=(
  # build
  cmake ninja-build g++ make pkg-config
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # device tests: every progress record of a run, held system calls
  strace
  # the format check of changed C++ lines (clang-format, git clang-format)
  clang-format
  # fuzz targets (libFuzzer with the sanitizers)
  clang libclang-rt-14-dev
  # armhf cross build and its tests under emulation
  g++-arm-linux-gnueabihf qemu-user
  # the simulated appliance: FUSE flash, disks, archives, reference clients
  libfuse3-dev fuse3 mtd-utils util-linux fdisk e2fsprogs dosfstools xz-utils tar
  coreutils procps kmod mount mawk ncurses-bin perl-base
  # the emulated ARM board (devsim run --target armhf)
  qemu-system-arm cpio gzip
  # well-formedness of the qualify picture (xmllint)
  libxml2-utils
)

step="check the installed packages"
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  step="install ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "bootstrap: missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  ensure_lists "$(dpkg --print-architecture)"
  step="install ${missing[*]}"
  echo "bootstrap: installing ${missing[*]}" >&2
  with_lists apt-get install -y --no-install-recommends "${missing[@]}"
fi

[ "$board" -eq 1 ] || exit 0

# The emulated ARM board's own packages, unpacked (not installed) into
# $DEVSIM_BOARD_CACHE/root: Debian's armmp kernel (through the meta-package,
# whose dependency names the current version) with its modules indexed, and
# the armhf busybox, dash (/bin/sh, as on the host), C library, libfuse3 (also
# its headers, for the cross build of the flash simulator) and the UBI tools.
# Done once; the cache is complete when root/.complete names the current list,
# and that stamp is written last: a run cut short leaves root.new, which the
# next run throws away.
board_cache=${DEVSIM_BOARD_CACHE:-/var/cache/devsim-board}
# bump when the list changes: an older cache is fetched anew
board_stamp="packages 2"
board_packages=(busybox-static:armhf dash:armhf libc6:armhf libstdc++6:armhf libgcc-s1:armhf
  libfuse3-3:armhf libfuse3-dev:armhf mtd-utils:armhf)
[ "$(cat "$board_cache/root/.complete" 2>/dev/null)" != "$board_stamp" ] || exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "bootstrap: the ARM board's packages are missing from $board_cache (run as root to fetch them)" >&2
  exit 1
fi
echo "bootstrap: fetching the ARM board's packages into $board_cache" >&2

step="add the armhf architecture"
dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
ensure_lists armhf

step="find the board's kernel (apt-cache depends linux-image-armmp:armhf)"
with_lists apt-cache depends linux-image-armmp:armhf
kernel=$(sed -n '/^ *Depends: *\(linux-image-[^ ]*\)$/{s//\1/p;q}' "$log")
[ -n "$kernel" ] || fail "linux-image-armmp:armhf names no kernel package"

step="download the board's packages"
rm -rf "$board_cache/debs" "$board_cache/root.new"
mkdir -p "$board_cache/debs" "$board_cache/root.new"
cd "$board_cache/debs"
with_lists apt-get download "$kernel" "${board_packages[@]}"

step="unpack the board's packages"
for deb in "$board_cache"/debs/*.deb; do
  dpkg-deb -x "$deb" "$board_cache/root.new" >"$log" 2>&1 || fail "dpkg-deb -x $deb"
done
step="index the board kernel's modules"
for mods in "$board_cache"/root.new/lib/modules/*; do
  [ -d "$mods" ] || fail "the kernel package $kernel holds no modules"
  depmod -b "$board_cache/root.new" "${mods##*/}" >"$log" 2>&1 || fail "depmod -b $board_cache/root.new ${mods##*/}"
done
step="complete the board cache"
echo "$board_stamp" >"$board_cache/root.new/.complete"
rm -rf "$board_cache/root"
mv "$board_cache/root.new" "$board_cache/root"
rm -rf "$board_cache/debs"
