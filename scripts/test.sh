#!/usr/bin/env bash
# Builds everything and runs every test (unit, and device tests when root).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/bootstrap.sh"
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$build" ${UPDATER_CMAKE_ARGS:-}
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
