#pragma once

// The checksum tool "/usr/bin/cksum", shared by the patch table (is the boot
// loader already current?) and the boot volume's checksum lists.

#include <cstddef>

inline constexpr const char *kChecksumProgram = "/usr/bin/cksum";

// Runs "/usr/bin/cksum PATH" (default algorithm) and stores its first two
// words, cut to fit the buffers, in crc and size: 0, or -1 when the command
// cannot be started. A word the tool does not print leaves its buffer as it
// was, so callers clear them first.
int UPDTGetChecksum(const char *path, char *crc, size_t crcSize, char *size, size_t sizeSize);
// The same with another program, so that tests can run it anywhere.
int GetChecksumWith(const char *program, const char *path, char *crc, size_t crcSize, char *size, size_t sizeSize);
