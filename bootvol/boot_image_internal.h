#pragma once

// Workers of the boot image steps with the target volume (and the boot
// volume's mount point) as parameters, for tests.

#include "flash/patch_info.h"

// Directory below the target volume that keeps the replaced boot images.
inline constexpr const char *kBootBackupDir = "vumob@ckup";

int BootInitPatchIn(PATCHINFO *table, int count, const char *mount);
int BootBackupTo(PATCHINFO *table, int count, const char *volume, const char *mount);
int BootRestoreFrom(PATCHINFO *table, int count, const char *volume, const char *mount);
