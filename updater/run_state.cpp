#include "updater/run_state.h"

char gszTargetVolume[kTargetVolumeSize];
char gszUpdateDir[kUpdateDirSize];
int gfUbifs;
int gfEmmc;
int gfGroupUpdate;
int gfNetworkInstall;
PATCHINFO gEmmcPatchInfo[kBootImagePatchCount];
int gEmmcPatchInfoCount;
