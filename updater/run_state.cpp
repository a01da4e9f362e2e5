/*
 * Defines the run's process-wide flags and the eMMC boot image table.
 */
#include "updater/run_state.h"

int gfUbifs;
int gfEmmc;
int gfGroupUpdate;
int gfNetworkInstall;
PATCHINFO gEmmcPatchInfo[kBootImagePatchCount];
int gEmmcPatchInfoCount;
