# devsim's help texts (sourced by devsim).

usage_text() {
    local cmd=$1
    [ "$cmd" = all ] && cat <<'EOF'
usage: devsim COMMAND DIR [options]    (devsim COMMAND --help: that command alone)
EOF
    [[ $cmd == all || $cmd == create ]] && cat <<'EOF'

  create DIR [--profile NAME] [--set KEY=VALUE]... [--unset KEY]...
          [--bad-block mtdN:K]...
        make a new appliance in DIR (DIR must not exist or be empty).
        Profiles: redboot (default), redboot-raid, emmc, ubifs.
        --bad-block mtdN:K (ubifs, repeatable): erase block K (1-based) of the
        raw NAND partition mtdN (3..5) is bad from the factory; the factory
        images are laid out around it, as a boot loader's writer does.
        Keys (see devsim/profiles/*.conf for the defaults):
          unique supportraid support_ubifs_volume support_emmc_boot usbkiosk
                              /etc.defaults/vumoinfo.conf of the running system
          sys.majorversion sys.minorversion sys.buildphase sys.buildnumber
                              /etc.defaults/VERSION of the running system
          disk.system=yes|no  an installed system on the system partition
          disk.unique disk.majorversion disk.minorversion disk.buildphase
          disk.buildnumber    its vumoinfo.conf / VERSION (default: as sys.*)
          initrd=yes|no       no: a network install (/initrd absent)
          vumopkg=yes|no      /usr/vumo/bin/vumopkg present
          python_packages=yes|no  /var/packages/Python present
          sda1_start sda1_sectors sda3_start sysfs_mb md0_mb sda4_mb
          ubi_patch_mb ubi_rootfs_mb
          volume.NAME=MB[,ro][,vfat][,free=KB]   a data volume /NAME (volume1
                              lies on sda3, others on their own disks sdb1,
                              sdc1...); vfat: a FAT file system mounted
                              umask=022 (root's, 0755, no hard links)
          locked=yes|no       flash blocks locked at power-up
          image.PART=BYTES    size of the factory image of a flash partition
          flash.KEY=VALUE     passed to `mtdsim init --set` (geometry, and the
                              modelled device time: erase_ns program_unit
                              program_ns read_unit read_ns bus_ns)
        yes/no values are read as the appliance reads them: yes in any case.
        --unset KEY leaves a key out of its file.
EOF
    [[ $cmd == all || $cmd == package ]] && cat <<'EOF'

  package DIR [options]   build an update package in the appliance
        --dir PATH            package directory in the appliance (/volume1/upd@te)
        --keep NAME           leave NAME in that directory as it is;
                              everything else there is replaced
        --into HOSTDIR        write the package directory on the host instead
        --set KEY=VALUE       VERSION key (unique majorversion minorversion
        --unset KEY           buildphase buildnumber extractsize
                              packageextractsize indexdbextractsize
                              vumohdpackimgextractsize)
        --image FILE=BYTES    size of a generated boot image (zImage, rd.bin,
                              vendor, RedBoot.msys, "RedBoot Config",
                              "FIS Directory")
        --image-file FILE=HOSTPATH   use a file of the host as the image
        --same FILE           the image the appliance holds now (skipped)
        --without FILE        leave a boot image out
        --tag TAG             tag written into generated images
        --no-checksum | --no-trailer | --blank-line
        --corrupt FILE[:crc|size|key|sum]   one checksum-list field off by one
        --rootfs-kb KB        incompressible ballast in hda1.tgz (default 64)
        --no-hda1 | --bad-hda1    no hda1.tgz / one xz cannot unpack
        --packages --indexdb --vumohdpack   optional companions
        --noflashupdate  --createvolume LINE  --uboot-script
        --updater FILE        the program to ship (default: this build's)
        --file NAME=HOSTPATH  put any file or directory into the package as NAME
        --checksum-file HOSTPATH   use this checksum.vumo as it is
        --checksum-append LINE     add a line to the generated list
EOF
    [[ $cmd == all || $cmd == run ]] && cat <<'EOF'

  run DIR [--fault FAULT]... [--syscall405 ERRNO] [--program PATH]
          [--argv0 NAME] [--cwd PATH] [--no-progress] [--target armhf] -- ARGS...
        run the package's updater (/volume1/upd@te/updater) in the appliance
        and exit with its status; shows a progress bar on the terminal.
        --timeout SEC kills the program after SEC seconds (status 137).
        --boot-files FILE: once the program has ended, FILE gets the boot
        volume's files as `devsim boot-files` lists them (empty on a profile
        without one), from the same session; a run killed before then leaves
        no FILE. Not with --target.
        --output FILE: where the program's own output is kept (default
        DIR/output.log). With the bar it goes only there, its last lines
        shown when the run fails; without a bar (--no-progress, or no
        terminal) it is also shown as it comes; --output - only shows it.
        --pace MS: each progress record stays at least
        MS on the bar (for watching); --pace device: every flash operation
        takes its modelled device time for real.
        --target armhf: on an emulated ARMv7 board (qemu-system-arm, Debian's
        armmp kernel); system call 405 fails with ENOSYS there unless
        --syscall405 says otherwise; --timeout (default 300) limits the board.
        FAULT (repeatable) makes the flash or a disk misbehave once:
        ACTION:OP:DEV:N[:ARG]
          ACTION  fail      the operation fails with errno ARG (name or
                            number, default EIO) and changes nothing
                  bitflip   the write is stored with bit ARG of its buffer
                            inverted (default bit 0 of the middle byte); OP write
                  powercut  half of the operation is applied and the power
                            goes: the program and all its children are killed
                            at once, no flash or disk takes another change;
                            OP write, erase, setfisentry or mutating
          OP      read write erase lock unlock getinfo setgeometry setfisentry,
                  MEMERASE MEMLOCK MEMUNLOCK MEMGETINFO MEMSETPARTGEOMETRY
                  MEMSETFISENTRY, ioctl (any ioctl), mutating (write, erase,
                  setfisentry), any
          DEV     mtd0 .. mtd5 or any
          N       the Nth matching operation of the run (from 1) fires, once
          e.g.    fail:erase:mtd1:3:EIO  bitflip:write:any:2  powercut:mutating:mtd2:10
        Disks (the ones an update writes): DEV sda3 (/volume1), sda4 (eMMC
        boot partition), ubi0_patch (UBIFS boot volume) or disk (any of
        them); OP read write flush, mutating (write or flush), any; ACTION
        fail or powercut (OP write, flush or mutating). A disk caches writes
        until a flush: a cut loses every write since the last flush and tears
        the one in flight (its first half persists), e.g. powercut:write:sda4:3
        fail:flush:sda3:2:EIO (devsim/disksim/README.md)
        Worn NAND (ubifs; for the whole run, on the host and the board):
          wear:erase:mtdN:K    erase block K (1-based) of mtdN is erased, then
                               every erase of it fails (EIO)
          wear:write:mtdN:K:P  page P (0-based) of block K is programmed, then
                               every program of it fails (EIO)
        Bit flips the ECC corrects (ubifs; for the rest of the run):
          ecc:read:DEV:N       from the Nth read of DEV on, NAND page reads see
                               bit flips the ECC corrects: the data reads
                               right, ECCGETSTATS counts them (the board:
                               N 1, nandsim's bitflips=1 over its whole chip)
        A block the run marks bad (MEMSETBADBLOCK) stays marked.
EOF
    [[ $cmd == all || $cmd == exec ]] && cat <<'EOF'

  exec DIR [--no-flash] -- CMD...   run any command inside the appliance, set
                          up as for run; --no-flash only looks: no flash, and
                          the volumes' free space as the last run left it
EOF
    [[ $cmd == all || $cmd == inspect ]] && cat <<'EOF'

  inspect DIR [--json]    flash, progress, messages, logs, staged files and
                          the modelled device time of the last run
EOF
    [[ $cmd == all || $cmd == boot-check ]] && cat <<'EOF'

  boot-check DIR          would the appliance boot? exit 0 yes, 1 no
EOF
    [[ $cmd == all || $cmd == boot-files ]] && cat <<'EOF'

  boot-files DIR          "CRC32 SIZE NAME" of every file on the boot volume
                          (eMMC, UBIFS); nothing on a profile without one
EOF
    [[ $cmd == all || $cmd == qualify ]] && cat <<'EOF'

  qualify PKGDIR [--profiles LIST] [--from-set KEY=VALUE]... [--faults quick|full|none]
          [--jobs N] [--report DIR] [--work DIR] [--shard K/N] [--junit FILE] [--limit SEC]
          [--target armhf] [--after EARLIER] [--no-disks]
                          run a package on every profile under a fault plan
          --no-disks      the flash's places only, not the disks' flushes
          --shard K/N     only the K-th of N disjoint slices of the plan (each
                          slice runs the clean runs too); merge the N reports
          --junit FILE    the trials as JUnit XML, one test case per trial
          --limit SEC     a run that outlives SEC is killed and counted as hung
                          (default: six times the clean run, two minutes at least)
          --target armhf  every run on the emulated ARM board (the package's
                          updater must be the armhf build); what the board's
                          NAND cannot do is left out and said so
          --after EARLIER the plan on the package EARLIER: each trial runs
                          EARLIER with its fault (no retry after a power
                          cut), then PKGDIR without one, and judges PKGDIR's
                          run: bootable, all old images or all of PKGDIR's,
                          exit 0 only with PKGDIR's (does the fixed package
                          rescue the appliances the broken one left?)
  qualify merge REPORTDIR... --report DIR [--junit FILE]
                          the report of the whole plan from the reports of its
                          shards (same package, plan, profiles and target)
EOF
    cat <<'EOF'

Exit status 2: bad input; 125: the sandbox could not be set up.
EOF
}

# What devsim says when it is called without a command.
short_usage() {
    cat <<'EOF'
usage: devsim COMMAND DIR [options]
  commands: create package run exec inspect boot-check qualify
  devsim --help lists everything, devsim COMMAND --help one command,
  devsim --version the version.
EOF
}
