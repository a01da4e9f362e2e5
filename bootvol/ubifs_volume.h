#pragma once

// The UBIFS boot volume: files on "ubi0:patch" plus raw NAND copies.

#include "flash/patch_info.h"

// Installs the images of the table on "/tmp/bootmnt" and in their raw NAND
// partitions, with the boot volume's checksum list: 0 or -1.
int VUMOUbifsVolumeInstall(PATCHINFO *table, int count);
// Checks the boot volume's list and reads the raw partitions back: 0 or -1.
int VUMOUbifsVolumeVerifyPatch(PATCHINFO *table, int count);
