#pragma once

// Raw NAND partitions of the UBIFS layout: the kernel, ramdisk and vendor
// images are also written to "/dev/mtd3" .. "/dev/mtd5" with the device's
// tools.

// Device of "zImage", "rd.gz" or "vendor" (exact names) in *pDev, or null
// when the name has no raw partition: 0 in both cases; -1 for null arguments.
int UPDTGetMtdDevPath(const char *name, const char **pDev);
// Erases the whole device with the flash_erase tool: 0 or -1.
int UPDTFlashErase(const char *dev);
// Writes image to dev with the nandwrite tool, the last page padded: 0 or -1.
int UPDTNandWrite(const char *dev, const char *image);
// 1 when part ("zImage", "rd.gz", "vendor", exact) also lives in a raw
// partition, else 0.
int UPDTIsNandImage(const char *part);
// Erases the raw partition of part and writes image to it: 0 or -1, each
// failure logged ("Fail to get MTD device path of partition [%s]", "Fail to
// erase MTD [%s]", "Fail to write [%s] to MTD [%s]").
int UPDTProgramNandImage(const char *part, const char *image);
