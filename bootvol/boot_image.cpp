#include "bootvol/boot_image.h"

#include "bootvol/boot_image_internal.h"
#include "bootvol/checksum_list.h"
#include "bootvol/ubifs_volume.h"
#include "bootvol/ubifs_volume_internal.h"
#include "checks/version.h"
#include "core/backup_dir.h"
#include "core/execute.h"
#include "core/replace_file.h"
#include "core/run_paths.h"
#include "flash/nand.h"
#include "lib/raii.h"
#include "lib/vlog.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Exit code of a shell command; a shell that did not start or a command
// killed by a signal is never 0.
int Shell(const char *command) { return UPDTRunShell(command, UPDTStatusRead::kExitCode); }

uint32_t Blocks(const struct stat &st) { return static_cast<uint32_t>(static_cast<uint64_t>(st.st_blocks) * 512u); }

} // namespace

int BootInitPatchIn(PATCHINFO *table, int count, const char *mount)
{
    for (int i = 0; i < count; ++i) {
        PATCHINFO &record = table[i];
        struct stat st {};
        if (access(record.file, F_OK) != 0) {
            record.fneedupdate = 0;
            if (record.frequired == 1) {
                VLOG_ERR("Lake of %s for upgrade", record.file);
                return -1;
            }
            // The image stays as it is: note the room it takes on the volume.
            char path[4096];
            std::snprintf(path, sizeof(path), "%s/%s", mount, record.file);
            if (stat(path, &st) == 0) {
                record.datalen = Blocks(st);
            } else if (errno == ENOENT) {
                record.datalen = 0;
            } else {
                VLOG_ERR("Failed to stat file %s", path);
                return -1;
            }
            continue;
        }
        if (stat(record.file, &st) != 0) {
            syslog(LOG_ERR, "%s(%d): failed to stat file %s", "VUMOBootInitPatch", __LINE__, record.file);
            return -1;
        }
        record.fneedupdate = 1;
        record.datalen = Blocks(st);
    }
    return 0;
}

int VUMOBootInitPatch(PATCHINFO *table, int count) { return BootInitPatchIn(table, count, kBootMount); }

namespace {

// Saves mount/name into the backup directory (dirFd, made fresh by this
// run). A missing name is fine unless required: without a copy of the
// kernel or ramdisk a later restore could only delete the image and leave
// the device without it. A name that is there but cannot be saved fails the
// backup: the restore would otherwise leave a new ramdisk or list next to
// the old images.
int SaveBootFile(const char *name, const char *volume, const char *mount, int dirFd, bool required)
{
    char source[4096];
    std::snprintf(source, sizeof(source), "%s/%s", mount, name);
    const bool present = access(source, F_OK) == 0;
    if (!present && errno != ENOENT) {
        VLOG_ERR("Failed to stat file %s", source);
        return -1;
    }
    if (present ? UPDTReplaceFile(source, dirFd, name, 0600) == 0 : !required)
        return 0;
    VLOG_ERR("fail to backup images. /bin/cp -f %s/%s %s/%s", mount, name, volume, kBootBackupDir);
    return -1;
}

} // namespace

int BootBackupTo(PATCHINFO *table, int count, const char *volume, const char *mount)
{
    char dir[4096];
    std::snprintf(dir, sizeof(dir), "%s/%s", volume, kBootBackupDir);
    // A backup an earlier run kept for an unfinished update is the last copy
    // of the images that booted: the current ones may be broken.
    const int prepared = UPDTBackupDirPrepare(dir);
    if (prepared == 1)
        return 0;
    vumo::UniqueFd dirFd(prepared == 0 ? open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
    if (!dirFd) {
        VLOG_ERR("fail to create %s.", kBootBackupDir);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const PATCHINFO &record = table[i];
        if (record.fneedupdate != 1)
            continue;
        // An optional image that cannot be copied is no reason to stop.
        if (SaveBootFile(record.part, volume, mount, dirFd.get(), record.frequired == 1) != 0 &&
            record.frequired == 1)
            return -1;
        // The install copies the package's file name ("rd.bin" for "rd.gz").
        if (std::strcmp(record.file, record.part) != 0 &&
            SaveBootFile(record.file, volume, mount, dirFd.get(), false) != 0)
            return -1;
    }
    // The install replaces the volume's list as well.
    if (SaveBootFile(kChecksumListName, volume, mount, dirFd.get(), false) != 0)
        return -1;
    return UPDTBackupDirMark(dir);
}

int VUMOBootBackup(PATCHINFO *table, int count) { return BootBackupTo(table, count, gszTargetVolume, kBootMount); }

int VUMOBootDoPatch(PATCHINFO *table, int count, int keepList)
{
    // Neither record is used; reading them makes sure that the package and
    // the running system are what the run started with.
    UPDT_SYS_VERSION sys{};
    UPDT_PATCH_VERSION patch{};
    int error = -1;
    if (UPDTGetSysVersion("/", &sys, &error) != 0) {
        VLOG_ERR("Failed to get sys (/) info");
        return error;
    }
    error = -1;
    if (UPDTGetPatchVersion(gszUpdateDir, &patch, &error) != 0) {
        VLOG_ERR("Failed to get patch (%s) info", gszUpdateDir);
        return error;
    }

    return BootInstallImages(table, count, BootVolumeKind::kEmmc, keepList);
}

int BootInstallImages(const PATCHINFO *table, int count, BootVolumeKind kind, int keepList)
{
    const bool ubifs = kind == BootVolumeKind::kUbifs;
    char command[4096];
    // Every image is replaced whole: a cut leaves the old file or the new.
    vumo::UniqueFd boot(open(kBootMount, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!boot) {
        VLOG_ERR("fail to install patch.");
        return -1;
    }
    if (ChecksumListAssemblyStart() != 0 && !keepList) {
        VLOG_ERR("Fail to get checksum. [%s]", kChecksumAssemblyFile);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const PATCHINFO &record = table[i];
        if (record.fneedupdate != 1)
            continue;
        if (!keepList) {
            // By the package's file name: the list describes the files that
            // are copied, and "rd.gz" is not found in a list of "rd.bin".
            if (ChecksumListAssemblyAppend(record.file, command, sizeof(command)) != 0) {
                VLOG_ERR("Fail to get checksum. [%s]", command);
                return -1;
            }
            if (!ubifs)
                VLOG_ERR("checksum generated by [%s]", command);
        }
        if (ubifs && UPDTIsNandImage(record.part) && UPDTProgramNandImage(record.part, record.file) != 0)
            return -1;
        if (!ubifs)
            VLOG_ERR("file [%s] is being copied to [%s]", record.file, kBootMount);
        if (UPDTReplaceFile(record.file, boot.get(), record.file, 0644) != 0) {
            VLOG_ERR("fail to install patch.");
            return -1;
        }
        if (!ubifs)
            VLOG_ERR("file [%s/%s] process done.", kBootMount, record.file);
    }
    if (!keepList) {
        std::snprintf(command, sizeof(command), "/bin/cp -f %s %s/%s", kChecksumAssemblyFile, kBootMount,
                      kChecksumListName);
        int ret = UPDTReplaceFile(kChecksumAssemblyFile, boot.get(), kChecksumListName, 0644);
        if (ret != 0) {
            if (ubifs)
                VLOG_ERR("Fail to do command [%s], ret = %d [%m]", command, ret);
            else
                VLOG_ERR("Cmd [%s] fail, ret = %d [%m]", command, ret);
            return -1;
        }
        if (!ubifs)
            VLOG_ERR("checksum file updated by [%s]", command);
    }
    // The UBIFS volume is unmounted right after its verification.
    if (ubifs)
        return 0;
    std::snprintf(command, sizeof(command), "/bin/sync");
    int ret = Shell(command);
    if (ret != 0) {
        VLOG_ERR("Cmd [%s] fail, ret = %d", command, ret);
        return -1;
    }
    return 0;
}

int VUMOBootVerifyPatch()
{
    if (VLIBCChecksumListVerify(kBootMount) != 0) {
        VLOG_FN(LOG_ERR, "fail to copy checksum file.");
        return -1;
    }
    return 0;
}

int VUMORedBootVerifyImages(const PATCHINFO *table, int count)
{
    const char *names[kPatchInfoCapacity];
    int n = 0;
    for (int i = 0; i < count && n < kPatchInfoCapacity; ++i) {
        if (table[i].fneedupdate == 1 && table[i].file != nullptr)
            names[n++] = table[i].file;
    }
    if (VLIBCChecksumListCheckNames(gszUpdateDir, names, n) != 0) {
        VLOG_FN(LOG_ERR, "fail to copy checksum file.");
        return -1;
    }
    return 0;
}

namespace {

constexpr int kRestoreAttempts = 3;

// Copies backup over target as the install does, reading it back each time:
// up to three attempts. 0 or -1.
int CopyBack(const char *backup, const char *mount, const char *name, const char *target)
{
    for (int attempt = 1; attempt <= kRestoreAttempts; ++attempt) {
        if (UPDTReplaceFileIn(backup, mount, name, 0644) == 0 && UPDTSameContents(backup, target) == 1)
            return 0;
        VLOG_ERR("Restore of [%s] failed or read back wrong [%d/%d]", target, attempt, kRestoreAttempts);
    }
    return -1;
}

// Copies the backup of mount/name back, or removes mount/name when there is
// no backup: 0 or -1. missingIsFine accepts a target that is not there
// either. quiet leaves the logging to the caller (the UBIFS roll-back logs
// failures only).
int RestoreNamed(const char *name, const char *volume, const char *mount, bool missingIsFine, bool quiet)
{
    char backup[4096];
    char target[4096];
    std::snprintf(backup, sizeof(backup), "%s/%s/%s", volume, kBootBackupDir, name);
    std::snprintf(target, sizeof(target), "%s/%s", mount, name);
    int ret = 0;
    if (access(backup, F_OK) == 0) {
        ret = CopyBack(backup, mount, name, target);
        if (!quiet)
            VLOG_ERR("Copying file [%s] as [%s], result[%d]", backup, target, ret);
    } else {
        ret = unlink(target) == 0 || (missingIsFine && errno == ENOENT) ? 0 : -1;
        if (!quiet)
            VLOG_ERR("Removing file [%s], result[%d]", target, ret);
    }
    return ret;
}

// Restores mount/name; a name the volume did not have is removed again.
int RestoreNewBootFile(const char *name, const char *volume, const char *mount, bool quiet)
{
    if (RestoreNamed(name, volume, mount, true, quiet) == 0)
        return 0;
    if (quiet)
        VLOG_ERR("Fail to restore [%s]", name);
    else
        VLOG_ERR("Restore [%s] fail, remove it from vumoboot", name);
    return -1;
}

// The raw NAND partition of a UBIFS record holds what the device boots: the
// package's image of the last update ("rd.bin", kept when the volume has
// it) or else the image under its partition name ("rd.gz"). Maybe half
// written, it must get the old image back all the same, read back like the
// install's: up to three attempts.
int RestoreRawCopy(const PATCHINFO &record, const char *volume, const char *dumpDir)
{
    char backup[4096];
    std::snprintf(backup, sizeof(backup), "%s/%s/%s", volume, kBootBackupDir, record.file);
    char partBackup[4096];
    std::snprintf(partBackup, sizeof(partBackup), "%s/%s/%s", volume, kBootBackupDir, record.part);
    const char *raw = access(backup, F_OK) == 0 ? backup : (access(partBackup, F_OK) == 0 ? partBackup : nullptr);
    if (raw == nullptr)
        return 0;
    // Erased again for nothing, a partition the install never reached (or
    // refused) could only lose blocks.
    if (UbifsRawImageHeld(record.part, raw, dumpDir))
        return 0;
    for (int attempt = 1; attempt <= kRestoreAttempts; ++attempt) {
        if (UPDTProgramNandImage(record.part, raw) == 0 && UbifsRawImageMatches(record.part, raw, dumpDir) == 0)
            return 0;
        VLOG_ERR("Restore of MTD [%s] failed or read back wrong [%d/%d]", record.part, attempt, kRestoreAttempts);
    }
    return -1;
}

// Every file is tried, also after a failure: each one put back is one less
// that differs from the images that booted. The eMMC install replaced the
// partition names too; the UBIFS install copied the package's file names
// and its raw copies.
int RestoreInstalled(const PATCHINFO *table, int count, const char *volume, const char *mount, BootVolumeKind kind,
                     const char *dumpDir)
{
    const bool ubifs = kind == BootVolumeKind::kUbifs;
    bool installed = false;
    for (int i = 0; i < count; ++i)
        installed = installed || table[i].fneedupdate == 1;
    char dir[4096];
    std::snprintf(dir, sizeof(dir), "%s/%s", volume, kBootBackupDir);
    // Only a backup this program made may be written to the boot storage;
    // without one nothing is deleted either.
    if (installed && !UPDTBackupDirTrusted(dir)) {
        VLOG_ERR("%s is not a backup of this program: nothing restored", dir);
        return -1;
    }
    int result = 0;
    for (int i = 0; i < count; ++i) {
        const PATCHINFO &record = table[i];
        if (record.fneedupdate != 1) {
            if (!ubifs)
                VLOG_ERR("Skip restoring [%s]", record.part);
            continue;
        }
        // The install copied the package's file name as well ("rd.bin"):
        // left behind, it would be booted instead of the restored "rd.gz".
        bool renamed = std::strcmp(record.file, record.part) != 0;
        if (ubifs) {
            if (UPDTIsNandImage(record.part) && RestoreRawCopy(record, volume, dumpDir) != 0) {
                VLOG_ERR("Fail to restore MTD [%s]", record.part);
                result = -1;
            }
            // An image under the package's own name that the volume did not
            // have may not have been copied yet when the install failed.
            if (RestoreNamed(record.file, volume, mount, renamed, true) != 0) {
                VLOG_ERR("Fail to restore [%s]", record.file);
                result = -1;
            }
            continue;
        }
        VLOG_ERR("Restoring [%s]", record.part);
        if (RestoreNamed(record.part, volume, mount, false, false) != 0) {
            VLOG_ERR("Restore [%s] fail, remove it from vumoboot", record.part);
            result = -1;
        }
        if (renamed && RestoreNewBootFile(record.file, volume, mount, false) != 0)
            result = -1;
    }
    // The install replaced the volume's list too: a list of the new images
    // would not match the old ones. Without an install there is nothing to
    // undo (and the backup directory may hold an older run's list).
    if (installed && RestoreNewBootFile(kChecksumListName, volume, mount, ubifs) != 0)
        result = -1;
    return result;
}

} // namespace

int BootRestoreFrom(PATCHINFO *table, int count, const char *volume, const char *mount)
{
    return RestoreInstalled(table, count, volume, mount, BootVolumeKind::kEmmc, nullptr);
}

int VUMOBootRestore(PATCHINFO *table, int count)
{
    return BootRestoreFrom(table, count, gszTargetVolume, kBootMount);
}

int BootRestoreImagesFrom(const char *volume, const char *mount, const char *dumpDir)
{
    return RestoreInstalled(gPatchInfo, gPatchInfoCount, volume, mount, BootVolumeKind::kUbifs, dumpDir);
}

int UPDTRestoreBootImages() { return BootRestoreImagesFrom(gszTargetVolume, kBootMount, kMtdImageDir); }
