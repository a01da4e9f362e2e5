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
// Puts those files back, each read back with up to three attempts, or
// removes the ones without a backup (a missing <file> or list is fine);
// every file is tried, -1 when any failed or the backup directory is not
// one this program made.
int BootRestoreFrom(PATCHINFO *table, int count, const char *volume, const char *mount);
// The UBIFS restore of gPatchInfo (raw NAND partitions, read back into
// dumpDir, then the files).
int BootRestoreImagesFrom(const char *volume, const char *mount, const char *dumpDir);

// The two kinds of boot volume: the eMMC install logs each step, may keep the
// volume's list and ends with a sync; the UBIFS install also writes the
// images that have a raw NAND partition there.
enum class BootVolumeKind { kEmmc, kUbifs };
// Copies the images of the table to kBootMount with the volume's new
// checksum list (unless keepList): 0 or -1, logged.
int BootInstallImages(const PATCHINFO *table, int count, BootVolumeKind kind, int keepList);
