#pragma once

// Workers behind the checksum list routines, with the checksum program and
// the scratch file as parameters so that tests can run them anywhere. The
// public routines pass "/usr/bin/cksum" and the run directory's "cksum.tmp".

#include "core/checksum_tool.h"

#include <cstddef>

int ChecksumListCheckWith(const char *dir, int trailerRequired, const char *program, const char *scratch);
int ChecksumTmpMatchIn(const char *scratch, const char *crc, const char *size);
int ChecksumListCheckNamesWith(const char *dir, const char *const *names, int count, const char *program,
                               const char *scratch);
