#!/usr/bin/env bash
# Reformats devsim's C++ (every .cpp and .h under devsim/) in place to the
# product's style in .clang-format; devsim was written with function braces on
# the signature's line. Run it once, on a tree nobody else is editing, and
# commit the result on its own so that later diffs stay readable.
#   scripts/format-devsim.sh
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 0 ] || { echo "usage: scripts/format-devsim.sh (takes no arguments)" >&2; exit 2; }
command -v clang-format >/dev/null 2>&1 ||
  { echo "format-devsim: clang-format is missing: install the Debian package clang-format" >&2; exit 1; }

mapfile -d '' files < <(find devsim -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
[ ${#files[@]} -gt 0 ] || { echo "format-devsim: no C++ files under devsim/" >&2; exit 1; }
clang-format -i --style=file "${files[@]}"
echo "format-devsim: formatted ${#files[@]} files under devsim/; review with: git diff --stat -- devsim"
