#pragma once

// One partition of a disk, as "/sbin/sfdisk" lists it.

#include <cstdint>

// Size in sectors, or UINT64_MAX (-1) on failure; start and type are written
// only on success.
uint64_t PartitionInfoGet(int number, const char *disk, uint64_t *start, uint32_t *type);
