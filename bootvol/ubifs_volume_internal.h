#pragma once

// The read-back check's CRC reader, for tests: runs command through the
// shell and takes the number before the first blank of its last output line.
// 0, or -1 (logged) when it cannot be started or a line has no blank.

#include <cstdint>

int UbifsCrcOfCommand(const char *command, uint64_t *crc);
