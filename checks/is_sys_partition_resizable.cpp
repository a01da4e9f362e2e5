#include "checks/capacity.h"

int UPDTIsSysPartitionResizable(uint64_t) { return 0; }
