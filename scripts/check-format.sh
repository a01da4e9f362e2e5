#!/usr/bin/env bash
# Checks that the C++ lines changed since BASE follow .clang-format:
#   scripts/check-format.sh [BASE]
# BASE defaults to the commit that added .clang-format, so a clean clone
# checks every line changed since the style was adopted; lines older than that
# keep the layout they were written with. Uncommitted changes to tracked files
# count as changed. Prints the diff that would format the offending lines and
# exits 1 when there is one, 0 when every changed line is formatted; 2 for a
# BASE that is no commit. `git clang-format BASE` applies the diff.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ $# -gt 1 ]; then
  echo "usage: scripts/check-format.sh [BASE]" >&2
  exit 2
fi

# git clang-format is the git-clang-format script of the same package.
if ! command -v clang-format >/dev/null 2>&1 || ! command -v git-clang-format >/dev/null 2>&1; then
  echo "check-format: clang-format is missing: install the Debian package clang-format (scripts/bootstrap.sh does)" >&2
  exit 1
fi

# devsim was reformatted as a whole: every one of its files stays formatted,
# whatever the history a clone has.
mapfile -d '' devsim_files < <(find devsim -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
if [ ${#devsim_files[@]} -gt 0 ] && ! clang-format --dry-run --Werror --style=file "${devsim_files[@]}" 2>/tmp/check-format.devsim.$$; then
  head -n 40 /tmp/check-format.devsim.$$ >&2
  rm -f /tmp/check-format.devsim.$$
  echo "check-format: devsim's C++ is not formatted (above); apply: scripts/format-devsim.sh" >&2
  exit 1
fi
rm -f /tmp/check-format.devsim.$$

if [ $# -eq 1 ]; then
  base=$1
else
  base=$(git log -n 1 --diff-filter=A --format=%H -- .clang-format)
  if [ -z "$base" ]; then
    echo "check-format: no commit adds .clang-format: name the commit to check from (scripts/check-format.sh BASE)" >&2
    exit 2
  fi
  # In a shallow clone the oldest commit present seems to add every file: the
  # check would then look at nothing and pass.
  shallow=$(git rev-parse --git-path shallow)
  if [ -f "$shallow" ] && grep -qx "$base" "$shallow"; then
    echo "check-format: devsim is formatted; the history is cut short before .clang-format was added, so the" \
      "product's changed lines are not checked here (git fetch --unshallow, or name BASE)" >&2
    exit 0
  fi
fi
if ! git rev-parse -q --verify "$base^{commit}" >/dev/null; then
  echo "check-format: '$base' is not a commit" >&2
  exit 2
fi
short=$(git rev-parse --short "$base^{commit}")

# git-clang-format exits 0 whether or not it found something to format: the
# verdict is whether it printed a diff (--quiet drops its "nothing to do"
# lines). Its errors go to stderr with a non-zero status.
errors=$(mktemp "${TMPDIR:-/tmp}/check-format.XXXXXX")
trap 'rm -f "$errors"' EXIT
if ! diff=$(GIT_PAGER=cat git clang-format --quiet --diff --extensions cpp,h,cc,hpp "$base" -- 2>"$errors"); then
  echo "check-format: git clang-format failed against $short:" >&2
  sed 's/^/    /' "$errors" >&2
  exit 2
fi
if [ -n "$diff" ]; then
  printf '%s\n' "$diff"
  files=$(printf '%s\n' "$diff" | grep -c '^diff --git')
  echo "check-format: C++ lines changed since $short are not formatted in $files file(s) (the diff above);" \
    "apply it with: git clang-format $short" >&2
  exit 1
fi
echo "check-format: the C++ lines changed since $short are formatted"
