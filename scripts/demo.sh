#!/usr/bin/env bash
# The main job: builds the updater and shows it at work. A simulated RedBoot
# appliance receives a newer firmware package: the appliance before, the real
# updater with its progress bar, what changed on the flash (and how long a
# real chip would have been busy), and whether the appliance would boot.
#   scripts/demo.sh [--target armhf]   (BUILD_DIR=... to build elsewhere than build/)
# --target armhf: the static armhf updater of the cross build (build-armhf
# beside the build) runs on the emulated ARMv7 board instead of the host.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case "$*" in
"") target="" ;;
"--target armhf") target=armhf ;;
*) echo "usage: scripts/demo.sh [--target armhf]" >&2; exit 2 ;;
esac
# only the board needs its kernel and packages fetched
"$root/scripts/bootstrap.sh" ${target:+--board} || { echo "demo: the bootstrap failed (see above)" >&2; exit 1; }
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$build" || { echo "demo: the build of $build failed" >&2; exit 1; }
devsim=$build/devsim/devsim
package_opts=() run_opts=() where="inside the appliance (host kernel, x86-64 build)"
if [ -n "$target" ]; then
    board_build=${DEVSIM_BOARD_BUILD:-$(dirname "$build")/build-armhf}
    "$root/scripts/build.sh" "$board_build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake" \
        -DUPDATER_STATIC=ON -DUPDATER_DEVSIM=OFF -DUPDATER_BOARD=ON ||
        { echo "demo: the armhf cross build of $board_build failed" >&2; exit 1; }
    package_opts=(--updater "$board_build/updater/updater")
    run_opts=(--target armhf)
    kernel=$(ls "${DEVSIM_BOARD_CACHE:-/var/cache/devsim-board}"/root/boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)
    where="on the emulated ARMv7 board: qemu-system-arm -M virt, Debian kernel ${kernel##*/vmlinuz-}, static armhf build"
fi
if [ ! -x "$devsim" ] || [ "$(id -u)" -ne 0 ]; then
    echo "demo: the simulated appliance needs root (loop devices, mounts, namespaces)" >&2
    echo "demo: showing the updater's usage instead" >&2
    exec "$build/updater/updater" -h
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/devsim-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
app=$work/appliance

bold=$(tput bold 2>/dev/null || true)
plain=$(tput sgr0 2>/dev/null || true)
step() { printf '\n%s==== %s%s\n' "$bold" "$*" "$plain"; }

step "A simulated appliance: RedBoot NOR flash, system disk, /volume1"
"$devsim" create "$app" --profile redboot || exit 1

step "A newer firmware package in /volume1/upd@te (build 1001, new kernel, ramdisk and vendor images)"
"$devsim" package "$app" --set buildnumber=1001 "${package_opts[@]}" || exit 1

step "Before the update"
"$devsim" inspect "$app" | tee "$work/before" | sed -n '/^== appliance/,/^== progress/p' | sed '$d'

step "Running the updater $where"
# the bar lingers a little on each record so a one-second update can be seen;
# the updater's own console output (its dd commands) is kept in the appliance
"$devsim" run "$app" --progress --pace 40 "${run_opts[@]}" --
status=$?
echo "updater exit status: $status (it printed $(wc -l <"$app/output.log") lines of its own, kept in output.log)"
echo "it ran $where"

step "After the update"
"$devsim" inspect "$app" | tee "$work/after"

step "What changed"
section() { # NAME FILE: the lines of one inspect section
    awk -v s="$1" '/^== / { on = index($0, s) == 4; next } on' "$2"
}
for what in flash staged; do
    section "$what" "$work/before" >"$work/$what.before"
    section "$what" "$work/after" >"$work/$what.after"
    if diff -q "$work/$what.before" "$work/$what.after" >/dev/null; then
        echo "   $what: unchanged"
    else
        echo "   $what:"
        diff "$work/$what.before" "$work/$what.after" | sed -n 's/^< /   before: /p; s/^> /   after:  /p'
    fi
done

sed -n 's/^== device time of the last run (modelled): \(.*\)/   a real flash chip would have been busy for \1 (modelled)/p' "$work/after"

step "Would the appliance boot?"
"$devsim" boot-check "$app"
exit "$status"
