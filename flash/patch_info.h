#pragma once

// The partition patch table: which image goes into which partition, and the
// static layouts the driver copies into it.

#include "flash/mtd.h"
#include "lib/vlibc_patch.h"

#include <cstdint>

struct PATCHINFO {
    const char *part; // partition name (borrowed)
    const char *file; // image file, relative to the update directory (borrowed)
    uint32_t start;
    uint32_t datalen;
    uint32_t size;
    int32_t balance;
    int32_t blockdelta;
    int32_t fneedupdate;
    int32_t frequired;
};

struct MTD_DEVICE_MAP {
    const char *szName;
    const char *szDevice;
};

inline constexpr int kPatchInfoCapacity = 16;
inline constexpr int kRedBootPatchCount = 6;
inline constexpr int kBootImagePatchCount = 3;
inline constexpr int kMtdDeviceMapCapacity = 8;

// Templates of the two layouts.
extern const PATCHINFO gRedBootPatchInfo[kRedBootPatchCount];
extern const PATCHINFO gBootImagePatchInfo[kBootImagePatchCount];
// RedBoot partition name to device, ended by a pair of nulls.
extern const MTD_DEVICE_MAP gRedBootDeviceMap[7];

// Process-wide table (zero-filled, a null part ends it), its count, the
// installed device map and the FIS Directory partition's device.
extern PATCHINFO gPatchInfo[kPatchInfoCapacity];
extern int gPatchInfoCount;
extern MTD_DEVICE_MAP gMtdDeviceMap[kMtdDeviceMapCapacity];
extern char gszDevMtdPartition[32];
extern uint32_t gEraseBlockSize;

// Device of a partition in gMtdDeviceMap (names compared without case), or
// null (logged).
const char *SzUPDTGetDeviceByName(const char *name);
// Index of the first FIS entry called name (without case), or -1 (logged).
int GetIdxByName(const char *name, const FIS_DIR_ENTRY *fisDir, int count);
// 1 for the partitions that are never resized or moved, else 0.
int UPDTIsFixedPartition(const char *name);

// Fills every used record of gPatchInfo from the FIS directory and the image
// files of the current directory; sets gEraseBlockSize. 0 or -1.
int UPDTInitPatchInfo(const FIS_DIR_ENTRY *fisDir, int count);
// Moves erase blocks to records with a negative balance from the non-fixed
// record with the most spare room, and shifts the partitions behind them.
// table must end with a record whose part is null. 0 or -1.
int ErrUPDTAdjustPartitionSize(PATCHINFO *table, int count);
