#!/usr/bin/env bash
# Plants each known fault in turn and runs the tests that must catch it:
# every *.patch here starts with a sentence on the fault and a line
# "Tests: REGEX" (a ctest -R pattern), then the change itself. Reports
# caught/missed per fault; exits 1 when any was missed. A habit before a
# change lands, not a CI step: it rebuilds the tree once per fault.
# Usage: tests/planted/run.sh [BUILD_DIR]   (default build; device tests need root)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
cd "$root" || exit 2
if ! git diff --quiet -- . ':!tests/planted'; then
  echo "planted: the tree has uncommitted changes; commit or stash them first" >&2
  exit 2
fi

current=
restore() { [ -n "$current" ] && git apply -R "$current" && current=; }
trap restore EXIT INT TERM

missed=0
for patch in "$here"/*.patch; do
  name=$(basename "$patch" .patch)
  tests=$(sed -n 's/^Tests: //p' "$patch" | head -1)
  if ! git apply "$patch"; then
    echo "planted: $name does not apply any more" >&2
    missed=$((missed + 1))
    continue
  fi
  current=$patch
  if ! cmake --build "$build" >/dev/null 2>&1; then
    verdict="caught (does not build)"
  elif (cd "$build" && ctest -R "$tests" >/dev/null 2>&1); then
    verdict=MISSED
    missed=$((missed + 1))
  else
    verdict=caught
  fi
  restore
  printf '%-40s %-24s %s\n' "$name" "$verdict" "($tests)"
done
cmake --build "$build" >/dev/null 2>&1
echo "$missed missed"
[ "$missed" -eq 0 ]
