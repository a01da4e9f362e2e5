/*
 * Binds the checks to the device's own paths and services: UPDTCheckDeviceEnv hands out one
 * constant record, and each public check routine passes it to its ...In worker.
 */
#include "checks/checks_internal.h"
#include "core/execute.h"
#include "core/progress.h"
#include "lib/disk_internal.h"
#include "lib/fs_internal.h"
#include "lib/vlibc_cap.h"
#include "lib/vlibc_fs.h"

namespace {

// Designated initializers must follow the member order of UPDT_CHECK_ENV; a member left out would
// be zero-initialized, that is null.
const UPDT_CHECK_ENV kDeviceEnv = {
    .szUpdateDir = nullptr, // the current directory: the driver runs from the update directory
    .szSysRoot = "/",
    .szDiskRoot = kRootMount,
    .szPythonDir = "/var/packages/Python",
    .szMountTable = kProcMounts,
    .szSfdisk = kSfdisk,
    .szDisk = "/dev/sda",
    .szRaidDevice = "/dev/md0",
    .report = {.szMessageFile = kMessageFile, .pfnUpdateLog = UPDTWriteUpdateLog},
    .pfnSupportRaid = VLIBCSupportRaid,
    .pfnSupportUbifsVolume = VLIBCSupportUbifsVolume,
    .pfnDiskSysDevicePathGet = DiskSysDevicePathGet,
    .pfnMountRootPartition = UPDTMountRootPartition,
    .pfnUmount = UPDTUmount,
    .pfnFsAvailSize = FSGetFsAvailSize,
};

} // namespace

const UPDT_CHECK_ENV *UPDTCheckDeviceEnv() { return &kDeviceEnv; }
