#pragma once

// Pieces of the patch table fill that tests drive on ordinary files.

#include "flash/patch_info.h"

#include <cstdint>

// Fills the patch table from the FIS directory and the image files of the
// current directory, with gEraseBlockSize already set (nonzero). 0 or -1.
int UPDTFillPatchInfo(const FIS_DIR_ENTRY *fisDir, int count);
// 1 when image, padded with 0xFF bytes to the size of device, has the CRC of
// device (or a checksum could not be taken); 0 when it differs or the padded
// copy at tmpPath could not be made. tmpPath is removed in every case.
int UPDTBootLoaderMatches(const char *image, uint64_t imageSize, const char *device, const char *tmpPath);
