#!/usr/bin/env bash
# Speed of the emulated ARM board, with board sessions (one boot serves a
# sequence of runs) against a boot per run (DEVSIM_BOARD_SESSIONS=0 for
# qualify, no DEVSIM_BOARD_SESSION for devsim run). Each round measures,
# both ways, the side that runs first alternating from round to round:
#   qualify   `devsim qualify --target armhf --faults quick --jobs 2` of
#             the armhf package on each profile given (default redboot and
#             ubifs): its trials per minute and its time;
#   runs      RUNS plain update runs (`devsim run --target armhf`) one after
#             another, each on a fresh copy of a redboot appliance: runs
#             per minute (with sessions the first run's boot included).
# -s K/N qualifies the K-th of N slices of each plan only (--shard), for a
# figure in less time on a busy machine. -B OTHER_BUILD compares another
# tree (its build-armhf beside it) with sessions, "before", against this
# one with sessions, "after", in place of the boot per run. Prints min,
# median and max of each figure, with the load average. Needs root,
# qemu-system-arm, the board's packages and both builds.
#
#   bench/board_speed.sh [-n ROUNDS] [-r RUNS] [-p PROFILES] [-s K/N] [-B OTHER_BUILD] [BUILD_DIR]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=3 runs=5 profiles=redboot,ubifs shard=() before=
while [ $# -gt 0 ]; do
    case $1 in
    -n) rounds=${2:?-n needs a number}; shift 2 ;;
    -r) runs=${2:?-r needs a number}; shift 2 ;;
    -p) profiles=${2?-p needs profiles (empty: runs only)}; shift 2 ;;
    -s) shard=(--shard "${2:?-s needs K/N}"); shift 2 ;;
    -B) before=$(cd "${2:?-B needs a build directory}" && pwd) || exit 2; shift 2 ;;
    *) break ;;
    esac
done
build=$(cd "${1:-$root/build}" && pwd) || exit 2
modes="boot-per-run sessions"
[ -n "$before" ] && modes="before after"
# the build each mode runs: the other tree for "before", this one otherwise
build_of() { if [ "$1" = before ]; then echo "$before"; else echo "$build"; fi; }
for b in $build $before; do
    [ -x "$b/devsim/devsim" ] && [ -x "$b/devsim/libexec/devsim-board" ] || { echo "build first: cmake --build $b" >&2; exit 2; }
    [ -n "${DEVSIM_BOARD_BUILD-}" ] || [ -x "$(dirname "$b")/build-armhf/updater/updater" ] ||
        { echo "no armhf updater beside $b (README: running an update on the board)" >&2; exit 2; }
done
devsim=$build/devsim/devsim
armhf=${DEVSIM_BOARD_BUILD:-$(dirname "$build")/build-armhf}/updater/updater
[ "$(id -u)" = 0 ] || { echo "needs root (devsim)" >&2; exit 2; }

work=$(mktemp -d /var/tmp/board-speed.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$devsim" create "$work/maker" --profile redboot >/dev/null || exit 1
"$devsim" package "$work/maker" --into "$work/pkg" --updater "$armhf" >/dev/null || exit 1
"$devsim" package "$work/maker" --updater "$armhf" >/dev/null || exit 1
unset DEVSIM_BOARD_SESSION

# figures: NAME VALUE lines, gathered over the rounds
figures=$work/figures
: >"$figures"

qualify_once() { # MODE PROFILE: trials per minute and seconds of one qualify
    local mode=$1 profile=$2 q=$work/q-$1-$2 start end trials
    rm -rf "$q"
    start=$(date +%s.%N)
    DEVSIM_BOARD_SESSIONS=$([ "$mode" = boot-per-run ] && echo 0 || echo 1) \
        "$(build_of "$mode")/devsim/devsim" qualify "$work/pkg" --target armhf --faults quick --profiles "$profile" --jobs 2 \
        "${shard[@]}" --work "$q" >"$q.log" 2>&1
    end=$(date +%s.%N)
    trials=$(grep -c '"outcome"' "$q/report/report.json" 2>/dev/null || echo 0)
    echo "qualify-$profile-$mode-trials/min $(echo "$trials * 60 / ($end - $start)" | bc -l)" | tee -a "$figures" >&2
    echo "qualify-$profile-$mode-seconds $(echo "$end - $start" | bc -l)" | tee -a "$figures" >&2
    grep -q '"outcome": "error"' "$q/report/report.json" && echo "note: $mode $profile had trials in error ($q.log)" >&2
}

runs_once() { # MODE: plain board runs per minute
    local mode=$1 session="" start end i
    [ "$mode" != boot-per-run ] && session=$work/session
    start=$(date +%s.%N)
    for i in $(seq "$runs"); do
        rm -rf "$work/run"
        cp -a --sparse=always "$work/maker" "$work/run"
        DEVSIM_BOARD_SESSION=$session "$(build_of "$mode")/devsim/devsim" run "$work/run" --target armhf --no-progress --output "$work/run.log" \
            >/dev/null 2>&1 || echo "note: a $mode run failed" >&2
    done
    end=$(date +%s.%N)
    [ -n "$session" ] && "$(build_of "$mode")/devsim/libexec/devsim-board" stop "$session" && rm -rf "$session"
    echo "runs-$mode-runs/min $(echo "$runs * 60 / ($end - $start)" | bc -l)" | tee -a "$figures" >&2
}

for round in $(seq "$rounds"); do
    order=$modes
    [ $((round % 2)) = 0 ] && order=$(echo "$modes" | awk '{ print $2, $1 }')
    for mode in $order; do
        for profile in ${profiles//,/ }; do qualify_once "$mode" "$profile"; done
        runs_once "$mode"
    done
    echo "round $round done, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done

echo "board speed over $rounds rounds (min / median / max), load $(cut -d' ' -f1-3 /proc/loadavg):"
for name in $(cut -d' ' -f1 "$figures" | sort -u); do
    awk -v n="$name" '$1 == n { print $2 }' "$figures" | sort -g | awk -v n="$name" '
        { v[NR] = $1 }
        END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
              printf "  %-40s %8.2f %8.2f %8.2f\n", n, v[1], m, v[NR] }'
done
