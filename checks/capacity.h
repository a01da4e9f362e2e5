#pragma once

// The pre-flight check of a normal run: versions, model and room.

#include "checks/version.h"

#include <cstdint>

// Status code, 0 when the update may go on. Fills *patch from the VERSION
// file of the current (update) directory.
int CheckPackageSize(int networkInstall, UPDT_PATCH_VERSION *patch);
// 1 when the system partition holds neededKB plus the margin.
int UPDTCheckSysPartitionSize(int64_t neededKB);
// 1 when a system partition of this many sectors may be grown.
int UPDTIsSysPartitionResizable(uint64_t sectors);
