#!/usr/bin/env bash
# The main job: builds the updater and shows it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/bootstrap.sh"
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$build"
# --target armhf: the shipped static armhf updater on the emulated ARM board
# needs the cross build with the board's programs
if [[ " $* " == *" --target armhf "* ]]; then
  "$root/scripts/build.sh" "${BOARD_BUILD_DIR:-$(dirname "$build")/build-armhf}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake" -DUPDATER_STATIC=ON -DUPDATER_DEVSIM=OFF -DUPDATER_BOARD=ON
fi
if [ -x "$build/devsim/devsim" ] && [ -x "$root/devsim/demo.sh" ]; then
  exec "$root/devsim/demo.sh" "$build" "$@"
fi
"$build/updater/updater" -h
