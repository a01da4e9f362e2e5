#pragma once

// The UBIFS boot volume: files on "ubi0:patch" plus raw NAND copies.

#include "flash/patch_info.h"

// Installs the images of the table on kBootMount and in their raw NAND
// partitions, with the boot volume's checksum list: 0 or -1.
int VUMOUbifsVolumeInstall(PATCHINFO *table, int count);
// Checks the boot volume's list and reads the raw partitions back: 0 or -1.
int VUMOUbifsVolumeVerifyPatch(PATCHINFO *table, int count);
// Puts the boot images of the patch table back from the target volume's
// "vumob@ckup" onto their raw partitions and kBootMount, then (when any
// record was installed) the volume's "checksum.vumo"; a file without a
// backup is removed from the volume (one under a name other than its
// partition's, like "rd.bin", and the list may be missing there already).
// 0 or -1, stopping at the first failure.
int UPDTRestoreBootImages();
