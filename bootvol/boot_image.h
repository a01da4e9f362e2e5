#pragma once

// Boot images kept as files on a mounted boot volume (kBootMount).

#include "flash/patch_info.h"

// Directory below the target volume that keeps the replaced boot images.
inline constexpr const char *kBootBackupDir = "vumob@ckup";

// The two kinds of boot volume: the eMMC install logs each step, may keep the
// volume's list and ends with a sync; the UBIFS install also writes the
// images that have a raw NAND partition there.
enum class BootVolumeKind { kEmmc, kUbifs };

// 0 or -1.
int VUMOBootInitPatch(PATCHINFO *table, int count);
int VUMOBootBackup(PATCHINFO *table, int count);
// The backup of what the install of kind (keepList: -r) will write, into the
// target volume's "vumob@ckup" with its manifest. A marked backup that an
// unfinished update left is kept: only images it lacks are added (their
// current contents are still the ones that booted), and every image it
// holds that this install does not write is put back first and read back.
// 0, -1 (logged), or kBootBackupUnsettled when not every such image could be
// put back: some may have been, so the caller puts the whole backup back.
inline constexpr int kBootBackupUnsettled = -2;
int VUMOBootBackupFor(PATCHINFO *table, int count, BootVolumeKind kind, int keepList);
// After the install and its verification: 0 when every image of the backup
// is this package's (the same bytes as its file) or the one from before the
// unfinished update, so that the backup's mark may go; -1 (logged) when the
// boot volume holds a mix.
int VUMOBootBackupSettled(const PATCHINFO *table, int count, BootVolumeKind kind, int keepList);
// 0, -1, or a version record's status code; any nonzero is a failure.
// keepList nonzero leaves the boot volume's checksum list as it is.
int VUMOBootDoPatch(PATCHINFO *table, int count, int keepList);
// 0 when kBootMount matches its checksum list, else -1.
int VUMOBootVerifyPatch();
// Puts back every image the backup's manifest lists, each read back; none
// is removed for want of a copy. 0, or -1 when any failed (the table is no
// longer needed: the manifest covers every run of the unfinished update).
int VUMOBootRestore(PATCHINFO *table, int count);
// Before the raw flash is written: every image of the table that will be
// written and has a line in the package's "checksum.vumo" must match that
// line. A package without a list, or without a line for an image, passes.
// 0, or -1 (logged "fail to copy checksum file.").
int VUMORedBootVerifyImages(const PATCHINFO *table, int count);
