#pragma once

// Workers behind the checks. The public routines are bound to the device's
// fixed places (the running root, "/tmpRoot", "/proc/mounts", "/sbin/sfdisk",
// "/dev/md0", the message file and the update log); the workers take them
// from an environment record so that tests can point them elsewhere.

#include "checks/capacity.h"
#include "checks/version.h"

#include <cstddef>
#include <cstdint>

// Where the user-level reports of the rules go.
struct UPDT_CHECK_REPORT {
    const char *szMessageFile; // receives "extramsg"
    void (*pfnUpdateLog)(const char *text); // the accepted-upgrade line
};

struct UPDT_CHECK_ENV {
    const char *szUpdateDir; // holds the package's VERSION; null: the current directory
    const char *szSysRoot; // the running system
    const char *szDiskRoot; // where the disk's system is mounted
    const char *szPythonDir; // the volume check runs only when it exists
    const char *szMountTable;
    const char *szSfdisk;
    const char *szDisk; // disk holding the system partition
    const char *szRaidDevice; // system partition of RAID models
    UPDT_CHECK_REPORT report;
    int (*pfnSupportRaid)();
    int (*pfnSupportUbifsVolume)();
    int (*pfnDiskSysDevicePathGet)(char *buffer, size_t size);
    int (*pfnMountRootPartition)(const char *device);
    int (*pfnUmount)(const char *directory);
    uint64_t (*pfnFsAvailSize)(const char *path);
};

// The device's own places and services.
const UPDT_CHECK_ENV *UPDTCheckDeviceEnv();

int UPDTCheckVersionTo(const UPDT_SYS_VERSION *sys, const UPDT_PATCH_VERSION *patch, int networkInstall,
                       int allowSameBuild, int *error, const UPDT_CHECK_REPORT *report);
int CheckPackageSizeIn(const UPDT_CHECK_ENV *env, int networkInstall, UPDT_PATCH_VERSION *patch);
int UPDTCheckSysPartitionSizeIn(const UPDT_CHECK_ENV *env, int64_t neededKB);
int UPDTIsSysPartitionResizableIn(const UPDT_CHECK_ENV *env, uint64_t sectors);

// The four version texts shared by both records, in their reading order,
// each in the buffer the format allows.
struct UPDT_VERSION_TEXTS {
    char szMajor[5];
    char szMinor[5];
    char szBuildPhase[17];
    char szBuildNumber[9];
};

// 1 when key was found and its value fits the buffer.
bool UPDTReadVersionKey(const char *path, const char *key, char *buffer, int32_t size);
// Reads majorversion, minorversion, buildphase and buildnumber in that order:
// -1 when all were read, else the index (0..3) of the first that was not.
int UPDTReadVersionTexts(const char *path, UPDT_VERSION_TEXTS *texts);

// Decimal prefix conversion of a version field (leading digits, 0 without
// any), clamped to the field's width instead of wrapping.
int32_t UPDTVersionNumber(const char *text);
int64_t UPDTVersionSize(const char *text);
// major * 100 + minor % 100
int32_t UPDTCompositeVersion(int32_t major, int32_t minor);
