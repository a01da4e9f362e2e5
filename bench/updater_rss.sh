#!/usr/bin/env bash
# Peak memory (RSS) of the updater's own process over a whole update in the
# simulated appliance, child processes excluded. Goal: under 4 MiB for the
# dynamically linked build. Needs root.
#
#   bench/updater_rss.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
devsim=$build/devsim/devsim
probe=$build/bench/librss_probe.so
[ -x "$devsim" ] && [ -f "$probe" ] || {
  echo "build first: cmake --build $build (needs devsim and bench/librss_probe.so)" >&2
  exit 2
}
work=$(mktemp -d /tmp/updater-rss.XXXXXX)
trap 'rm -rf "$work"' EXIT
n=0

# report LABEL PROFILE UPDATER-ARGS...: a fresh appliance and package, one run.
report() {
  local label=$1 profile=$2 dir=$work/appliance$((n += 1)) rc=0
  shift 2
  "$devsim" create "$dir" --profile "$profile" >/dev/null
  install -D -m 0644 "$probe" "$dir/usr.upper/lib/librss_probe.so"
  "$devsim" package "$dir" >/dev/null
  "$devsim" run "$dir" --no-progress --program /bin/env -- \
    RSS_PROBE_OUT=/tmp/rss LD_PRELOAD=/usr/lib/librss_probe.so /volume1/upd@te/updater "$@" \
    >/dev/null 2>&1 || rc=$?
  printf '%-36s %-12s exit %s\n' "$label" "$(cat "$dir/root/tmp/rss" 2>/dev/null || echo 'no report')" "$rc"
}

echo "updater peak RSS (VmHWM), child processes excluded:"
report "help (-h)" redboot -h
report "whole update, redboot" redboot
report "whole update, redboot, unpack (-x)" redboot -x
report "whole update, emmc" emmc
report "whole update, ubifs" ubifs
