#!/usr/bin/env bash
# Speed of an update against the plain tools doing the same work, in the
# simulated appliance. Each round makes two twin appliances alike (same
# profile, same package) and times, inside the sandbox (so setting the
# sandbox up is not counted), on a redboot pair:
#   A  the updater's whole update (-x: the archive is unpacked, as xz does
#      below, whatever room the volume has), its phases taken from a
#      complete progress record (devsim-helper progress-log: every record
#      the updater writes, stamped as it is written):
#        flash phase  first P record to the first C record (boot-loader
#                     check, patch table, whole-chip backup, programming);
#        programming  P:60 (backup done) to the first C record: erase,
#                     write, read-back verify and FIS entries;
#        staging      C:0 to C:70: hda1.tgz unpacked onto the volume, without
#                     the companions and the system migration copy after it;
#   B  the same whole-chip backup with `dd` (bs=16384, each partition),
#      `flashcp -v` writing the same images to the same partitions (erase,
#      write, verify), then `xz -cd` of the same archive onto the volume;
# and on a ubifs pair:
#   A  the updater's read-back of the raw NAND copies (P:60 to P:70: the boot
#      volume's list check, then per image nanddump, cut, cksum of both);
#   B  the same images written to the same partitions beforehand (not
#      timed), then per image `nanddump -l SIZE` and `cksum` of the dump and
#      of the image.
# The side that runs first alternates from round to round. Prints the min,
# median and max of each time and of each pair-by-pair ratio, and the
# modelled device time of the redboot runs (`devsim inspect`). Needs root.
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

# Inside appliance A: every progress record with its time, the update.
updater_script='
/usr/libexec/devsim/devsim-helper progress-log /tmp/update.progress /tmp/bench.records &
w=$!
while [ ! -e /tmp/bench.records ]; do kill -0 $w 2>/dev/null || exit 1; sleep 0.01; done
t0=$(date +%s%N)
'$pkg'/updater -x >/dev/null 2>&1
rc=$?
t1=$(date +%s%N)
kill $w; wait $w
echo "$t0 $t1 $rc" >/tmp/bench.times'

# Inside redboot appliance B: the backup with dd, the images with flashcp,
# the archive with xz.
tools_script='
cd '$pkg' || exit 1
mkdir -p b@ckup || exit 1
t0=$(date +%s%N)
for i in 0 1 2 3 4 5; do /bin/dd if=/dev/mtd$i of=b@ckup/mtd$i bs=16384 2>/dev/null || exit 1; done
t1=$(date +%s%N)
/usr/sbin/flashcp -v zImage /dev/mtd1 >/dev/null && /usr/sbin/flashcp -v rd.bin /dev/mtd2 >/dev/null &&
    /usr/sbin/flashcp -v vendor /dev/mtd3 >/dev/null || exit 1
t2=$(date +%s%N)
/usr/bin/xz -cd hda1.tgz >/volume1/VumoUpgrade.tar || exit 1
t3=$(date +%s%N)
echo "$t0 $t1 $t2 $t3" >/tmp/bench.times'

# Inside ubifs appliance B: the package images into their raw partitions
# (not timed), then read back and summed as the updater does.
nand_script='
cd '$pkg' || exit 1
set -- zImage /dev/mtd3 rd.bin /dev/mtd4 vendor /dev/mtd5
while [ $# -gt 0 ]; do
    /usr/vumo/bin/flash_erase $2 0 0 >/dev/null 2>&1 && /usr/vumo/bin/nandwrite -p $2 $1 >/dev/null 2>&1 || exit 1
    shift 2
done
mkdir -p /tmp/dump || exit 1
t0=$(date +%s%N)
set -- zImage /dev/mtd3 rd.bin /dev/mtd4 vendor /dev/mtd5
while [ $# -gt 0 ]; do
    /usr/vumo/bin/nanddump -l $(stat -c %s $1) -f /tmp/dump/$1 $2 >/dev/null 2>&1 || exit 1
    cksum /tmp/dump/$1 >/dev/null && cksum $1 >/dev/null || exit 1
    shift 2
done
t1=$(date +%s%N)
echo "$t0 $t1" >/tmp/bench.times'

device_ns() { # APPLIANCE: modelled device time of its last run
    "$devsim" inspect "$1" --json | sed -n 's/^ *"device_time_ns": \([0-9]*\),*$/\1/p'
}

twin() { # DIR PROFILE: a fresh appliance with the bench package
    "$devsim" create "$1" --profile "$2" >/dev/null &&
        "$devsim" package "$1" --set buildnumber=1001 --tag bench >/dev/null
}

run_in() { # DIR SCRIPT WHAT
    "$devsim" run "$1" --no-progress --program /bin/sh -- -c "$2" || { echo "round $i: $3 failed" >&2; exit 1; }
}

# stamp RECORDS WHICH: time of the first record matching the awk pattern
stamp() {
    awk -v want="$2" '$2 ~ want { print $1; found = 1; exit } END { if (!found) exit 1 }' "$1"
}

: >"$work/rows"
for i in $(seq "$rounds"); do
    a=$work/a$i b=$work/b$i u=$work/u$i n=$work/n$i
    twin "$a" redboot && twin "$b" redboot && twin "$u" ubifs && twin "$n" ubifs ||
        { echo "round $i: could not make the appliances" >&2; exit 1; }
    if [ $((i % 2)) = 1 ]; then
        run_in "$a" "$updater_script" "the update"; run_in "$b" "$tools_script" "dd, flashcp or xz"
        run_in "$u" "$updater_script" "the ubifs update"; run_in "$n" "$nand_script" "nanddump or cksum"
    else
        run_in "$b" "$tools_script" "dd, flashcp or xz"; run_in "$a" "$updater_script" "the update"
        run_in "$n" "$nand_script" "nanddump or cksum"; run_in "$u" "$updater_script" "the ubifs update"
    fi
    read -r u0 u1 urc <"$a/root/tmp/bench.times"
    [ "$urc" = 0 ] || { echo "round $i: updater exit $urc" >&2; exit 1; }
    read -r v0 v1 vrc <"$u/root/tmp/bench.times"
    [ "$vrc" = 0 ] || { echo "round $i: ubifs updater exit $vrc" >&2; exit 1; }
    read -r d0 f0 f1 x1 <"$b/root/tmp/bench.times"
    read -r r0 r1 <"$n/root/tmp/bench.times"
    recs=$a/root/tmp/bench.records urecs=$u/root/tmp/bench.records
    p=$(stamp "$recs" '^P') && p60=$(stamp "$recs" '^P:60$') && c=$(stamp "$recs" '^C') &&
        c70=$(stamp "$recs" '^C:70$') && q60=$(stamp "$urecs" '^P:60$') && q70=$(stamp "$urecs" '^P:70$') ||
        { echo "round $i: a progress record is missing" >&2; exit 1; }
    # ns: whole, flash, programming, staging, read-back; dd, flashcp, xz,
    # nanddump+cksum; device time A, B; whole ubifs update
    echo "$((u1 - u0)) $((c - p)) $((c - p60)) $((c70 - c)) $((q70 - q60))" \
        "$((f0 - d0)) $((f1 - f0)) $((x1 - f1)) $((r1 - r0)) $(device_ns "$a") $(device_ns "$b")" \
        "$((v1 - v0))" >>"$work/rows"
    rm -rf "$a" "$b" "$u" "$n"
done

awk -v load="$(cut -d' ' -f1-3 /proc/loadavg)" '
function sort(v, k,   i, j, t) {
    for (i = 2; i <= k; i++) for (j = i; j > 1 && v[j-1] > v[j]; j--) { t = v[j]; v[j] = v[j-1]; v[j-1] = t }
}
function row(label, v, unit,   k, m) {
    k = NR; sort(v, k)
    m = k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
    printf "  %-44s %8.3f %8.3f %8.3f %s\n", label, v[1], m, v[k], unit
}
{
    s = 1e9
    whole[NR] = $1 / s; flash[NR] = $2 / s; prog[NR] = $3 / s; stage[NR] = $4 / s; rb[NR] = $5 / s
    dd[NR] = $6 / s; fcp[NR] = $7 / s; xz[NR] = $8 / s; nd[NR] = $9 / s; dev_u[NR] = $10 / s; dev_f[NR] = $11 / s
    ra[NR] = $2 / $7; rb_[NR] = $2 / ($6 + $7); rc[NR] = $3 / $7; rs[NR] = $4 / $8; ds[NR] = ($4 - $8) / s
    rr[NR] = $5 / $9; rd[NR] = $10 / $11; uwhole[NR] = $12 / s
}
END {
    printf "update speed, %d rounds on twin appliances, sides alternating (load average %s)\n", NR, load
    printf "  %-44s %8s %8s %8s\n", "", "min", "median", "max"
    row("redboot: updater whole update", whole, "s")
    row("redboot: updater flash phase", flash, "s")
    row("redboot: updater programming", prog, "s")
    row("redboot: dd backup of the chip", dd, "s")
    row("redboot: flashcp -v, same images", fcp, "s")
    row("redboot: updater staging (without migration)", stage, "s")
    row("redboot: xz -cd, same archive", xz, "s")
    row("ubifs: updater whole update", uwhole, "s")
    row("ubifs: updater read-back", rb, "s")
    row("ubifs: nanddump + cksum, same images", nd, "s")
    row("(a) flash phase / flashcp", ra, "x")
    row("(b) flash phase / (dd backup + flashcp)", rb_, "x")
    row("(c) programming / flashcp", rc, "x")
    row("staging / xz", rs, "x")
    row("staging - xz (goal: within 0.100 s)", ds, "s")
    row("ubifs read-back / (nanddump + cksum)", rr, "x")
    row("modelled device time, updater", dev_u, "s")
    row("modelled device time, dd + flashcp", dev_f, "s")
    row("modelled device time ratio", rd, "x")
}' "$work/rows"
