# devsim create: an appliance directory from a profile (sourced by devsim).

# ------------------------------------------------------------------ create

mkfs_into() { # FILE OFFSET_BYTES SIZE_MB [POPULATE_DIR] [LABEL] [BLOCKSIZE]; MKFS_JOURNAL=1: with a journal
    local opts=(-q -F)
    # the disks an update writes recover from a power cut with their journal
    [ "${MKFS_JOURNAL-}" = 1 ] || opts+=(-O ^has_journal)
    [ -n "${6-}" ] && opts+=(-b "$6")
    [ -n "${4-}" ] && opts+=(-d "$4")
    [ -n "${5-}" ] && opts+=(-L "$5")
    # The same file system from every create: where the kernel places a
    # directory follows the hash seed, and the population's times are the
    # files' own; with a random seed or the build's times, two appliances
    # made alike would write their disks in other requests, and a disk's
    # places (qualify's shards, the tests') would not repeat between them.
    local uuid
    uuid=$(printf '%s:%s:%s' "$(basename "$1")" "$2" "${5-}" | md5sum | sed -E 's/^(.{8})(.{4}).(.{3}).(.{3})(.{12}).*/\1-\2-4\3-8\4-\5/')
    opts+=(-U "$uuid" -E "offset=$2,lazy_itable_init=1,lazy_journal_init=1,hash_seed=$uuid")
    [ -n "${4-}" ] && find "$4" -exec touch -h -d @1700000000 {} +
    mkfs.ext4 "${opts[@]}" "$1" "$3M" >/dev/null 2>"$DIR/.mkfs.err" || {
        cat "$DIR/.mkfs.err" >&2
        return 1
    }
    rm -f "$DIR/.mkfs.err"
    # A journal commits when a program syncs, not on the kernel's 5 s timer,
    # and no background thread zeroes the inode tables after the mount (an
    # appliance's volumes were initialised long ago): either would write at
    # another moment in every run, and the disks' places (qualify's, the
    # tests') must be the same run after run.
    if [ "${MKFS_JOURNAL-}" = 1 ]; then
        debugfs -w -R "ssv mount_opts commit=3600,noinit_itable" "$1?offset=$2" >/dev/null 2>"$DIR/.mkfs.err" || {
            cat "$DIR/.mkfs.err" >&2
            return 1
        }
        rm -f "$DIR/.mkfs.err"
    fi
}

vol_mkfs() { # NAME FILE OFFSET_BYTES: the volume's file system, as its spec says
    if [ "${VOL_FS[$1]}" = vfat ]; then
        command -v mkfs.vfat >/dev/null || { note "create: mkfs.vfat missing (dosfstools)"; return 1; }
        # FAT16 up to 2 GB; chosen here, as mkfs.vfat would size it by the
        # whole disk image rather than the volume
        local mb fat=16
        mb=$(vol_field "$1" mb)
        [ "$mb" -lt 2048 ] || fat=32
        mkfs.vfat -F $fat --offset $(($3 / 512)) -n "${1^^}" "$2" $((mb * 1024)) >/dev/null 2>"$DIR/.mkfs.err" ||
            { cat "$DIR/.mkfs.err" >&2; return 1; }
        rm -f "$DIR/.mkfs.err"
        return 0
    fi
    mkfs_into "$2" "$3" "$(vol_field "$1" mb)" "" "$1" 1024
}

cmd_create() {
    local dir="" profile=redboot sets=() unsets=() a
    BAD_BLOCKS=()
    while [ $# -gt 0 ]; do
        case $1 in
        --profile) [ $# -ge 2 ] || bad "--profile needs a name"; profile=$2; shift 2 ;;
        --bad-block)
            [ $# -ge 2 ] && [[ $2 =~ ^mtd[3-5]:[1-9][0-9]*$ ]] ||
                bad "create: --bad-block needs mtdN:K (N 3..5, K the 1-based erase block)"
            BAD_BLOCKS+=("$2"); shift 2 ;;
        --profile=*) profile=${1#*=}; shift ;;
        --set) [ $# -ge 2 ] || bad "--set needs KEY=VALUE"; sets+=("$2"); shift 2 ;;
        --unset) [ $# -ge 2 ] || bad "--unset needs a key"; unsets+=("$2"); shift 2 ;;
        -h | --help) usage create; exit 0 ;;
        -*) bad "create: unknown option $1" ;;
        *) [ -z "$dir" ] || bad "create: unexpected argument $1"; dir=$1; shift ;;
        esac
    done
    [ -n "$dir" ] || bad "create: missing appliance directory"
    [[ $(readlink -f "$dir") != *[[:space:],:]* ]] || bad "create: the appliance path may not contain blanks, ',' or ':' (mount options)"
    [[ $profile =~ ^[a-z0-9-]+$ && -f $PROFILES/$profile.conf ]] ||
        bad "create: unknown profile '$profile' (redboot, redboot-raid, emmc, ubifs)"
    local conf_args=() a conf_text
    for a in "${sets[@]}"; do conf_args+=(--set "$a"); done
    for a in "${unsets[@]}"; do conf_args+=(--unset "$a"); done
    [ -x "$HELPER" ] || fail "helper not built: $HELPER (build the devsim_helper target)"
    conf_text=$("$HELPER" conf-create "$PROFILES/$profile.conf" "$profile" "${conf_args[@]}") || exit 2
    need_tools

    # the directory: new or empty; removed again when anything fails
    local made=0
    if [ -e "$dir" ]; then
        [ -d "$dir" ] || bad "create: $dir exists and is not a directory"
        [ -z "$(ls -A "$dir")" ] || bad "create: $dir is not empty"
    else
        mkdir "$dir" 2>/dev/null || bad "create: cannot make $dir (does its parent exist?)"
        made=1
    fi
    DIR=$(readlink -f "$dir")
    CREATE_MADE=$made
    trap 'create_abort' EXIT
    printf '%s\n' "$conf_text" >"$DIR/devsim.conf" || fail "create: cannot write $DIR"
    appliance_load
    create_build
    local rc=$?
    [ $rc = 3 ] && exit 2 # asked for what cannot be (said already)
    [ $rc = 0 ] || fail "create: could not build the appliance in $DIR"
    trap - EXIT
    echo "created appliance $DIR (profile $profile)"
}

create_abort() {
    local rc=$?
    [ $rc -eq 0 ] && return
    if [ "${CREATE_MADE:-0}" = 1 ]; then rm -rf "$DIR"; else find "$DIR" -mindepth 1 -delete 2>/dev/null; fi
    exit $rc
}

create_build() {
    local root=$DIR/root p tag=factory part f size
    mkdir -p "$root"/{etc.defaults,tmp,var/log,var/run,usr,etc,dev,proc} "$DIR"/{usr.upper,usr.work,run,images/factory} || return 1
    chmod 1777 "$root/tmp"
    ln -s usr/bin "$root/bin"
    ln -s usr/sbin "$root/sbin"
    ln -s usr/lib "$root/lib"
    [ -e /lib64 ] && ln -s usr/lib64 "$root/lib64"
    on initrd && mkdir -p "$root/initrd"
    on python_packages && mkdir -p "$root/var/packages/Python"
    mkdir -p "$DIR/usr.upper/vumo/bin" "$DIR/usr.upper/vumo/etc/rc.d"
    if on vumopkg; then
        printf '#!/bin/sh\n# package manager of the running system\nexit 0\n' >"$DIR/usr.upper/vumo/bin/vumopkg"
        chmod 755 "$DIR/usr.upper/vumo/bin/vumopkg"
    fi
    "$HELPER" system-files "$DIR" "$root/etc.defaults" sys. || return 1
    "$HELPER" factory-images "$DIR" || return 1

    # flash
    if [ -x "$MTDSIM" ]; then
        local args=(init "$DIR/flash")
        if [[ $(val layout) == ubifs ]]; then args+=(--layout ubifs); else args+=(--layout redboot); fi
        for part in "${BOOT_PARTS[@]}"; do args+=(--image "$part=$DIR/images/factory/${PART_FILE[$part]}"); done
        on locked && args+=(--locked)
        for f in "${FLASH_SETS[@]}"; do args+=(--set "$f"); done
        if [ ${#BAD_BLOCKS[@]} -gt 0 ]; then
            [[ $(val layout) == ubifs ]] || { note "create: --bad-block needs a NAND (ubifs) profile"; return 3; }
            # factory bad blocks, the images laid out around them
            for f in "${BAD_BLOCKS[@]}"; do args+=(--bad-block "$f"); done
        fi
        "$MTDSIM" "${args[@]}" >/dev/null 2>"$DIR/.mtdsim.err" || {
            # a bad block the flash does not have, or one that leaves the
            # images no room, is bad input, not a failed build
            if grep -q -e '--bad-block: ' -e "does not fit the partition's good blocks" "$DIR/.mtdsim.err"; then
                note "create: $(sed 's/^mtdsim: //' "$DIR/.mtdsim.err")"
                return 3
            fi
            cat "$DIR/.mtdsim.err" >&2
            return 1
        }
        rm -f "$DIR/.mtdsim.err"
        if [[ $(val layout) != ubifs ]]; then
            "$MTDSIM" dump "$DIR/flash" "RedBoot Config" "$DIR/images/factory/RedBoot Config" &&
                "$HELPER" register-image "$DIR" "RedBoot Config" factory "$DIR/images/factory/RedBoot Config" || return 1
        fi
    else
        note "mtdsim is not built ($MTDSIM): the appliance has no flash"
        mkdir -p "$DIR/flash"
    fi

    # system disk: MBR with sda1 system, sda2 swap, sda3 data (volume1),
    # sda4 eMMC boot files where the profile has them
    local s1 s3
    s1=$(val sda1_start)
    s3=$(val sda3_start)
    truncate -s $((DISK_SECTORS * 512)) "$DIR/disk.img" || return 1
    printf '%s' "$PARTITION_TABLE" | sfdisk -q "$DIR/disk.img" >/dev/null 2>"$DIR/.sfdisk.err" ||
        { cat "$DIR/.sfdisk.err" >&2; return 1; }
    rm -f "$DIR/.sfdisk.err"

    # the installed system, on the system partition (sda1 or md0) or the
    # UBIFS root volume
    local sysroot=$DIR/.sysroot
    rm -rf "$sysroot"
    mkdir -p "$sysroot"
    if on disk.system; then
        "$HELPER" system-files "$DIR" "$sysroot/etc.defaults" disk. || return 1
    fi
    if on supportraid; then
        truncate -s $(($(val md0_mb) * 1048576)) "$DIR/md0.img" || return 1
        mkfs_into "$DIR/md0.img" 0 "$(val sysfs_mb)" "$sysroot" system || return 1
    else
        mkfs_into "$DIR/disk.img" $((s1 * 512)) "$(val sysfs_mb)" "$sysroot" system || return 1
    fi
    if [[ $(val layout) == ubifs ]]; then
        truncate -s $(($(val ubi_rootfs_mb) * 1048576)) "$DIR/ubi-rootfs.img" || return 1
        mkfs_into "$DIR/ubi-rootfs.img" 0 "$(val ubi_rootfs_mb)" "$sysroot" rootfs || return 1
        local boot=$DIR/.boot
        rm -rf "$boot"
        "$HELPER" boot-files-dir "$DIR" "$boot" || return 1
        truncate -s $(($(val ubi_patch_mb) * 1048576)) "$DIR/ubi-patch.img" || return 1
        MKFS_JOURNAL=1 mkfs_into "$DIR/ubi-patch.img" 0 "$(val ubi_patch_mb)" "$boot" patch || return 1
        rm -rf "$boot"
    fi
    if on support_emmc_boot; then
        local boot=$DIR/.boot
        rm -rf "$boot"
        "$HELPER" boot-files-dir "$DIR" "$boot" || return 1
        MKFS_JOURNAL=1 mkfs_into "$DIR/disk.img" "$SDA4_START" "$(val sda4_mb)" "$boot" boot || return 1
        rm -rf "$boot"
    fi
    rm -rf "$sysroot"

    # data volumes
    local v need_fill=0
    for v in "${VOLUMES[@]}"; do
        mkdir -p "$root/$v"
        if [ "$v" = volume1 ]; then
            MKFS_JOURNAL=1 vol_mkfs "$v" "$DIR/disk.img" $((s3 * 512)) || return 1
        else
            truncate -s $(($(vol_field "$v" mb) * 1048576)) "$DIR/vol-$v.img" || return 1
            vol_mkfs "$v" "$DIR/vol-$v.img" 0 || return 1
        fi
        [ -n "$(vol_field "$v" free)" ] && need_fill=1
    done
    if [ $need_fill = 1 ]; then
        # free space is set with a ballast file, on the mounted volumes
        session_start fill || return $?
    fi
    return 0
}

need_tools() {
    [ -x "$HELPER" ] || fail "helper not built: $HELPER (build the devsim_helper target)"
    command -v mkfs.ext4 >/dev/null || fail "mkfs.ext4 missing (e2fsprogs)"
    command -v sfdisk >/dev/null || fail "sfdisk missing (fdisk)"
    command -v unshare >/dev/null || fail "unshare missing (util-linux)"
}
