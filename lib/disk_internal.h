#pragma once

// Worker behind PartitionInfoGet, running any program that lists a partition
// the way "/sbin/sfdisk -l -uS -N<n> <device>" does.

#include <cstdint>

inline constexpr const char *kSfdisk = "/sbin/sfdisk";

uint64_t PartitionInfoGetWith(const char *program, int number, const char *disk, uint64_t *start, uint32_t *type);
