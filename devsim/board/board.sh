# devsim run --target armhf: the appliance on an emulated ARMv7 board.
# Sourced by devsim (cmd_run); uses the appliance as devsim loaded it (val,
# on, DEVICES, VOLUMES, vol_field, vol_device), mkfs_into and its run options.
#
# The board is Debian's armmp kernel under qemu-system-arm -M virt with an
# initramfs built here from Debian's armhf packages (busybox, C library,
# libfuse3, the kernel's modules) and the armhf builds of the appliance's
# programs. The appliance's state travels over a 9p share: its root, /usr
# layer, flash state and disk images (copied sparse; the board attaches them
# as loop devices, as the host sandbox does). Booting, handing the run over
# and watching the board is devsim-board's (devsim/board/*.cpp): with
# DEVSIM_BOARD_SESSION naming a session directory the run goes to that
# session's board, which stays up for the next run; without, the run boots
# a board of its own. Only when the board has finished cleanly are the
# results moved into the appliance directory: a board that does not boot,
# does not finish in time or crashes leaves the appliance as it was (exit
# 125).

BOARD_CACHE=${DEVSIM_BOARD_CACHE:-/var/cache/devsim-board}
BOARD_BUILD=${DEVSIM_BOARD_BUILD:-$(dirname "$BUILD")/build-armhf}
BOARD_SYSROOT=$BOARD_CACHE/root
BOARD_NAME="ARMv7 board (qemu-system-arm -M virt, Debian armmp kernel)"
# modules the board loads at boot, dependencies first; the NAND, UBI and
# UBIFS ones only for the UBIFS layout (UBIFS wants zstd and deflate before it).
# A FAT volume needs vfat with the code page and I/O character set the
# kernel mounts it with by default (cp437, ascii): the board has no modprobe.
BOARD_MODULES="virtio_mmio loop crc32c_generic ext4 9pnet_virtio 9p fuse fat vfat nls_cp437 nls_ascii"
BOARD_NAND_MODULES="nandsim ubi deflate zstd_compress zstd ubifs"

board_fail() { # REASON: nothing of the run reaches the appliance
    echo "$PROG: board: $*" >&2
    [ -n "${BOARD_WORK-}" ] && [ -z "${DEVSIM_BOARD_KEEP-}" ] && rm -rf "$BOARD_WORK"
    exit 125
}

# The kernel: DEVSIM_BOARD_KERNEL, or the one unpacked from the package.
board_kernel() {
    if [ -n "${DEVSIM_BOARD_KERNEL-}" ]; then echo "$DEVSIM_BOARD_KERNEL"; return; fi
    ls "$BOARD_SYSROOT"/boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1
}

# Module files of BOARD_MODULES with their dependencies, in load order,
# relative to the kernel's module directory.
board_module_list() { # MODDIR "MODULE..."
    awk -v want="$2" '
        { sub(":", "", $1); dep[$1] = ""; for (i = 2; i <= NF; i++) dep[$1] = dep[$1] " " $i
          n = $1; sub(".*/", "", n); sub("\\.ko$", "", n); path[n] = $1 }
        function add(p,   d, k, i) { if (p in seen) return; seen[p] = 1
          k = split(dep[p], d, " "); for (i = k; i >= 1; i--) add(d[i]); print p }
        END { k = split(want, w, " "); for (i = 1; i <= k; i++) {
                if (!(w[i] in path)) { print "missing " w[i] > "/dev/stderr"; exit 1 }
                add(path[w[i]]) } }' "$1/modules.dep"
}

# Builds (once per set of inputs) the initramfs; prints its path.
board_initramfs() { # KERNEL
    # the modules of the kernel's version, or of the newest unpacked one
    local kver=${1##*/vmlinuz-}
    [ -d "$BOARD_SYSROOT/lib/modules/$kver" ] || kver=$(ls "$BOARD_SYSROOT/lib/modules" 2>/dev/null | sort -V | tail -n 1)
    local mods=$BOARD_SYSROOT/lib/modules/$kver
    local arm=$BOARD_BUILD bin=$BOARD_SYSROOT/usr/bin/busybox
    [ -f "$BOARD_SYSROOT/bin/busybox" ] && bin=$BOARD_SYSROOT/bin/busybox
    local inputs=("$HERE/board/init" "$bin" "$arm/devsim/mtdsim/mtdsim" "$arm/devsim/libexec/devsim-helper"
        "$arm/devsim/libexec/board-wait"
        "$BOARD_SYSROOT/usr/sbin/flash_erase" "$BOARD_SYSROOT/usr/sbin/nandwrite" "$BOARD_SYSROOT/usr/sbin/nanddump"
        "$arm/devsim/tools/cksum" "$arm/devsim/tools/get_key_value" "$arm/devsim/tools/sfdisk"
        "$arm/devsim/tools/J30DisableNCQ.sh" "$HERE/board/board-nand" "$HERE/board/board-run"
        "$BOARD_SYSROOT/usr/sbin/ubiattach" "$BOARD_SYSROOT/usr/sbin/ubimkvol" "$BOARD_SYSROOT/bin/dash")
    local f
    for f in "${inputs[@]}"; do
        [ -f "$f" ] || board_fail "missing $f (build the armhf tree with -DUPDATER_BOARD=ON; scripts/bootstrap.sh --board fetches the board's packages)"
    done
    [ -f "$mods/modules.dep" ] || board_fail "no modules.dep for kernel $kver in $mods (scripts/bootstrap.sh --board makes it)"
    # the overlay of the appliance's /usr on the board's own (board-run)
    local modules="$BOARD_MODULES overlay"
    local key
    # the inputs by name, size and time of change: hashing their 15 MB took
    # a part of every run, and a build that changes one rewrites it
    key=$({ echo "$kver $modules $BOARD_NAND_MODULES"; stat -L -c '%n %s %Y' "${inputs[@]}" "$HERE/board/board.sh"; } |
        sha256sum | cut -c1-16)
    # not compressed: the emulated board would spend a second of every boot
    # inflating it
    local out=$BOARD_CACHE/initramfs-$kver-$key.cpio
    # touched on use: the prune below spares what a tree still boots
    [ -s "$out" ] && { touch "$out"; echo "$out"; return 0; }
    # one builder at a time; whoever waited finds the image made
    local lock
    exec {lock}>>"$BOARD_CACHE/initramfs.lock" && flock "$lock" || board_fail "cannot lock $BOARD_CACHE"
    [ -s "$out" ] && { exec {lock}>&-; echo "$out"; return 0; }
    local st
    st=$(mktemp -d "$BOARD_CACHE/initramfs.XXXXXX") || board_fail "cannot write $BOARD_CACHE"
    (
        set -e
        cd "$st"
        mkdir -p usr/bin usr/sbin usr/lib/arm-linux-gnueabihf usr/libexec/devsim usr/vumo/bin usr/vumo/etc/rc.d \
            etc proc sys dev run share appliance "usr/lib/modules/$kver"
        ln -s usr/bin bin
        ln -s usr/sbin sbin
        ln -s usr/lib lib
        cp "$HERE/board/init" init
        chmod 755 init
        cp "$bin" usr/bin/busybox
        # /bin/sh is dash, as on the host: busybox's shell would run its own
        # applets before anything on PATH
        cp "$BOARD_SYSROOT/bin/dash" usr/bin/dash
        ln -s dash usr/bin/sh
        cp -L "$BOARD_SYSROOT/lib/ld-linux-armhf.so.3" usr/lib/
        local l
        for l in libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 librt.so.1 libgcc_s.so.1 libfuse3.so.3; do
            cp -L "$BOARD_SYSROOT/lib/arm-linux-gnueabihf/$l" usr/lib/arm-linux-gnueabihf/
        done
        cp -L "$BOARD_SYSROOT/usr/lib/arm-linux-gnueabihf/libstdc++.so.6" usr/lib/arm-linux-gnueabihf/
        cp "$arm/devsim/mtdsim/mtdsim" "$arm/devsim/libexec/devsim-helper" "$arm/devsim/libexec/board-wait" \
            "$HERE/board/board-nand" "$HERE/board/board-run" usr/libexec/devsim/
        # the appliance's MTD tools are mtd-utils' programs: Debian's, not the stand-ins
        cp "$BOARD_SYSROOT/usr/sbin/flash_erase" "$BOARD_SYSROOT/usr/sbin/nandwrite" "$BOARD_SYSROOT/usr/sbin/nanddump" \
            usr/vumo/bin/
        cp "$arm/devsim/tools/cksum" "$arm/devsim/tools/get_key_value" usr/bin/
        cp "$arm/devsim/tools/sfdisk" usr/sbin/
        cp "$arm/devsim/tools/J30DisableNCQ.sh" usr/vumo/etc/rc.d/
        cp "$BOARD_SYSROOT/usr/sbin/ubiattach" "$BOARD_SYSROOT/usr/sbin/ubimkvol" usr/sbin/
        local m
        board_module_list "$mods" "$modules" >"usr/lib/modules/$kver/load.list"
        board_module_list "$mods" "$modules $BOARD_NAND_MODULES" |
            grep -vxF -f "usr/lib/modules/$kver/load.list" >"usr/lib/modules/$kver/nand.list"
        cat "usr/lib/modules/$kver/load.list" "usr/lib/modules/$kver/nand.list" | while read -r m; do
            mkdir -p "usr/lib/modules/$kver/$(dirname "$m")"
            cp "$mods/$m" "usr/lib/modules/$kver/$m"
        done
        printf 'root:x:0:0:root:/:/bin/sh\n' >etc/passwd
        printf 'root:x:0:\n' >etc/group
        ln -s /proc/mounts etc/mtab
        find . | LC_ALL=C sort | cpio -o -H newc --quiet >"$out.tmp.$$"
        mv "$out.tmp.$$" "$out"
    ) || { rm -rf "$st" "$out.tmp.$$"; board_fail "could not build the initramfs"; }
    rm -rf "$st"
    exec {lock}>&-
    # images no tree has booted for a day are of no further use; younger ones
    # may be another tree's (several trees share the cache), and a board
    # reads its image only as it boots
    find "$BOARD_CACHE" -maxdepth 1 \( -name 'initramfs-*.cpio' -o -name 'initramfs-*.cpio.gz' \) ! -name "${out##*/}" \
        -mmin +1440 -delete 2>/dev/null
    echo "$out"
}

board_link() { # FROM TO: TO a tree of hard links to FROM, or of copies
    cp -al "$1" "$2" 2>/dev/null && return 0
    rm -rf "$2"
    cp -a "$1" "$2"
}

board_sq() { # a value quoted for the board's shell
    printf "'%s'" "${1//\'/\'\\\'\'}"
}

# The appliance's state handed to the board, in the run's directory on the
# share.
board_prepare() { # RUNDIR
    local s=$1 d name file off size
    mkdir -p "$s" || return 1
    # The board only reads the root, the /usr layer and the flash state it is
    # handed (it works on copies of its own): hard links where the share and
    # the appliance are one file system
    board_link "$DIR/root" "$s/root" || return 1
    board_link "$DIR/usr.upper" "$s/usr.upper" || return 1
    # the host's own programs of the layer are replaced by the board's builds
    rm -rf "$s/usr.upper/libexec/devsim" "$s/usr.upper/bin/mount"
    # the disks, each image once, and the devices on them
    : >"$s/devices"
    for d in "${DEVICES[@]}"; do
        set -- $d
        name=$1 file=$2 off=$3 size=$4
        [[ $name == ubi* ]] && continue
        if [ ! -e "$s/disk-${file##*/}" ]; then
            cp --reflink=auto --sparse=always "$file" "$s/disk-${file##*/}" || return 1
        fi
        echo "$name disk-${file##*/} $off $size" >>"$s/devices"
    done
    : >"$s/volumes"
    local v
    for v in "${VOLUMES[@]}"; do
        echo "$v $(vol_device "$v") $(vol_field "$v" ro) ${VOL_FS[$v]} $(vol_field "$v" free)" >>"$s/volumes"
    done
    : >"$s/board.conf"
    local flash=none
    if [ -f "$DIR/flash/flash.conf" ]; then
        if [[ $(val layout) == ubifs ]]; then flash=nandsim; else flash=mtdsim; fi
        board_link "$DIR/flash" "$s/flash" || return 1
        rm -f "$s/flash/mtdsim.pid"
    fi
    if [[ $(val layout) == ubifs ]]; then
        board_ubi_export "$s" || return 1
        # the kernel's nandsim stands in for the appliance's raw NAND; the
        # helper maps flash.conf, the images' used pages and the faults to it
        "$HELPER" nandsim-conf "$s/flash" "$(val ubi_patch_mb)" "$(val ubi_rootfs_mb)" "${faults[@]}" \
            >>"$s/board.conf" || return $?
    fi
    printf '%s\n' "${faults[@]}" >"$s/faults"
    : >"$s/args"
    local a
    for a in "${BOARD_ARGS[@]}"; do
        [[ $a == *$'\n'* ]] && { note "run: an argument with a newline cannot be handed to the board"; return 1; }
        printf '%s\n' "$a" >>"$s/args"
    done
    {
        echo "FLASH=$flash"
        echo "PROGRAM=$(board_sq "$program")"
        echo "ARGV0=$(board_sq "$argv0")"
        echo "CWD=$(board_sq "$cwd")"
        # the appliance's kernel has no system call 405
        echo "SYS405=${sys405:-38}"
        echo "LAYOUT=$(val layout)"
        echo "PROGRESS=${progress:-0}"
        echo "PACE=$(board_sq "${pace-}")"
    } >>"$s/board.conf"
}

# UBIFS volumes: their files go to the board, which makes real UBIFS of them.
board_ubi_export() { # SHARE
    local v
    for v in patch rootfs; do
        mkdir -p "$1/ubi-$v" || return 1
        debugfs -R "rdump / $1/ubi-$v" "$DIR/ubi-$v.img" >/dev/null 2>&1 || return 1
        rm -rf "$1/ubi-$v/lost+found"
        echo "$(val ubi_${v}_mb)" >"$1/ubi-$v.mb"
    done
}

# What the board left, into the appliance (only after a clean finish).
board_commit() { # RUNDIR
    local s=$1 f e
    # disks
    for f in "$s"/disk-*; do
        [ -f "$f" ] || continue
        f=${f##*/}
        mv -f "$s/$f" "$DIR/${f#disk-}" || return 1
    done
    # flash state, moved rather than copied: each file is replaced whole, so
    # the one handed over (perhaps a link to it) is not written through
    if [ -d "$s/flash.out" ]; then
        for f in "$s/flash.out"/*; do mv -f "$f" "$DIR/flash/" || return 1; done
    fi
    # UBIFS volumes: ext4 images with the board's files, as the host sandbox keeps them
    if [ -d "$s/ubi-patch.out" ]; then
        local v
        for v in patch rootfs; do
            mkfs_into "$DIR/ubi-$v.img" 0 "$(val ubi_${v}_mb)" "$s/ubi-$v.out" "$v" || return 1
        done
    fi
    # the root directory: the board's copy replaces it, mount points kept
    rm -rf "$DIR/root.board"
    mv "$s/root.out" "$DIR/root.board" || return 1
    for e in usr dev proc etc; do mkdir -p "$DIR/root.board/$e"; done
    chmod --reference="$DIR/root" "$DIR/root.board"
    mv "$DIR/root" "$DIR/root.old" && mv "$DIR/root.board" "$DIR/root" && rm -rf "$DIR/root.old" || return 1
    cp "$s/syslog.log" "$DIR/syslog.log" && cp "$s/left-mounted" "$DIR/left-mounted"
}

# board_run ARGS...: the run with cmd_run's options, on the board.
board_run() {
    BOARD_ARGS=("$@")
    command -v qemu-system-arm >/dev/null || fail "run: qemu-system-arm missing (scripts/bootstrap.sh installs it)"
    local ctl=${HELPER%/*}/devsim-board
    [ -x "$ctl" ] || fail "run: board: $ctl is not built (build the devsim_board_ctl target)"
    local kernel
    kernel=$(board_kernel)
    [ -n "$kernel" ] && [ -f "$kernel" ] || fail "run: board: no kernel (scripts/bootstrap.sh --board unpacks linux-image-armmp:armhf into $BOARD_SYSROOT)"
    exec 9>>"$DIR/.lock" || fail "cannot open $DIR/.lock"
    flock -n 9 || bad "appliance $DIR is in use by another devsim"
    mkdir -p "$BOARD_CACHE" || fail "run: board: cannot write $BOARD_CACHE"
    local initrd
    initrd=$(board_initramfs "$kernel") || exit 125
    # a session's board, or one of this run's own in the appliance directory
    local session=${DEVSIM_BOARD_SESSION-} once="" name
    if [ -n "$session" ]; then
        name=run-$$-$RANDOM
        mkdir -p "$session/share" || fail "run: board: cannot write $session"
        BOARD_WORK=$session/share/$name
    else
        session=$DIR/.board once=--once name=run
        rm -rf "$session"
        BOARD_WORK=$session
    fi
    local s=$session/share/$name
    rm -rf "$s"
    mkdir -p "$s" || fail "run: board: cannot write $s"
    board_prepare "$s"
    case $? in
    0) ;;
    3) rm -rf "$BOARD_WORK"; exit 2 ;;
    *) board_fail "could not hand the appliance to the board" ;;
    esac
    [ "${progress:-0}" = 1 ] && note "running on the $BOARD_NAME"
    local reason status
    reason=$("$ctl" run "$session" "$name" --kernel "$kernel" --initrd "$initrd" --limit "${timeout:-300}" \
        $once $([ "${progress:-0}" = 1 ] && echo --progress) 9>&-)
    status=$?
    [ "$status" = 125 ] && board_fail "$reason"
    board_commit "$s" || board_fail "could not take the results back into $DIR"
    if [ -n "${output-}" ] && [ "$output" != - ]; then
        cat "$s/stdout" "$s/stderr" >"$output"
        if [ "${progress:-0}" != 1 ]; then
            # no bar: the program's output is shown, as if it ran directly
            cat "$s/stdout"
            cat "$s/stderr" >&2
        elif [ "$status" -ne 0 ]; then
            note "the program's last output (all of it in $output):"
            tail -n 10 "$output" | sed 's/^/    /' >&2
        else
            note "the program's output: $output"
        fi
    else
        cat "$s/stdout"
        cat "$s/stderr" >&2
    fi
    [ -z "${DEVSIM_BOARD_KEEP-}" ] && rm -rf "$BOARD_WORK"
    exit "$status"
}
