#pragma once

// Process-wide error record of the support library: the code of the last
// failure and the place (module, line) of the check that failed. It is only
// ever overwritten; read it right after a call that reported failure.

#include <cstdint>

enum : uint32_t {
    ERR_BUFFER_TOO_SMALL = 0x0100,
    ERR_OUT_OF_MEMORY = 0x0200,
    ERR_OPEN_FAILED = 0x0900,
    ERR_READ_FAILED = 0x0A00,
    ERR_WRITE_FAILED = 0x0B00,
    ERR_BAD_PARAMETER = 0x0D00,
    ERR_NOT_FOUND = 0x2000,
    ERR_SEEK_FAILED = 0x2600,
    ERR_STAT_FAILED = 0x2700,
    ERR_RENAME_FAILED = 0x2800,
    ERR_EXEC_FAILED = 0x2A00,
    ERR_BAD_PATH = 0x3100,
    ERR_OUT_OF_RANGE = 0x3200,
    ERR_CHECKSUM_MISMATCH = 0x3800,
    ERR_SYSTEM_CALL_FAILED = 0x8100,
    ERR_FORK_FAILED = 0x9700,
    ERR_WAIT_FAILED = 0xE300,
};

void VLIBCErrSet(uint32_t code, const char *module, int32_t line);
uint32_t VLIBCErrGet();
const char *VLIBCErrFileGet();
int32_t VLIBCErrLineGet();

// Record a failure at the calling check.
#define VLIBC_ERR(code) VLIBCErrSet((code), VMODULE, __LINE__)

// Appends text and a newline to path and forces it to disk: 0 or -1.
int VLIBCErrLogAppend(const char *path, const char *text);
// Empties (or creates) path and forces the change to disk.
void VLIBCFileTruncate(const char *path);
