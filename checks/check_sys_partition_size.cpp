#include "checks/capacity.h"
#include "checks/checks_internal.h"
#include "lib/disk_internal.h"
#include "lib/raii.h"
#include "lib/vlog.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

namespace {

// What the system partition must hold beyond the unpacked root archive.
constexpr int64_t kMarginKB = 10240;
// Size assumed for a system partition that will be grown.
constexpr uint32_t kGrownSizeKB = 361431;

// Sizes are kept to 32 bits; a larger one saturates instead of wrapping into
// a small number.
uint32_t Kept32(uint64_t kb) { return kb > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kb); }

} // namespace

int UPDTCheckSysPartitionSizeIn(const UPDT_CHECK_ENV *env, int64_t neededKB)
{
    if (env->pfnSupportUbifsVolume())
        return 1;

    uint32_t availableKB = 0;
    if (env->pfnSupportRaid()) {
        vumo::UniqueFd fd(open(env->szRaidDevice, O_RDONLY | O_CLOEXEC));
        if (!fd) {
            VLOG_ERR("Failed to open [%s]", env->szRaidDevice);
            return 0;
        }
        uint64_t bytes = 0;
        if (ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
            VLOG_ERR("Failed to ioctl get size [BLKGETSIZE64]");
            return 0;
        }
        availableKB = Kept32(bytes >> 10);
    } else {
        uint64_t start = 0;
        uint32_t type = 0;
        const uint64_t sectors = PartitionInfoGetWith(env->szSfdisk, 1, env->szDisk, &start, &type);
        if (static_cast<int64_t>(sectors) < 0) {
            VLOG_ERR("RCPartitionConfigs(%s1) failed", env->szDisk);
            return 0;
        }
        availableKB = UPDTIsSysPartitionResizableIn(env, sectors) ? kGrownSizeKB : Kept32(sectors >> 1);
    }

    // Saturating, so that an enormous size in the package cannot wrap around.
    const int64_t requiredKB = neededKB > INT64_MAX - kMarginKB ? INT64_MAX : neededKB + kMarginKB;
    if (requiredKB <= static_cast<int64_t>(availableKB))
        return 1;
    VLOG_ERR("System Partition is not sufficient. (%lu < %lld)", static_cast<unsigned long>(availableKB),
             static_cast<long long>(requiredKB));
    return 0;
}

int UPDTCheckSysPartitionSize(int64_t neededKB) { return UPDTCheckSysPartitionSizeIn(UPDTCheckDeviceEnv(), neededKB); }
