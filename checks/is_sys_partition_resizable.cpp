#include "checks/capacity.h"
#include "checks/checks_internal.h"
#include "lib/disk_internal.h"
#include "lib/vlog.h"

namespace {

// A data partition starting this early leaves no room to grow the system one.
constexpr uint64_t kLastFixedDataStart = 1333331;
// The two system partition sizes (sectors) that can be grown.
constexpr uint64_t kGrowableSizes[] = {530082, 273042};

} // namespace

int UPDTIsSysPartitionResizableIn(const UPDT_CHECK_ENV *env, uint64_t sectors)
{
    uint64_t start = 0;
    uint32_t type = 0;
    const uint64_t size = PartitionInfoGetWith(env->szSfdisk, 3, env->szDisk, &start, &type);
    if (static_cast<int64_t>(size) < 0) {
        VLOG_ERR("RCPartitionConfigs(%s3) failed", env->szDisk);
        return 0;
    }
    if (start <= kLastFixedDataStart) {
        VLOG_ERR("System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
        return 0;
    }
    for (uint64_t growable : kGrowableSizes)
        if (sectors == growable)
            return 1;
    return 0;
}

int UPDTIsSysPartitionResizable(uint64_t sectors)
{
    return UPDTIsSysPartitionResizableIn(UPDTCheckDeviceEnv(), sectors);
}
