#pragma once

// Process-wide state of the update run, read by the stages it calls.

#include "flash/patch_info.h"

inline constexpr int kTargetVolumeSize = 32; // at most 31 characters
inline constexpr int kUpdateDirSize = 256; // at most 255 characters

// Mount point receiving the staged payload; "/volume1" unless -v, -r or -d.
extern char gszTargetVolume[kTargetVolumeSize];
// Absolute path of the unpacked package, the run's current directory.
extern char gszUpdateDir[kUpdateDirSize];
extern int gfUbifs; // capability "support_ubifs_volume"
extern int gfEmmc; // capability "support_emmc_boot"
extern int gfGroupUpdate; // -g
extern int gfNetworkInstall; // "/initrd" absent

// The eMMC layout's own copy of the boot image table.
extern PATCHINFO gEmmcPatchInfo[kBootImagePatchCount];
extern int gEmmcPatchInfoCount;
