/*
 * Runs the pre-flight check of an update. CheckPackageSizeIn clears the patch record, asks once
 * whether the device uses UBIFS volumes and hands over to Analyze, which returns the status of the
 * first failing rule. Analyze reads the package's VERSION, checks system partition room, then
 * versions and model against the running system. For a network install it also checks volume room
 * and the disk's own system. Afterwards CheckPackageSizeIn unmounts the disk root for any
 * non-UBIFS network install, however Analyze returned.
 */
#include "checks/capacity.h"
#include "checks/checks_internal.h"
#include "core/exit_status.h"
#include "core/progress.h"
#include "core/scratch_file.h"
#include "lib/fs_internal.h"
#include "lib/vlibc_conf.h"
#include "lib/vlibc_err.h"
#include "lib/vlibc_fs.h"
#include "lib/vlibc_list.h"
#include "lib/vlog.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {


constexpr const char *kSysVolumeTooSmall = "System volume is insufficient to extract upgrade patch, please backup all "
                                           "files and restore to factory default.";

void SetExtraMessage(const UPDT_CHECK_REPORT &report, const char *text)
{
    // Without a message file the text is dropped.
    if (report.szMessageFile != nullptr)
        UPDTSetMessageKeyAt(report.szMessageFile, text);
}

// A network install needs room on some internal volume for its packages:
// 0 when one has more than twice their size free (or there is no internal
// volume at all), else 16.
int CheckVolumes(const UPDT_CHECK_ENV *env, const UPDT_PATCH_VERSION *patch)
{
    // Twice the package size, saturated so the doubling cannot overflow; a package of 300000 KB
    // needs a volume with more than 600000 KB free.
    const int64_t neededKB =
        patch->packageExtractSize > INT64_MAX / 2 ? INT64_MAX : 2 * patch->packageExtractSize;

    VLIBC_LIST *list = VLIBCListAlloc(1024);
    const FS_PATH_ENUM_FILTER filter = {"/volume", FS_PATH_ENUM_RW};
    bool listed = list != nullptr;
    // A failed allocation or enumeration skips the scan and returns the no-space status without
    // any message.
    if (listed && FSPathEnumFrom(env->szMountTable, &filter, &list) != 0) {
        VLOG_ERR("Failed to enumerate file system path, errno=%d \n", static_cast<int>(VLIBCErrGet()));
        listed = false;
    }

    if (listed) {
        const int count = static_cast<int>(list->nCount);
        int external = 0;
        for (int i = 0; i < count; ++i) {
            const char *path = VLIBCListGet(list, i);
            VOLUME_PATH_INFO volume = {};
            // Paths that do not parse as a volume are counted with the external ones.
            if (VolumePathParse(path, &volume) != 1 || volume.type != VOLUME_TYPE_INTERNAL) {
                ++external;
                continue;
            }
            // Free space comes in bytes; the shift gives KB, rounded down.
            const uint64_t freeKB = env->pfnFsAvailSize(path) >> 10;
            if (freeKB > static_cast<uint64_t>(neededKB)) {
                VLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", "CheckPackageSize", count,
                         external);
                VLIBCListFree(list);
                VLOG_ERR("%s, err=%d", "CheckPackageSize", 0);
                return 0;
            }
        }
        // Also true for an empty list, where both counts are 0.
        if (external == count) {
            // Nothing but external volumes: the packages cannot go anywhere else.
            VLIBCListFree(list);
            VLOG_ERR("%s, err=%d", "CheckPackageSize", 0);
            return 0;
        }
        VLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", "CheckPackageSize", count,
                 external);
        // Shown rounded up by one MB: 600000 KB >> 10 = 585, reported as 586.00 MB.
        const double megabytes = static_cast<double>((neededKB >> 10) + 1);
        char text[256];
        std::snprintf(text, sizeof(text),
                      "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.",
                      megabytes);
        SetExtraMessage(env->report, text);
    }
    VLIBCListFree(list);
    VLOG_ERR("%s, err=%d", "CheckPackageSize", -1);
    return kStatusNoSpace;
}

int Analyze(const UPDT_CHECK_ENV *env, int networkInstall, bool ubifs, UPDT_PATCH_VERSION *patch)
{
    int error = 0;
    // Null: the working directory, read as such, not by a name of it.
    const char *updateDir = env->szUpdateDir != nullptr ? env->szUpdateDir : ".";
    if (UPDTGetPatchVersion(updateDir, patch, &error) != 0)
        return error;

    // Room is checked before any version rule, so an oversized package gets the no-space status
    // even when its versions would also be refused.
    if (!UPDTCheckSysPartitionSizeIn(env, patch->extractSize)) {
        SetExtraMessage(env->report, kSysVolumeTooSmall);
        return kStatusNoSpace;
    }

    UPDT_SYS_VERSION running = {};
    if (UPDTGetSysVersion(env->szSysRoot, &running, &error) != 0)
        return error;
    // allowSameBuild 0 here, so the install kind alone decides whether an equal build number
    // passes.
    if (UPDTCheckVersionTo(&running, patch, networkInstall, 0, &error, &env->report) != 0)
        return error;

    if (std::strncmp(running.szModel, patch->szModel, 128) != 0) {
        VLOG_ERR("Org Unique = [%s], New Unique=[%s]", running.szModel, patch->szModel);
        return kStatusOtherModel;
    }

    // A local install ends here; volume room and the disk's system only matter for network
    // installs.
    if (!networkInstall)
        return 0;

    if (VLIBCFileCheckDir(env->szPythonDir) == 1) {
        const int volumes = CheckVolumes(env, patch);
        if (volumes != 0)
            return volumes;
    }

    // UBIFS devices have no root partition to mount, so the disk check is skipped.
    if (ubifs)
        return 0;

    // The system already on the disk must not forbid the update either.
    char device[32] = {};
    // Either failure gives the mount status; the caller still unmounts the disk root afterwards.
    if (env->pfnDiskSysDevicePathGet(device, sizeof(device)) != 0 || env->pfnMountRootPartition(device) != 0) {
        VLOG_ERR("fail to mount root partition at %s", env->szDiskRoot);
        return kStatusMountRoot;
    }
    // Passing 1 lets the package equal the disk system's build, while an older build is still
    // refused; if the disk's version cannot be read, 0 is returned.
    UPDT_SYS_VERSION onDisk = {};
    // A disk without a system has nothing to compare against.
    if (UPDTGetSysVersion(env->szDiskRoot, &onDisk, &error) == 0 &&
        UPDTCheckVersionTo(&onDisk, patch, networkInstall, 1, &error, &env->report) != 0)
        return error;
    return 0;
}

} // namespace

int CheckPackageSizeIn(const UPDT_CHECK_ENV *env, int networkInstall, UPDT_PATCH_VERSION *patch)
{
    if (patch == nullptr)
        return -1;
    // Cleared first, so fields Analyze never reached read as zero after an early stop.
    std::memset(patch, 0, sizeof(*patch));
    const bool ubifs = env->pfnSupportUbifsVolume() != 0;
    const int status = Analyze(env, networkInstall, ubifs, patch);
    // Whatever happened, a network install leaves "/tmpRoot" unmounted.
    if (networkInstall && !ubifs)
        env->pfnUmount(env->szDiskRoot);
    return status;
}

int CheckPackageSize(int networkInstall, UPDT_PATCH_VERSION *patch)
{
    return CheckPackageSizeIn(UPDTCheckDeviceEnv(), networkInstall, patch);
}
