#pragma once

// Raw NAND partitions of the UBIFS layout: the kernel, ramdisk and vendor
// images are also written to "/dev/mtd3" .. "/dev/mtd5" with the device's
// tools.

#include "flash/patch_info.h"

#include <cstdint>

// Device of "zImage", "rd.gz" or "vendor" (exact names) in *pDev, or null
// when the name has no raw partition: 0 in both cases; -1 for null arguments.
int UPDTGetMtdDevPath(const char *name, const char **pDev);
// Erases the whole device with the flash_erase tool: 0 or -1.
int UPDTFlashErase(const char *dev);
// Writes image to dev with the nandwrite tool, the last page padded; a block
// that fails to program is marked bad and the write goes on in the next one,
// so the read-back and the boot loader skip it: 0 or -1.
int UPDTNandWrite(const char *dev, const char *image);
// 1 when part ("zImage", "rd.gz", "vendor", exact) also lives in a raw
// partition, else 0.
int UPDTIsNandImage(const char *part);
// Erases the raw partition of part and writes image to it: 0 or -1, each
// failure logged ("Fail to get MTD device path of partition [%s]", "Fail to
// erase MTD [%s]", "Fail to write [%s] to MTD [%s]"). An image that does not
// fit the partition's good blocks is refused before the erase.
int UPDTProgramNandImage(const char *part, const char *image);
// UPDTProgramNandImage without asking for the good blocks again, for the
// install that has just checked its whole table (UPDTNandImagesFit) and has
// written nothing to this partition since: only a write there (a block the
// tool marks bad) can change what the check counted.
int UPDTProgramFittedNandImage(const char *part, const char *image);

// The erase blocks of a raw NAND partition.
struct NAND_GOOD_BLOCKS {
    uint32_t eraseSize; // bytes in one erase block
    uint32_t blocks; // erase blocks in the partition
    uint32_t good; // of them, those not marked bad
};
// Counts the good blocks of dev (MEMGETINFO, then MEMGETBADBLOCK per block);
// a device without a bad-block table has only good ones. 0 or -1, logged.
int UPDTNandGoodBlocks(const char *dev, NAND_GOOD_BLOCKS *blocks);
using UPDTNandGoodBlocksQuery = int (*)(const char *dev, NAND_GOOD_BLOCKS *blocks);
// Installs the count the fit check uses (null: UPDTNandGoodBlocks), for tests
// without MTD devices; returns the one before.
UPDTNandGoodBlocksQuery UPDTNandSetGoodBlocksQuery(UPDTNandGoodBlocksQuery query);
// The good blocks a raw partition of blocks erase blocks keeps beyond an
// image: 2 % of them rounded up, at least one (UBI's share). A block that
// wears out while the image is written is then no brick: the new image, or
// the old one put back, still fits.
uint32_t UPDTNandReserveBlocks(uint32_t blocks);
// 0 when image, written from the start of part's raw partition in whole
// erase blocks, fits its good blocks; -1 otherwise, with a line naming the
// image, the blocks it needs and the good blocks there are (or why they
// could not be counted).
int UPDTNandImageFits(const char *part, const char *image);
// The same for every record of the table being updated that has a raw
// partition, each with the reserve beyond it: 0, or -1 at the first that
// does not fit (its line names the reserve too). Checked before any
// partition is erased, a refusal leaves every raw partition as it was; a
// restore asks only UPDTNandImageFits.
int UPDTNandImagesFit(const PATCHINFO *table, int count);
