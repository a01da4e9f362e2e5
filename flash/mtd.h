#pragma once

// The RedBoot FIS directory as stored on flash, and how it is read.

#include <cstdint>

// One 256-byte entry of the FIS directory (the RedBoot image descriptor).
struct FIS_DIR_ENTRY {
    char name[16];
    uint32_t flash_base;
    uint32_t mem_base;
    uint32_t size;
    uint32_t entry_point;
    uint32_t data_length;
    unsigned char padding[212];
    uint32_t desc_cksum;
    uint32_t file_cksum;
};
static_assert(sizeof(FIS_DIR_ENTRY) == 256, "FIS entries are 256 bytes on flash");

// Number of entries (0 or more) and entries * 256 in *pBytes; with a buffer
// also copies them. (NULL, 0) only counts. -1 on failure.
int VUMOMTDGetPartitionInfo(const char *path, void *buffer, int bufferSize, uint32_t *pBytes);
