/*
 * Fixed tables for one RedBoot flash layout, plus the shared state the patch code works on. A
 * caller copies gRedBootPatchInfo and gRedBootDeviceMap into gPatchInfo and gMtdDeviceMap, then
 * sets gPatchInfoCount and gEraseBlockSize before filling the table.
 */
#include "flash/patch_info.h"

const PATCHINFO gRedBootPatchInfo[kRedBootPatchCount] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
};

const PATCHINFO gBootImagePatchInfo[kBootImagePatchCount] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};

// The table ends with a pair of null pointers. Each of the other six rows gives a device node for
// one name of gRedBootPatchInfo.
const MTD_DEVICE_MAP gRedBootDeviceMap[7] = {
    {"RedBoot", "/dev/mtd0"},        {"zImage", "/dev/mtd1"},         {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},         {"RedBoot Config", "/dev/mtd4"}, {"FIS Directory", "/dev/mtd5"},
    {nullptr, nullptr},
};

PATCHINFO gPatchInfo[kPatchInfoCapacity];
int gPatchInfoCount;
MTD_DEVICE_MAP gMtdDeviceMap[kMtdDeviceMapCapacity];
char gszDevMtdPartition[32];
uint32_t gEraseBlockSize;
