// The raw NAND copies of the boot images on UBIFS devices, written and
// restored with the device's MTD tools.
#include "flash/nand.h"
#include "bootvol/checksum_list.h"
#include "flash/patch_info.h"
#include "lib/vlog.h"
#include "updater/execute.h"
#include "updater/run_state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr const char *kFlashEraseTool = "/usr/vumo/bin/flash_erase";
constexpr const char *kNandWriteTool = "/usr/vumo/bin/nandwrite";
constexpr const char *kBootImageBackupDir = "vumob@ckup";
constexpr const char *kBootMountDir = "/tmp/bootmnt";

struct NandImageDevice {
    const char *name;
    const char *device;
};
constexpr NandImageDevice kNandImageDevices[] = {
    {"zImage", "/dev/mtd3"},
    {"rd.gz", "/dev/mtd4"},
    {"vendor", "/dev/mtd5"},
};

} // namespace

int UPDTGetMtdDevPath(const char *name, const char **pDev)
{
    if (name == nullptr || pDev == nullptr) {
        VLOG_ERR("Bad parameters");
        return -1;
    }
    *pDev = nullptr;
    for (const NandImageDevice &entry : kNandImageDevices) {
        if (std::strcmp(entry.name, name) == 0) {
            *pDev = entry.device;
            break;
        }
    }
    return 0;
}

int UPDTFlashErase(const char *dev)
{
    if (dev == nullptr) {
        VLOG_ERR("Bad parameter");
        return -1;
    }
    char command[256];
    std::snprintf(command, sizeof(command), "%s %s 0 0", kFlashEraseTool, dev);
    if (UPDTShellExitCode(std::system(command)) != 0) {
        syslog(LOG_ERR, "Fail to do command [%s]", command);
        return -1;
    }
    return 0;
}

int UPDTNandWrite(const char *dev, const char *image)
{
    if (dev == nullptr || image == nullptr) {
        VLOG_ERR("Bad parameters");
        return -1;
    }
    char command[1024];
    std::snprintf(command, sizeof(command), "%s -p %s %s", kNandWriteTool, dev, image);
    if (UPDTShellExitCode(std::system(command)) != 0) {
        VLOG_ERR("Failed do command [%s]", command);
        return -1;
    }
    return 0;
}

int UPDTIsNandImage(const char *part)
{
    if (part == nullptr)
        return 0;
    for (const NandImageDevice &entry : kNandImageDevices) {
        if (std::strcmp(entry.name, part) == 0)
            return 1;
    }
    return 0;
}

int UPDTProgramNandImage(const char *part, const char *image)
{
    const char *device = nullptr;
    if (UPDTGetMtdDevPath(part, &device) != 0 || device == nullptr) {
        VLOG_ERR("Fail to get MTD device path of partition [%s]", part);
        return -1;
    }
    if (UPDTFlashErase(device) != 0) {
        VLOG_ERR("Fail to erase MTD [%s]", device);
        return -1;
    }
    if (UPDTNandWrite(device, image) != 0) {
        VLOG_ERR("Fail to write [%s] to MTD [%s]", image, device);
        return -1;
    }
    return 0;
}

namespace {

// Puts mount/name back from its backup, or removes it when there is none
// (the volume did not have it); a target that is not there either is fine
// unless missingIsFine is false. The raw shell result of the copy counts.
int RestoreVolumeFile(const char *backup, const char *target, bool haveBackup, bool missingIsFine)
{
    if (haveBackup) {
        char command[1024];
        std::snprintf(command, sizeof(command), "/bin/cp -f \"%s\" \"%s\"", backup, target);
        return std::system(command);
    }
    if (std::remove(target) == 0 || (missingIsFine && errno == ENOENT))
        return 0;
    return -1;
}

} // namespace

int UPDTRestoreBootImages()
{
    bool installed = false;
    for (int i = 0; i < gPatchInfoCount; ++i) {
        const PATCHINFO &record = gPatchInfo[i];
        if (record.fneedupdate != 1)
            continue;
        installed = true;
        char backup[256];
        char target[256];
        std::snprintf(backup, sizeof(backup), "%s/%s/%s", gszTargetVolume, kBootImageBackupDir, record.file);
        std::snprintf(target, sizeof(target), "%s/%s", kBootMountDir, record.file);
        bool haveBackup = access(backup, F_OK) == 0;
        if (UPDTIsNandImage(record.part)) {
            // The raw partition holds what the device boots: the package's
            // image of the last update ("rd.bin", kept when the volume has
            // it) or else the image under its partition name ("rd.gz").
            // Maybe half written, it must get the old image back all the same.
            char partBackup[256];
            std::snprintf(partBackup, sizeof(partBackup), "%s/%s/%s", gszTargetVolume, kBootImageBackupDir,
                          record.part);
            const char *raw = haveBackup ? backup : (access(partBackup, F_OK) == 0 ? partBackup : nullptr);
            if (raw != nullptr && UPDTProgramNandImage(record.part, raw) != 0)
                return -1;
        }
        // An image under the package's own name ("rd.bin") that the volume
        // did not have may not have been copied yet when the install failed.
        bool renamed = std::strcmp(record.file, record.part) != 0;
        if (RestoreVolumeFile(backup, target, haveBackup, renamed) != 0) {
            VLOG_ERR("Fail to restore [%s]", record.file);
            return -1;
        }
    }
    // The install replaced the volume's list too: a list of the new images
    // would not match the old ones. Without an install there is nothing to
    // undo (and the backup directory may hold an older run's list).
    if (!installed)
        return 0;
    char backup[256];
    char target[256];
    std::snprintf(backup, sizeof(backup), "%s/%s/%s", gszTargetVolume, kBootImageBackupDir, kChecksumListName);
    std::snprintf(target, sizeof(target), "%s/%s", kBootMountDir, kChecksumListName);
    if (RestoreVolumeFile(backup, target, access(backup, F_OK) == 0, true) != 0) {
        VLOG_ERR("Fail to restore [%s]", kChecksumListName);
        return -1;
    }
    return 0;
}
