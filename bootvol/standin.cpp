// Temporary stand-in until the real boot-volume update lands: every step
// succeeds without touching the boot volume.
#include "bootvol/boot_image.h"
#include "bootvol/ubifs_volume.h"

int VUMOBootInitPatch(PATCHINFO *, int) { return 0; }
int VUMOBootBackup(PATCHINFO *, int) { return 0; }
int VUMOBootDoPatch(PATCHINFO *, int, int) { return 0; }
int VUMOBootVerifyPatch() { return 0; }
int VUMOBootRestore(PATCHINFO *, int) { return 0; }
int VUMOUbifsVolumeInstall(PATCHINFO *, int) { return 0; }
int VUMOUbifsVolumeVerifyPatch(PATCHINFO *, int) { return 0; }
