#include "bootvol/boot_image.h"

#include "bootvol/boot_image_internal.h"
#include "bootvol/checksum_list.h"
#include "bootvol/ubifs_volume.h"
#include "bootvol/ubifs_volume_internal.h"
#include "checks/version.h"
#include "core/backup_dir.h"
#include "core/backup_manifest.h"
#include "core/execute.h"
#include "core/replace_file.h"
#include "core/run_paths.h"
#include "core/scratch_file.h"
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

// The boot volume and the backup directory of one backup, restore or check,
// each reached through its own descriptor.
struct BootBackup {
    char path[4096] = {};
    vumo::UniqueFd dir;
    vumo::UniqueFd boot;
    BackupManifest manifest;
};

bool Installed(const PATCHINFO *table, int count)
{
    for (int i = 0; i < count; ++i) {
        if (table[i].fneedupdate == 1)
            return true;
    }
    return false;
}

// true when this run's install writes the image of the entry: a file under
// the package's name, the volume's list (unless kept), a raw partition.
bool Brought(const PATCHINFO *table, int count, const BackupEntry &e, BootVolumeKind kind, int keepList)
{
    if (e.where == BackupWhere::kFile && std::strcmp(e.name, kChecksumListName) == 0)
        return Installed(table, count) && (kind == BootVolumeKind::kUbifs || !keepList);
    for (int i = 0; i < count; ++i) {
        const PATCHINFO &record = table[i];
        if (record.fneedupdate != 1)
            continue;
        if (e.where == BackupWhere::kFile && std::strcmp(record.file, e.name) == 0)
            return true;
        if (e.where == BackupWhere::kRaw && kind == BootVolumeKind::kUbifs && std::strcmp(record.part, e.name) == 0)
            return true;
    }
    return false;
}

// Saves the volume's file name into the backup unless the backup already
// holds it: a kept backup's copy is the image from before the unfinished
// update, and what the volume holds now may be an unfinished run's. A file
// the volume lacks is listed as absent unless it is required: without the
// kernel or ramdisk before, a restore could only delete the new one. A file
// that is there but cannot be saved and read back fails the backup: the
// restore would otherwise leave a new ramdisk or list next to the old images.
int SaveBootFile(BootBackup &b, const char *name, const char *volume, const char *mount, bool required)
{
    if (UPDTManifestFind(b.manifest, BackupWhere::kFile, name) != nullptr)
        return 0;
    vumo::UniqueFd source(openat(b.boot.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    uint64_t size = 0;
    uint32_t crc = 0;
    uint64_t savedSize = 0;
    uint32_t savedCrc = 0;
    if (!source && errno == ENOENT && !required)
        return UPDTManifestAdd(&b.manifest, BackupWhere::kFile, name, false, 0, 0, "");
    if (!source && errno != ENOENT)
        VLOG_ERR("Failed to stat file %s/%s", mount, name);
    if (source && UPDTFileCrc(source.get(), &size, &crc) == 0 &&
        UPDTReplaceFileFromFdDirUnsynced(source.get(), b.dir.get(), name, 0600) == 0 &&
        UPDTFileCrcAt(b.dir.get(), name, &savedSize, &savedCrc) == 0 && savedSize == size && savedCrc == crc &&
        UPDTManifestAdd(&b.manifest, BackupWhere::kFile, name, true, size, crc, name) == 0)
        return 0;
    VLOG_ERR("fail to backup images. /bin/cp -f %s/%s %s/%s", mount, name, volume, kBootBackupDir);
    return -1;
}

// The raw partition of a UBIFS record holds what the volume's file holds:
// the package's image of the last update ("rd.bin", when the volume has it)
// or else the image under its partition name ("rd.gz"). Its entry points at
// that copy; a partition without one is never written.
int SaveRawImage(BootBackup &b, const PATCHINFO &record)
{
    if (UPDTManifestFind(b.manifest, BackupWhere::kRaw, record.part) != nullptr)
        return 0;
    for (const char *name : {record.file, record.part}) {
        const BackupEntry *file = UPDTManifestFind(b.manifest, BackupWhere::kFile, name);
        if (file != nullptr && file->present)
            return UPDTManifestAdd(&b.manifest, BackupWhere::kRaw, record.part, true, file->size, file->crc,
                                   file->copy);
    }
    VLOG_ERR("no copy of MTD [%s] to put back: not written", record.part);
    return -1;
}

// A marked backup that an earlier version of this program kept has no
// manifest: its copies, named after the images, are listed as they are (an
// image without a copy is left out, never removed by a restore), and on
// UBIFS each raw partition points at the copy its volume file would have.
int ListUnlistedBackup(BootBackup &b, BootVolumeKind kind)
{
    VLOG_ERR("%s lists no images: its copies are listed as they are", b.path);
    for (const char *name : {"zImage", "rd.gz", "rd.bin", "vendor", kChecksumListName}) {
        uint64_t size = 0;
        uint32_t crc = 0;
        const int read = UPDTFileCrcAt(b.dir.get(), name, &size, &crc);
        if (read < 0 ||
            (read == 0 && UPDTManifestAdd(&b.manifest, BackupWhere::kFile, name, true, size, crc, name) != 0))
            return -1;
    }
    if (kind != BootVolumeKind::kUbifs)
        return 0;
    for (const char *part : {"zImage", "rd.gz", "vendor"}) {
        const BackupEntry *bin = UPDTManifestFind(b.manifest, BackupWhere::kFile, "rd.bin");
        const BackupEntry *file = std::strcmp(part, "rd.gz") == 0 && bin != nullptr
                                      ? bin
                                      : UPDTManifestFind(b.manifest, BackupWhere::kFile, part);
        if (file != nullptr &&
            UPDTManifestAdd(&b.manifest, BackupWhere::kRaw, part, true, file->size, file->crc, file->copy) != 0)
            return -1;
    }
    return 0;
}

// A copy of the backup that no longer matches its manifest, taken again
// from the boot volume's file of the same name when that still holds the
// very image saved (it is the one the copy was made from).
int CopyFromBootVolume(void *context, int dirFd, const BackupEntry &e)
{
    const BootBackup &b = *static_cast<const BootBackup *>(context);
    vumo::UniqueFd source(openat(b.boot.get(), e.copy, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!source || !UPDTFileMatchesEntry(b.boot.get(), e.copy, e))
        return -1;
    return UPDTReplaceFileFromFd(source.get(), dirFd, e.copy, 0600);
}

// A kept backup names only images of this layout: each file under its own
// name, each raw partition one of the NAND images. Any other name is a
// damaged one: the image under it would be skipped, or put back elsewhere.
bool KnownImage(const PATCHINFO *table, int count, const BackupEntry &e, BootVolumeKind kind)
{
    if (e.where == BackupWhere::kRaw)
        return kind == BootVolumeKind::kUbifs && UPDTIsNandImage(e.name);
    if (e.where != BackupWhere::kFile || (e.present && std::strcmp(e.copy, e.name) != 0))
        return false;
    bool known = std::strcmp(e.name, kChecksumListName) == 0;
    for (int i = 0; i < count && !known; ++i)
        known = std::strcmp(table[i].part, e.name) == 0 || std::strcmp(table[i].file, e.name) == 0;
    return known;
}

// The manifest of a kept backup, trusted before anything is written
// (UPDTManifestReadKept, a damaged copy taken again from the boot volume when
// it can be). 0, or -1 (said in the update log).
int CheckKeptBootBackup(BootBackup &b, const PATCHINFO *table, int count, BootVolumeKind kind)
{
    if (UPDTManifestReadKept(b.dir.get(), b.path, &b.manifest, CopyFromBootVolume, &b) != 0)
        return -1;
    for (int i = 0; i < b.manifest.count; ++i) {
        if (!KnownImage(table, count, b.manifest.entries[i], kind))
            return UPDTBackupDistrusted(b.path,
                                        "it lists an image this appliance does not have:", b.manifest.entries[i].name);
    }
    return 0;
}

int OpenBootVolume(BootBackup &b, const char *mount)
{
    b.boot.reset(open(mount, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!b.boot)
        VLOG_ERR("fail to open %s [%m]", mount);
    return b.boot ? 0 : -1;
}

// Opens the trusted backup of volume with its manifest: 1 marked, 0 not, -1
// (logged) when it is not a backup of this program or its manifest is unusable.
int OpenBootBackup(BootBackup &b, const char *volume)
{
    std::snprintf(b.path, sizeof(b.path), "%s/%s", volume, kBootBackupDir);
    const int opened = UPDTBackupDirOpen(b.path, &b.dir);
    if (opened < 0) {
        VLOG_ERR("%s is not a backup of this program: nothing restored", b.path);
        return -1;
    }
    if (UPDTManifestRead(b.dir.get(), &b.manifest) != 0) {
        VLOG_ERR("%s lists no images: nothing restored", b.path);
        return -1;
    }
    return opened;
}

int RestoreEntry(BootBackup &b, const BackupEntry &e, const char *mount, const char *dumpDir, BootVolumeKind kind,
                 bool quiet);

// A kept backup: every image it holds that this run does not bring goes
// back first, read back, so that the run ends with all its images new or
// as they were before the unfinished update.
int SettleKept(BootBackup &b, const PATCHINFO *table, int count, const char *mount, BootVolumeKind kind, int keepList,
               const char *dumpDir)
{
    int result = 0;
    for (int i = 0; i < b.manifest.count; ++i) {
        const BackupEntry &e = b.manifest.entries[i];
        if (Brought(table, count, e, kind, keepList))
            continue;
        if (e.where == BackupWhere::kFile && UPDTFileMatchesEntry(b.boot.get(), e.name, e))
            continue;
        VLOG_ERR("[%s] of an unfinished update is put back first", e.name);
        if (RestoreEntry(b, e, mount, dumpDir, kind, false) != 0)
            result = -1;
    }
    if (result != 0)
        VLOG_ERR("fail to put back the images of %s", b.path);
    return result;
}

} // namespace

int BootBackupTo(PATCHINFO *table, int count, const char *volume, const char *mount)
{
    return BootBackupFor(table, count, volume, mount, BootVolumeKind::kEmmc, 0, kMtdImageDir);
}

int BootBackupFor(PATCHINFO *table, int count, const char *volume, const char *mount, BootVolumeKind kind, int keepList,
                  const char *dumpDir)
{
    BootBackup b;
    std::snprintf(b.path, sizeof(b.path), "%s/%s", volume, kBootBackupDir);
    // A backup an earlier run kept for an unfinished update is the last copy
    // of the images that booted: the current ones may be broken.
    const int prepared = UPDTBackupDirPrepareAt(b.path, &b.dir);
    if (prepared < 0) {
        VLOG_ERR("fail to create %s.", kBootBackupDir);
        return -1;
    }
    if (OpenBootVolume(b, mount) != 0)
        return -1;
    int listed = 0;
    struct stat st {};
    const bool unlisted =
        prepared == 1 && fstatat(b.dir.get(), kBackupManifestName, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    if (unlisted && ListUnlistedBackup(b, kind) != 0) {
        VLOG_ERR("%s cannot be listed: the update cannot be undone", b.path);
        return -1;
    } else if (unlisted) {
        listed = -1; // written below
    } else if (prepared == 1) {
        if (CheckKeptBootBackup(b, table, count, kind) != 0)
            return -1;
        listed = b.manifest.count;
    }
    for (int i = 0; i < count; ++i) {
        const PATCHINFO &record = table[i];
        if (record.fneedupdate != 1)
            continue;
        // An optional image that cannot be copied is no reason to stop.
        if (SaveBootFile(b, record.part, volume, mount, record.frequired == 1) != 0 && record.frequired == 1)
            return -1;
        // The install copies the package's file name ("rd.bin" for "rd.gz").
        if (std::strcmp(record.file, record.part) != 0 && SaveBootFile(b, record.file, volume, mount, false) != 0)
            return -1;
        if (kind == BootVolumeKind::kUbifs && UPDTIsNandImage(record.part) && SaveRawImage(b, record) != 0)
            return -1;
    }
    // The install replaces the volume's list as well.
    if (Installed(table, count) && SaveBootFile(b, kChecksumListName, volume, mount, false) != 0)
        return -1;
    // The copies are on the disk before the manifest names them.
    if ((b.manifest.count != listed || prepared == 0) &&
        (syncfs(b.dir.get()) != 0 || UPDTManifestWrite(b.dir.get(), b.manifest) != 0))
        return -1;
    if (prepared == 0)
        return UPDTBackupDirMarkAt(b.dir.get(), b.path);
    return SettleKept(b, table, count, mount, kind, keepList, dumpDir) == 0 ? 0 : kBootBackupUnsettled;
}

int VUMOBootBackupFor(PATCHINFO *table, int count, BootVolumeKind kind, int keepList)
{
    return BootBackupFor(table, count, gszTargetVolume, kBootMount, kind, keepList, kMtdImageDir);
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
    // The package directory is the working directory.
    if (UPDTGetPatchVersion(".", &patch, &error) != 0) {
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
        // VUMOUbifsVolumeInstall has just checked every raw image's fit.
        if (ubifs && UPDTIsNandImage(record.part) && UPDTProgramFittedNandImage(record.part, record.file) != 0)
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
    // The images are named in the package directory, the working directory.
    if (VLIBCChecksumListCheckNames(".", names, n) != 0) {
        VLOG_FN(LOG_ERR, "fail to copy checksum file.");
        return -1;
    }
    return 0;
}

namespace {

constexpr int kRestoreAttempts = 3;

// Puts a file of the boot volume back as the install writes one, read back
// against the manifest each time: up to three attempts. An image that was
// not there before is removed again.
int RestoreFile(BootBackup &b, const BackupEntry &e, const char *mount, bool quiet)
{
    if (!quiet)
        VLOG_ERR("Restoring [%s]", e.name);
    if (!e.present) {
        const int ret = unlinkat(b.boot.get(), e.name, 0) == 0 || errno == ENOENT ? 0 : -1;
        if (!quiet)
            VLOG_ERR("Removing file [%s/%s], result[%d]", mount, e.name, ret);
        return ret;
    }
    int ret = -1;
    vumo::UniqueFd copy(openat(b.dir.get(), e.copy, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // A copy that is not what was saved is never written.
    if (!copy || !UPDTFileMatchesEntry(b.dir.get(), e.copy, e)) {
        VLOG_ERR("the backup's copy of [%s] is missing or damaged", e.name);
    } else {
        for (int attempt = 1; attempt <= kRestoreAttempts && ret != 0; ++attempt) {
            if (UPDTReplaceFileFromFd(copy.get(), b.boot.get(), e.name, 0644) == 0 &&
                UPDTFileMatchesEntry(b.boot.get(), e.name, e))
                ret = 0;
            else
                VLOG_ERR("Restore of [%s/%s] failed or read back wrong [%d/%d]", mount, e.name, attempt,
                         kRestoreAttempts);
        }
    }
    if (!quiet)
        VLOG_ERR("Copying file [%s/%s] as [%s/%s], result[%d]", b.path, e.copy, mount, e.name, ret);
    return ret;
}

// Puts a raw NAND partition back from its copy, staged in the scratch
// directory dumpDir for the device's tools; read back first (one that holds
// its old image already is left alone), then after each of up to three
// writes.
int RestoreRaw(BootBackup &b, const BackupEntry &e, const char *dumpDir)
{
    char staged[256];
    std::snprintf(staged, sizeof(staged), "%s/%s.backup", dumpDir, e.name);
    vumo::UniqueFd copy(openat(b.dir.get(), e.copy, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    vumo::UniqueFd scratch;
    if (UPDTScratchDirMake(dumpDir) == 0)
        scratch.reset(open(dumpDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const char *base = staged + std::strlen(dumpDir) + 1;
    if (!copy || !UPDTFileMatchesEntry(b.dir.get(), e.copy, e) || !scratch ||
        UPDTReplaceFileFromFd(copy.get(), scratch.get(), base, 0600) != 0 ||
        !UPDTFileMatchesEntry(scratch.get(), base, e)) {
        VLOG_ERR("the backup's copy of MTD [%s] is missing or damaged", e.name);
        return -1;
    }
    int ret = UbifsRawImageHeld(e.name, staged, dumpDir) ? 0 : -1;
    for (int attempt = 1; attempt <= kRestoreAttempts && ret != 0; ++attempt) {
        if (UPDTProgramNandImage(e.name, staged) == 0 && UbifsRawImageMatches(e.name, staged, dumpDir) == 0)
            ret = 0;
        else
            VLOG_ERR("Restore of MTD [%s] failed or read back wrong [%d/%d]", e.name, attempt, kRestoreAttempts);
    }
    unlinkat(scratch.get(), base, 0);
    return ret;
}

int RestoreEntry(BootBackup &b, const BackupEntry &e, const char *mount, const char *dumpDir, BootVolumeKind kind,
                 bool quiet)
{
    if (e.where == BackupWhere::kRaw) {
        if (RestoreRaw(b, e, dumpDir) == 0)
            return 0;
        VLOG_ERR("Fail to restore MTD [%s]", e.name);
        return -1;
    }
    if (RestoreFile(b, e, mount, quiet) == 0)
        return 0;
    // Each kind's own sentence: the watchers of the eMMC models look for
    // the image dropped from the boot partition.
    if (kind == BootVolumeKind::kUbifs)
        VLOG_ERR("Fail to restore [%s]", e.name);
    else
        VLOG_ERR("Restore [%s] fail, remove it from vumoboot", e.name);
    return -1;
}

// Every image of the manifest goes back, whichever run of the unfinished
// update wrote it, and each is read back; none is removed for want of a
// copy. Every one is tried, also after a failure: each one put back is one
// less that differs from the images that booted. Raw partitions first.
int RestoreAll(const char *volume, const char *mount, const char *dumpDir, BootVolumeKind kind)
{
    // The UBIFS restore logs only its failures.
    const bool quiet = kind == BootVolumeKind::kUbifs;
    BootBackup b;
    if (OpenBootBackup(b, volume) < 0 || OpenBootVolume(b, mount) != 0)
        return -1;
    int result = 0;
    for (BackupWhere where : {BackupWhere::kRaw, BackupWhere::kFile}) {
        for (int i = 0; i < b.manifest.count; ++i) {
            const BackupEntry &e = b.manifest.entries[i];
            if (e.where == where && RestoreEntry(b, e, mount, dumpDir, kind, quiet) != 0)
                result = -1;
        }
    }
    return result;
}

} // namespace

int BootRestoreFrom(PATCHINFO *, int, const char *volume, const char *mount)
{
    return RestoreAll(volume, mount, kMtdImageDir, BootVolumeKind::kEmmc);
}

int VUMOBootRestore(PATCHINFO *table, int count) { return BootRestoreFrom(table, count, gszTargetVolume, kBootMount); }

int BootRestoreImagesFrom(const char *volume, const char *mount, const char *dumpDir)
{
    return RestoreAll(volume, mount, dumpDir, BootVolumeKind::kUbifs);
}

int UPDTRestoreBootImages() { return BootRestoreImagesFrom(gszTargetVolume, kBootMount, kMtdImageDir); }

int BootBackupSettled(const PATCHINFO *table, int count, const char *volume, const char *mount, BootVolumeKind kind,
                      int keepList)
{
    BootBackup b;
    if (OpenBootBackup(b, volume) < 0 || OpenBootVolume(b, mount) != 0)
        return -1;
    vumo::UniqueFd package(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < b.manifest.count; ++i) {
        const BackupEntry &e = b.manifest.entries[i];
        // Raw partitions were read back by the verification or the settle.
        if (e.where != BackupWhere::kFile)
            continue;
        bool same = false;
        if (!Brought(table, count, e, kind, keepList)) {
            same = UPDTFileMatchesEntry(b.boot.get(), e.name, e);
        } else if (std::strcmp(e.name, kChecksumListName) == 0) {
            same = true; // checked against the images by the verification
        } else {
            uint64_t size[2] = {};
            uint32_t crc[2] = {};
            same = package && UPDTFileCrcAt(package.get(), e.name, &size[0], &crc[0]) == 0 &&
                   UPDTFileCrcAt(b.boot.get(), e.name, &size[1], &crc[1]) == 0 && size[0] == size[1] &&
                   crc[0] == crc[1];
        }
        if (!same) {
            VLOG_ERR("[%s/%s] is neither the package's image nor the one from before the update", mount, e.name);
            return -1;
        }
    }
    return 0;
}

int VUMOBootBackupSettled(const PATCHINFO *table, int count, BootVolumeKind kind, int keepList)
{
    return BootBackupSettled(table, count, gszTargetVolume, kBootMount, kind, keepList);
}
