#pragma once

// Shared bits of the MTD tools: the standard MTD records and requests (as the
// appliance's kernel defines them) and full-length I/O helpers.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace mtdtool {

struct MtdInfo { // struct mtd_info_user
    uint8_t type;
    uint8_t pad[3];
    uint32_t flags, size, erasesize, writesize, oobsize;
    uint64_t padding;
};
static_assert(sizeof(MtdInfo) == 32);

struct EraseInfo { // struct erase_info_user
    uint32_t start, length;
};

constexpr unsigned long kMemGetInfo = 0x80204D01;
constexpr unsigned long kMemErase = 0x40084D02;
constexpr unsigned long kMemGetBadBlock = 0x40084D0B;
constexpr unsigned long kMemSetBadBlock = 0x40084D0C;
constexpr uint8_t kMtdNandFlash = 4;

// As mtd-utils asks: 1 when the erase block at byte offset off is marked
// bad, 0 when good (NOR has no bad blocks), -1 with errno when the device
// cannot tell.
int IsBad(int fd, const MtdInfo &info, uint64_t off);
// Marks the erase block at off bad; 0 or -1 with errno.
int MarkBad(int fd, uint64_t off);

// Parses a decimal or 0x-hex unsigned number; false on junk.
bool ParseU64(const char *s, uint64_t *out);

} // namespace mtdtool
