#include "checks/capacity.h"

int UPDTCheckSysPartitionSize(int64_t) { return 1; }
