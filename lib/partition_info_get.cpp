#include "lib/vlibc_disk.h"

uint64_t PartitionInfoGet(int, const char *, uint64_t *, uint32_t *) { return UINT64_MAX; }
