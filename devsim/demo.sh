#!/usr/bin/env bash
# The demo: a simulated RedBoot appliance receives a newer firmware package.
# Shows the appliance before, runs the real updater with its progress bar,
# then shows what changed on the flash and whether the appliance would boot.
#   devsim/demo.sh BUILD_DIR [--target armhf]
# --target armhf: the static armhf updater of the cross build (build-armhf
# beside BUILD_DIR) runs on the emulated ARMv7 board instead of the host.
set -uo pipefail
build=$(readlink -f "${1:?usage: demo.sh BUILD_DIR [--target armhf]}")
devsim=$build/devsim/devsim
[ -x "$devsim" ] || { echo "demo: $devsim is not built" >&2; exit 1; }
target=""
case "${2-}|${3-}" in
"|") ;;
"--target|armhf") target=armhf ;;
*) echo "usage: demo.sh BUILD_DIR [--target armhf]" >&2; exit 2 ;;
esac
board_build=${DEVSIM_BOARD_BUILD:-$(dirname "$build")/build-armhf}
package_opts=() run_opts=() where="inside the appliance (host kernel, x86-64 build)"
if [ -n "$target" ]; then
    [ -x "$board_build/updater/updater" ] || { echo "demo: no armhf build in $board_build" >&2; exit 1; }
    package_opts=(--updater "$board_build/updater/updater")
    run_opts=(--target armhf)
    kernel=$(ls "${DEVSIM_BOARD_CACHE:-/var/cache/devsim-board}"/root/boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)
    where="on the emulated ARMv7 board: qemu-system-arm -M virt, Debian kernel ${kernel##*/vmlinuz-}, static armhf build"
fi
if [ "$(id -u)" -ne 0 ]; then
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
# the updater's own console output (its dd commands) is kept aside
"$devsim" run "$app" --progress --pace 40 --output "$work/updater.out" "${run_opts[@]}" --
status=$?
echo "updater exit status: $status (it printed $(wc -l <"$work/updater.out") lines of its own on the console)"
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

step "Would the appliance boot?"
"$devsim" boot-check "$app"
exit "$status"
