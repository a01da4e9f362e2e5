#include "core/execute.h"
#include "core/mount_internal.h"
#include "core/scratch_file.h"
#include "lib/fs_internal.h"
#include "lib/vlibc_fs.h"
#include "lib/vlog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The mount point is created on demand; an existing one is no failure.
// Returns 0 or the exit code of the failing mkdir. mounted: a file system
// is mounted there already, whose top may have any owner and mode.
int MakeMountPoint(const char *directory, bool mounted)
{
    // mount and the copies into the mount point follow links: a mount point
    // in the shared /tmp must be a directory of ours.
    if (!mounted && std::strncmp(directory, "/tmp/", 5) == 0 && UPDTScratchDirMake(directory) != 0)
        return 1;
    char command[1024];
    std::snprintf(command, sizeof(command), "/bin/mkdir -p %s > /dev/null 2>&1", directory);
    errno = 0;
    int code = UPDTRunShell(command, UPDTStatusRead::kExitCode);
    if (code != 0 && errno != EEXIST)
        return code;
    return 0;
}

// True when the mount table shows exactly device mounted on directory.
bool AlreadyMounted(const char *mountTable, const char *device, const char *directory)
{
    FS_INFO *info = nullptr;
    FSInfoGetFrom(mountTable, directory, &info);
    bool mounted = info != nullptr && std::strcmp(info->szDevice, device) == 0;
    FSInfoFree(info);
    return mounted;
}

} // namespace

int UPDTMountVolumeWith(const char *mountTable, const char *device, const char *directory, int ubifs)
{
    const bool mounted = AlreadyMounted(mountTable, device, directory);
    int code = MakeMountPoint(directory, mounted);
    if (code != 0) {
        VLOG_ERR("Fail to make directory [%s]", directory);
        return code;
    }
    if (mounted) {
        VLOG_ERR("root [%s] is already mounted on [%s]", device, directory);
        return 0;
    }
    // Without a type the format leaves two blanks after "mount".
    char command[1024];
    std::snprintf(command, sizeof(command), "/bin/mount %s %s %s", ubifs ? "-t ubifs" : "", device, directory);
    code = UPDTRunShell(command, UPDTStatusRead::kExitCode);
    if (code != 0)
        VLOG_ERR("Fail to mount volume [%s] on [%s]", device, directory);
    return code;
}

int UPDTMountRootPartitionWith(const char *mountTable, const char *device, const char *directory)
{
    const bool mounted = AlreadyMounted(mountTable, device, directory);
    int code = MakeMountPoint(directory, mounted);
    if (code != 0) {
        VLOG_ERR("fail to make directory :%s", directory);
        return code;
    }
    if (mounted) {
        VLOG_ERR("already mounted. dev=%s, path=%s", device, directory);
        return 0;
    }
    char command[1024];
    std::snprintf(command, sizeof(command), "/bin/mount %s %s", device, directory);
    code = UPDTRunShell(command, UPDTStatusRead::kExitCode);
    if (code != 0)
        VLOG_ERR("mount root partition failed. devPath=%s, path=%s", device, directory);
    return code;
}

int UPDTMountVolume(const char *device, const char *directory, int ubifs)
{
    return UPDTMountVolumeWith(kProcMounts, device, directory, ubifs);
}

int UPDTMountRootPartition(const char *device)
{
    return UPDTMountRootPartitionWith(kProcMounts, device, kRootMount);
}
