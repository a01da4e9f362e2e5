#!/usr/bin/env bash
# Builds everything and runs every test (unit, and device tests when root).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# the board's packages only when the board's tests are asked for (-L target)
case " $* " in
*" target "* | *"-Ltarget"*) board=--board ;;
*) board="" ;;
esac
"$root/scripts/bootstrap.sh" $board || { echo "test: the bootstrap failed (see above)" >&2; exit 1; }
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$build" ${UPDATER_CMAKE_ARGS:-}
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
