#pragma once

// Checksum lists ("checksum.vumo"): one entry line per file of a directory
// with the checksum tool's CRC and size and a sampled byte sum, optionally
// closed by a "#Vumocksum" trailer. Results are the library's error codes
// (lib/vlibc_err.h) unless stated otherwise.

#include "core/checksum_tool.h"

#include <cstddef>
#include <cstdint>

inline constexpr const char *kChecksumListName = "checksum.vumo";
inline constexpr const char *kChecksumScratchFile = "/var/run/updater/cksum.tmp";
inline constexpr const char *kChecksumAssemblyFile = "/var/run/updater/checksum.vumo.tmp";

// 0 when dir matches its list (trailer optional); ERR_BAD_PATH for a null or
// empty dir.
int VLIBCChecksumListVerify(const char *dir);
// 0 when dir matches its list; trailerRequired nonzero rejects a list without
// a matching trailer.
int VLIBCChecksumListCheck(const char *dir, int trailerRequired);
// Samples the file at path. *position is the entry's sample key on entry and
// the sampled position on return (a negative key asks for a random position);
// *sample is the byte sum, *size the file's size (low 32 bits).
int VLIBCChecksumSample(const char *path, int32_t *position, int32_t *sample, uint32_t *size);
// 0 when every entry line of dir's list that names one of the files names
// (exactly) matches that file as the verifier checks it; names without a
// line, and a directory without a list, are not checked. The first
// mismatch's code otherwise.
int VLIBCChecksumListCheckNames(const char *dir, const char *const *names, int count);
// 0 when the checksum scratch file starts with the words crc and size.
int VLIBCChecksumTmpMatch(const char *crc, const char *size);
// Assembling the boot volume's list from the update's, with the update
// directory as current directory: start an empty assembly scratch file,
// then append the update list's lines that contain each installed image's
// name (case ignored). The append leaves its command in command (for the
// caller's log) and returns its exit code: grep's 1 means no such line.
// Start returns -1 when the scratch file cannot be made ours.
int ChecksumListAssemblyStart();
int ChecksumListAssemblyAppend(const char *name, char *command, size_t commandSize);
