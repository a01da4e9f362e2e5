#pragma once

// The read-back check's CRC reader, for tests: runs command through the
// shell and takes the number before the first blank of its last output line.
// 0, or -1 (logged) when it cannot be started or a line has no blank.

#include <cstdint>

int UbifsCrcOfCommand(const char *command, uint64_t *crc);
// Where the read-backs of the raw NAND partitions are dumped.
inline constexpr const char *kMtdImageDir = "/tmp/mtdImage";
// Reads the raw NAND partition of part back (the dump tool, into the scratch
// directory dumpDir) and compares its first bytes with the file image: 0
// when they are the same, -1 (logged) otherwise.
int UbifsRawImageMatches(const char *part, const char *image, const char *dumpDir);
