#pragma once

// Workers of the boot image steps with the target volume (and the boot
// volume's mount point) as parameters, for tests.

#include "bootvol/boot_image.h"
#include "flash/patch_info.h"

int BootInitPatchIn(PATCHINFO *table, int count, const char *mount);
// Saves mount/<part> of every record being updated, and also mount/<file>
// where the install copies the image under another name ("rd.bin") and
// mount/checksum.vumo (a name the volume lacks is left out).
// -1 when a required image, that file or the list cannot be saved. The
// directory volume/vumob@ckup is made afresh and marked once complete; the
// marked backup of an unfinished update is kept instead.
int BootBackupTo(PATCHINFO *table, int count, const char *volume, const char *mount);
// VUMOBootBackupFor with the paths as parameters (dumpDir: where raw
// partitions are staged and read back).
int BootBackupFor(PATCHINFO *table, int count, const char *volume, const char *mount, BootVolumeKind kind, int keepList,
                  const char *dumpDir);
// VUMOBootBackupSettled with the paths as parameters; the package's files
// are read from the current directory.
int BootBackupSettled(const PATCHINFO *table, int count, const char *volume, const char *mount, BootVolumeKind kind,
                      int keepList);
// Puts back every image of the backup's manifest (files the volume did not
// have are removed again), each read back with up to three attempts; every
// image is tried, -1 when any failed, the backup directory is not one this
// program made or its manifest is unusable.
int BootRestoreFrom(PATCHINFO *table, int count, const char *volume, const char *mount);
// The UBIFS restore of gPatchInfo (raw NAND partitions, read back into
// dumpDir, then the files).
int BootRestoreImagesFrom(const char *volume, const char *mount, const char *dumpDir);

// Copies the images of the table to kBootMount with the volume's new
// checksum list (unless keepList): 0 or -1, logged.
int BootInstallImages(const PATCHINFO *table, int count, BootVolumeKind kind, int keepList);
