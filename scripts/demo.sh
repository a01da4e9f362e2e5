#!/usr/bin/env bash
# The main job: builds the updater and shows it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/bootstrap.sh"
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$build"
if [ -x "$build/devsim/devsim" ] && [ -x "$root/devsim/demo.sh" ]; then
  exec "$root/devsim/demo.sh" "$build" "$@"
fi
"$build/updater/updater" -h
