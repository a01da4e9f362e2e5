#pragma once

// Process-wide state of the update run that only the driver reads; the
// two paths the stages share are in core/run_paths.h.

#include "core/run_paths.h"
#include "flash/patch_info.h"

extern int gfUbifs; // capability "support_ubifs_volume"
extern int gfEmmc; // capability "support_emmc_boot"
extern int gfGroupUpdate; // -g
extern int gfNetworkInstall; // "/initrd" absent

// The eMMC layout's own copy of the boot image table.
extern PATCHINFO gEmmcPatchInfo[kBootImagePatchCount];
extern int gEmmcPatchInfoCount;
