#pragma once

// The read-back check's steps, for tests.

#include <cstdint>

// Runs command through the shell and takes the number before the first blank
// of its last output line. 0, or -1 (logged) when it cannot be started or a
// line has no blank.
int UbifsCrcOfCommand(const char *command, uint64_t *crc);
// Where the read-backs of the raw NAND partitions are dumped.
inline constexpr const char *kMtdImageDir = "/var/run/updater/mtdImage";
// Reads the raw NAND partition of part back (the dump tool, into the scratch
// directory dumpDir) and compares its first bytes with the file image: 0
// when they are the same, -1 (logged) otherwise.
int UbifsRawImageMatches(const char *part, const char *image, const char *dumpDir);
// 1 when the raw partition of part already holds image, else 0 (also when it
// cannot be read); logs nothing.
int UbifsRawImageHeld(const char *part, const char *image, const char *dumpDir);
// Cuts the NAND dump to the image's size (its first size bytes, into cut) and
// compares the CRCs of the cut and of the image file. 0 when they match; -1
// (logged) when the cut fails or gives fewer bytes, a CRC cannot be read or
// they differ (part names the partition in that line).
int UbifsCompareDump(const char *dump, const char *cut, const char *file, const char *part, unsigned long long size);
