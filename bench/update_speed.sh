#!/usr/bin/env bash
# Speed of a whole update against the plain tools doing the same work, in
# the simulated appliance. Each round makes two twin appliances alike (same
# profile, same package) and times, inside the sandbox (so setting the
# sandbox up is not counted):
#   A  the updater's whole update, its flash phase (first P record to first
#      C record) and its staging (first C record to the final record:
#      unpacking hda1.tgz and the post-actions);
#   B  `flashcp -v` writing the same images to the same partitions (erase,
#      write, verify), then `xz -cd` of the same archive onto the volume.
# and reads the modelled device time of each run from `devsim inspect`.
# Prints the medians of the pair-by-pair ratios. Needs root.
#
#   bench/update_speed.sh [-n ROUNDS] [BUILD_DIR]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=5
if [ "${1-}" = -n ]; then
    rounds=${2:?-n needs a number}
    shift 2
fi
build=${1:-$root/build}
devsim=$build/devsim/devsim
[ -x "$devsim" ] || { echo "build first: cmake --build $build" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "needs root (devsim)" >&2; exit 2; }
work=$(mktemp -d /tmp/update-speed.XXXXXX)
trap 'rm -rf "$work"' EXIT
pkg=/volume1/upd@te

# Inside appliance A: the progress records with their times, the update.
updater_script='
/usr/libexec/devsim/devsim-helper progress /tmp/update.progress --plain --log /tmp/bench.records 2>/dev/null &
w=$!
sleep 0.2 # the watcher is in place before the first record
t0=$(date +%s%N)
'$pkg'/updater >/dev/null 2>&1
rc=$?
t1=$(date +%s%N)
kill $w; wait $w
echo "$t0 $t1 $rc" >/tmp/bench.times'

# Inside appliance B: the same images with flashcp, the same archive with xz.
tools_script='
cd '$pkg' || exit 1
t0=$(date +%s%N)
/usr/sbin/flashcp -v zImage /dev/mtd1 >/dev/null && /usr/sbin/flashcp -v rd.bin /dev/mtd2 >/dev/null &&
    /usr/sbin/flashcp -v vendor /dev/mtd3 >/dev/null || exit 1
t1=$(date +%s%N)
/usr/bin/xz -cd hda1.tgz >/volume1/VumoUpgrade.tar || exit 1
t2=$(date +%s%N)
echo "$t0 $t1 $t2" >/tmp/bench.times'

device_ns() { # APPLIANCE: modelled device time of its last run
    "$devsim" inspect "$1" --json | sed -n 's/^ *"device_time_ns": \([0-9]*\),*$/\1/p'
}

twin() { # DIR: a fresh redboot appliance with the bench package
    "$devsim" create "$1" --profile redboot >/dev/null &&
        "$devsim" package "$1" --set buildnumber=1001 --tag bench >/dev/null
}

: >"$work/rows"
for i in $(seq "$rounds"); do
    a=$work/a$i b=$work/b$i
    twin "$a" && twin "$b" || { echo "round $i: could not make the appliances" >&2; exit 1; }
    "$devsim" run "$a" --no-progress --program /bin/sh -- -c "$updater_script" || {
        echo "round $i: the update failed" >&2
        exit 1
    }
    "$devsim" run "$b" --no-progress --program /bin/sh -- -c "$tools_script" || {
        echo "round $i: flashcp or xz failed" >&2
        exit 1
    }
    read -r u0 u1 urc <"$a/root/tmp/bench.times"
    [ "$urc" = 0 ] || { echo "round $i: updater exit $urc" >&2; exit 1; }
    read -r f0 f1 x1 <"$b/root/tmp/bench.times"
    # first P, first C, last record
    read -r p c r < <(awk '$2 ~ /^P/ && !p {p=$1} $2 ~ /^C/ && !c {c=$1} {r=$1} END {print p, c, r}' \
        "$a/root/tmp/bench.records")
    # all in ns: whole, flash, staging; flashcp, xz; device time A, B
    echo "$((u1 - u0)) $((c - p)) $((r - c)) $((f1 - f0)) $((x1 - f1)) $(device_ns "$a") $(device_ns "$b")" >>"$work/rows"
    rm -rf "$a" "$b"
done

awk -v n="$rounds" '
function median(v, k,   i, j, t) {
    for (i = 2; i <= k; i++) for (j = i; j > 1 && v[j-1] > v[j]; j--) { t = v[j]; v[j] = v[j-1]; v[j-1] = t }
    return k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
}
{
    whole[NR] = $1 / 1e9; flash[NR] = $2 / 1e9; stage[NR] = $3 / 1e9; fcp[NR] = $4 / 1e9; xz[NR] = $5 / 1e9
    dev_u[NR] = $6 / 1e9; dev_f[NR] = $7 / 1e9
    r_whole[NR] = $1 / $4; r_flash[NR] = $2 / $4; r_stage[NR] = $3 / $5; d_stage[NR] = ($3 - $5) / 1e9
    r_dev[NR] = $6 / $7
}
END {
    printf "update speed, %d rounds on twin redboot appliances (medians; ratios pair by pair)\n", NR
    printf "  updater whole update       %8.3f s\n", median(whole, NR)
    printf "  updater flash phase        %8.3f s\n", median(flash, NR)
    printf "  flashcp -v, same images    %8.3f s\n", median(fcp, NR)
    printf "  updater staging            %8.3f s\n", median(stage, NR)
    printf "  xz -cd, same archive       %8.3f s\n", median(xz, NR)
    printf "  whole update / flashcp     %8.2f x\n", median(r_whole, NR)
    printf "  flash phase / flashcp      %8.2f x\n", median(r_flash, NR)
    printf "  staging / xz               %8.2f x   (staging - xz %.3f s; goal: within 0.100 s)\n", median(r_stage, NR), median(d_stage, NR)
    printf "  modelled device time: updater %.3f s, flashcp %.3f s, ratio %.2f x\n", median(dev_u, NR), median(dev_f, NR), median(r_dev, NR)
    printf "    (the updater backs up and erases whole partitions, flashcp only the image'"'"'s blocks)\n"
}' "$work/rows"
