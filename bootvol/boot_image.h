#pragma once

// Boot images kept as files on a mounted boot volume (kBootMount).

#include "flash/patch_info.h"

// Directory below the target volume that keeps the replaced boot images.
inline constexpr const char *kBootBackupDir = "vumob@ckup";

// 0 or -1.
int VUMOBootInitPatch(PATCHINFO *table, int count);
int VUMOBootBackup(PATCHINFO *table, int count);
// 0, -1, or a version record's status code; any nonzero is a failure.
// keepList nonzero leaves the boot volume's checksum list as it is.
int VUMOBootDoPatch(PATCHINFO *table, int count, int keepList);
// 0 when kBootMount matches its checksum list, else -1.
int VUMOBootVerifyPatch();
int VUMOBootRestore(PATCHINFO *table, int count);
// Before the raw flash is written: every image of the table that will be
// written and has a line in the package's "checksum.vumo" must match that
// line. A package without a list, or without a line for an image, passes.
// 0, or -1 (logged "fail to copy checksum file.").
int VUMORedBootVerifyImages(const PATCHINFO *table, int count);
