// The three flash layouts of the appliance (RedBoot NOR flash, UBIFS boot
// volume plus raw NAND, eMMC boot partition followed by the NOR flash), their
// roll-back, and the end of their backups.
#include "bootvol/boot_image.h"
#include "bootvol/ubifs_volume.h"
#include "core/backup_dir.h"
#include "core/execute.h"
#include "core/exit_status.h"
#include "core/progress.h"
#include "core/scratch_file.h"
#include "flash/flash_update.h"
#include "flash/mtd.h"
#include "flash/patch_info.h"
#include "lib/vlog.h"
#include "updater/driver.h"
#include "updater/run_state.h"
#include "updater/stage_payload.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace driver {
namespace {

constexpr const char *kUbifsBootVolume = "ubi0:patch";
constexpr const char *kEmmcBootPartition = "/dev/sda4";
constexpr const char *kFisDirectoryDevice = "/dev/mtd5";

// A failed restore leaves the backups in place, still marked as those of an
// unfinished update: they may hold the only good copy of what the device
// boots, and the next run keeps them and restores from them if it must.
void LogKeptBackup(const char *parent, const char *tree) { VLOG_ERR("backup kept in %s/%s", parent, tree); }

void BackupPath(const char *parent, const char *tree, char *path, size_t size)
{
    std::snprintf(path, size, "%s/%s", parent, tree);
}

// The update that a backup protected has ended well (installed, or put back
// and read back): its backup no longer needs to be kept.
void BackupDone(const char *parent, const char *tree)
{
    char path[kUpdateDirSize + 16];
    BackupPath(parent, tree, path, sizeof(path));
    UPDTBackupDirUnmark(path);
}

// Earlier versions kept the partition backup in the package directory. It
// goes with the run's own backup, unless it is still marked as the backup of
// an unfinished update (the only copy of what booted before it). Only a
// directory of ours is removed, through the package directory's descriptor
// and never through a link; the package directory is root's alone, so
// nothing can be swapped in between the check and the removal.
void RemoveOldPackageBackup(int packageDir)
{
    constexpr const char *kOldBackupDir = "b@ckup";
    struct stat st {};
    if (packageDir < 0 || fstatat(packageDir, kOldBackupDir, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        VLOG_ERR("%s/%s is not a backup of this program: left alone", gszUpdateDir, kOldBackupDir);
        return;
    }
    vumo::UniqueFd old(openat(packageDir, kOldBackupDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (old && fstatat(old.get(), kUnfinishedMark, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        LogKeptBackup(gszUpdateDir, kOldBackupDir);
        return;
    }
    old.reset();
    if (UPDTRemoveTreeAt(packageDir, kOldBackupDir) != 0)
        VLOG_ERR("fail to remove %s/%s [%m]", gszUpdateDir, kOldBackupDir);
}

// Ends a restore from parent/tree: done, or the backup is kept.
void RestoreEnded(bool restored, const char *parent, const char *tree)
{
    if (restored)
        BackupDone(parent, tree);
    else
        LogKeptBackup(parent, tree);
}

// Boot images on the UBIFS volume plus their raw NAND copies.
Next UbifsLayout(Run &run)
{
    if (UPDTMountVolume(kUbifsBootVolume, kBootMount, gfUbifs) != 0) {
        VLOG_ERR("Fail to mount [%s]", kUbifsBootVolume);
        return Fail(run, kStatusBootVolume, 'P', Next::kCleanUp);
    }
    UPDTMountGuard mounted(kBootMount);
    UPDTSetProgress('P', 10);
    if (VUMOBootInitPatch(gPatchInfo, gPatchInfoCount) < 0) {
        VLOG_ERR("Fail to initialize patch info");
        return Fail(run, kStatusPatchTable, 'P', Next::kCleanUp);
    }
    UPDTSetProgress('P', 30);
    const int backedUp = VUMOBootBackupFor(gPatchInfo, gPatchInfoCount, BootVolumeKind::kUbifs, 0);
    if (backedUp == kBootBackupUnsettled) {
        VLOG_ERR("failed to put back the images of an unfinished update");
        RestoreEnded(UPDTRestoreBootImages() == 0, gszTargetVolume, kBootBackupDir);
        return Fail(run, kStatusInstall, 'P', Next::kCleanUp);
    }
    if (backedUp < 0) {
        VLOG_ERR("failed to backup images");
        return Fail(run, kStatusBackup, 'P', Next::kCleanUp);
    }
    UPDTSetProgress('P', 40);
    if (VUMOUbifsVolumeInstall(gPatchInfo, gPatchInfoCount) != 0) {
        VLOG_ERR("failed to install images");
        RestoreEnded(UPDTRestoreBootImages() == 0, gszTargetVolume, kBootBackupDir);
        return Fail(run, kStatusInstall, 'P', Next::kCleanUp);
    }
    UPDTSetProgress('P', 60);
    if (!gfGroupUpdate && VUMOUbifsVolumeVerifyPatch(gPatchInfo, gPatchInfoCount) != 0) {
        VLOG_ERR("failed to verify images");
        return Fail(run, kStatusBootVolume, 'P', Next::kRollBack);
    }
    // No success over a mix of this package's images and an unfinished
    // update's.
    if (VUMOBootBackupSettled(gPatchInfo, gPatchInfoCount, BootVolumeKind::kUbifs, 0) != 0) {
        VLOG_ERR("failed to verify images");
        return Fail(run, kStatusBootVolume, 'P', Next::kRollBack);
    }
    UPDTSetProgress('P', 70);
    mounted.Unmount();
    UPDTSetProgress('P', 80);
    UPDTSetProgress('P', 100);
    return Next::kSuccess;
}

// Boot images on the eMMC boot partition; the raw flash follows.
// Puts the eMMC boot files back after a failed install or verification. A
// group update without backups has none: restoring would delete the images
// the device boots from, or bring back older ones that an earlier run left.
void RestoreEmmcBootFiles(const Run &run)
{
    if (!run.backups) {
        VLOG_ERR("No backup in a group update, nothing restored");
        return;
    }
    RestoreEnded(VUMOBootRestore(gEmmcPatchInfo, gEmmcPatchInfoCount) == 0, gszTargetVolume, kBootBackupDir);
}

// The same once the eMMC layout has unmounted the boot partition: restoring
// into an unmounted mount point would only fill the root file system.
void RestoreEmmcBootPartition(const Run &run)
{
    if (UPDTMountVolume(kEmmcBootPartition, kBootMount, 0) != 0) {
        VLOG_ERR("Fail to mount [%s]", kEmmcBootPartition);
        LogKeptBackup(gszTargetVolume, kBootBackupDir);
        return;
    }
    UPDTMountGuard mounted(kBootMount);
    RestoreEmmcBootFiles(run);
}

Next EmmcLayout(Run &run)
{
    if (UPDTMountVolume(kEmmcBootPartition, kBootMount, 0) != 0) {
        VLOG_ERR("Fail to mount [%s]", kEmmcBootPartition);
        return Fail(run, kStatusBootVolume, 'P', Next::kCleanUp);
    }
    UPDTMountGuard mounted(kBootMount);
    UPDTSetProgress('P', 10);
    if (VUMOBootInitPatch(gEmmcPatchInfo, gEmmcPatchInfoCount) < 0) {
        VLOG_ERR("Fail to initialize patch info");
        return Fail(run, kStatusPatchTable, 'P', Next::kCleanUp);
    }
    UPDTSetProgress('P', 20);
    const int backedUp =
        run.backups ? VUMOBootBackupFor(gEmmcPatchInfo, gEmmcPatchInfoCount, BootVolumeKind::kEmmc, run.keepList) : 0;
    // Images of an unfinished update half put back: the whole backup goes
    // back, as after a failed install.
    if (backedUp == kBootBackupUnsettled) {
        VLOG_ERR("failed to put back the images of an unfinished update");
        RestoreEmmcBootFiles(run);
        return Fail(run, kStatusInstall, 'P', Next::kCleanUp);
    }
    if (backedUp < 0) {
        VLOG_ERR("failed to backup images");
        return Fail(run, kStatusBackup, 'P', Next::kCleanUp);
    }
    UPDTSetProgress('P', 30);
    if (VUMOBootDoPatch(gEmmcPatchInfo, gEmmcPatchInfoCount, run.keepList) != 0) {
        VLOG_ERR("failed to install images");
        RestoreEmmcBootFiles(run);
        return Fail(run, kStatusInstall, 'P', Next::kCleanUp);
    }
    UPDTSetProgress('P', 40);
    if (VUMOBootVerifyPatch() != 0 ||
        (run.backups &&
         VUMOBootBackupSettled(gEmmcPatchInfo, gEmmcPatchInfoCount, BootVolumeKind::kEmmc, run.keepList) != 0)) {
        VLOG_ERR("failed to verify images");
        RestoreEmmcBootFiles(run);
        return Fail(run, kStatusBootVolume, 'P', Next::kCleanUp);
    }
    UPDTSetProgress('P', 50);
    mounted.Unmount();
    return Next::kSuccess;
}

// Raw MTD partitions described by the RedBoot FIS directory. afterEmmc moves
// the progress into the upper half.
Next RedBootLayout(Run &run, bool afterEmmc)
{
    uint32_t bytes = 0;
    if (VUMOMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &bytes) < 0) {
        VLOG_ERR("fail to get partition info");
        return Fail(run, kStatusFisDirectory, 'P', Next::kCleanUp);
    }
    run.fisDir.reset(static_cast<FIS_DIR_ENTRY *>(std::malloc(bytes)));
    if (!run.fisDir) {
        int saved = errno;
        VLOG_ERR("malloc fail, errno = %d, %s", saved, std::strerror(saved));
        return Fail(run, kStatusBootVolume, 'P', Next::kCleanUp);
    }
    int count = VUMOMTDGetPartitionInfo(gszDevMtdPartition, run.fisDir.get(), static_cast<int>(bytes), &bytes);
    if (count < 0) {
        VLOG_ERR("fail to get partition info");
        return Fail(run, kStatusFisDirectory, 'P', Next::kCleanUp);
    }
    run.fisCount = count;
    VLOG_ERR("number of partitions = [%d]", count);
    for (int i = 0; i < count; ++i) {
        const FIS_DIR_ENTRY &entry = run.fisDir.get()[i];
        VLOG_ERR("[%.16s]  0x%08X  0x%08X  0x%08X\n", entry.name, static_cast<unsigned>(entry.flash_base),
                 static_cast<unsigned>(entry.size), static_cast<unsigned>(entry.data_length));
    }
    UPDTSetProgress('P', afterEmmc ? 60 : 10);
    if (UPDTInitPatchInfo(run.fisDir.get(), count) != 0) {
        VLOG_ERR("fail to initialize patch info ");
        return Fail(run, kStatusPatchTable, 'P', Next::kCleanUp);
    }
    UPDTSetProgress('P', afterEmmc ? 70 : 20);
    // The boot loader has a single copy of each image: one that does not
    // match the package's own list is never written.
    if (VUMORedBootVerifyImages(gPatchInfo, gPatchInfoCount) != 0) {
        VLOG_ERR("failed to verify images");
        return Fail(run, kStatusBootVolume, 'P', Next::kCleanUp);
    }
    if (run.backups) {
        FIS_DIR_ENTRY *backupFis = nullptr;
        bool kept = false;
        if (UPDTBackupOldPartition(run.fisDir.get(), count, &kept) != 0 ||
            (run.backupFisCount = UPDTLoadBackupFisDirectory(&backupFis)) <= 0) {
            VLOG_ERR("fail to backup old patch info ");
            return Fail(run, kStatusBackup, 'P', Next::kCleanUp);
        }
        run.backupFisDir.reset(backupFis);
        // An unfinished update's partitions that this package does not
        // bring go back before anything of this run is written.
        // One that cannot be put back may leave the flash half settled: the
        // whole backup goes back, as after a failed write.
        if (kept && UPDTSettleKeptBackup(run.fisDir.get(), count, backupFis, run.backupFisCount) != 0) {
            VLOG_ERR("fail to put back the partitions of an unfinished update");
            run.settleFailed = true;
            return Fail(run, kStatusProgram, 'P', Next::kRollBack);
        }
    }
    UPDTSetProgress('P', afterEmmc ? 80 : 60);
    if (UPDTDoPatch(run.fisDir.get(), count) != 0) {
        VLOG_ERR("fail to patch new binaries!!");
        return Fail(run, kStatusProgram, 'P', Next::kRollBack);
    }
    UPDTSetProgress('P', 100);
    return Next::kSuccess;
}

void ChooseLayoutTables()
{
    if (gfUbifs) {
        std::memcpy(gPatchInfo, gBootImagePatchInfo, sizeof(gBootImagePatchInfo));
        gPatchInfoCount = kBootImagePatchCount;
        VLOG_ERR("The VumoBoot partitions exist.");
        return;
    }
    if (gfEmmc) {
        std::memcpy(gEmmcPatchInfo, gBootImagePatchInfo, sizeof(gBootImagePatchInfo));
        gEmmcPatchInfoCount = kBootImagePatchCount;
        VLOG_ERR("The Emmc exist.");
    }
    std::snprintf(gszDevMtdPartition, sizeof(gszDevMtdPartition), "%s", kFisDirectoryDevice);
    std::memcpy(gPatchInfo, gRedBootPatchInfo, sizeof(gRedBootPatchInfo));
    gPatchInfoCount = kRedBootPatchCount;
    std::memcpy(gMtdDeviceMap, gRedBootDeviceMap, sizeof(gRedBootDeviceMap));
    VLOG_ERR("This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
}

} // namespace

// Flash stage from the layout choice to the end of the layouts.
Next FlashStage(Run &run)
{
    VLOG_ERR("==== Start flash update ====");
    ChooseLayoutTables();
    Next next = EnterUpdateDir(run, true);
    if (next != Next::kSuccess)
        return next;
    // A group update may go without backups of its own, but an unfinished
    // update's backup is the only way back to the images that booted: it is
    // kept and settled first, and the rest of the backups taken beside it,
    // as in any other run.
    run.backups = gfUbifs || !gfGroupUpdate || UnfinishedUpdateLeft();
    if (gfGroupUpdate && run.backups && !gfUbifs)
        VLOG_ERR("group update after an unfinished update: backups taken as in a normal run");
    UPDTSetProgress('A', 10);
    int status = MtdDriverBuffer(1);
    if (status != 0)
        return Fail(run, status, 'A', Next::kCleanUp);
    UPDTSetProgress('P', 0);
    if (BootLoaderScript() != 0) {
        VLOG_ERR("fail to check if the uboot update is needed");
        return Fail(run, kStatusPatchTable, 'P', Next::kCleanUp);
    }
    if (gfUbifs) {
        next = UbifsLayout(run);
    } else if (gfEmmc) {
        next = EmmcLayout(run);
        // The raw flash refused before anything of it was written: the boot
        // files go back too, so that the appliance ends all old.
        if (next == Next::kSuccess && (next = RedBootLayout(run, true)) == Next::kCleanUp)
            RestoreEmmcBootPartition(run);
    } else {
        next = RedBootLayout(run, false);
    }
    if (next != Next::kSuccess)
        return next;
    VLOG_ERR("==== Finish flash update ====");
    run.flashSkipped = 0;
    run.flashDone = true;
    return Next::kSuccess;
}

// Undoes the flash stage and the staging. false when the backup tree must
// stay: the boot volume could not be mounted or the flash not be restored.
// A group update rolls back only from the backups it settled.
bool RollBack(Run &run)
{
    if (!run.backups || run.flashSkipped)
        return true;
    bool restored = true;
    if (gfUbifs) {
        if (UPDTMountVolume(kUbifsBootVolume, kBootMount, gfUbifs) != 0) {
            VLOG_ERR("Fail to mount [%s]", kUbifsBootVolume);
            return false;
        }
        UPDTMountGuard mounted(kBootMount);
        const bool restoredImages = UPDTRestoreBootImages() == 0;
        if (!restoredImages)
            VLOG_ERR("fail to rollback flash (restore)");
        RestoreEnded(restoredImages, gszTargetVolume, kBootBackupDir);
    } else {
        // The raw flash is rolled back whether or not the boot files could be.
        if (gfEmmc)
            RestoreEmmcBootPartition(run);
        const int rolledBack = run.settleFailed ? UPDTRollBackUnsettled(run.backupFisDir.get(), run.backupFisCount)
                                                : UPDTRollBack(run.backupFisDir.get(), run.backupFisCount);
        if (rolledBack < 0) {
            VLOG_ERR("UPDTRollBack() fail");
            restored = false;
        }
        RestoreEnded(restored, gszTargetVolume, kPartitionBackupDir);
    }
    UPDTRemoveStagedFiles();
    return restored;
}

// The backup of a run whose flash stage finished is no longer needed; a run
// without backups leaves any mark to the run that settles it.
void FlashStageEnded(const Run &run)
{
    if (!run.flashDone || !run.backups)
        return;
    if (gfUbifs || gfEmmc)
        BackupDone(gszTargetVolume, kBootBackupDir);
    if (!gfUbifs)
        BackupDone(gszTargetVolume, kPartitionBackupDir);
}

bool UnfinishedUpdateLeft()
{
    char path[kUpdateDirSize + 16];
    if (gfUbifs || gfEmmc) {
        BackupPath(gszTargetVolume, kBootBackupDir, path, sizeof(path));
        if (UPDTBackupDirUnfinished(path))
            return true;
    }
    if (gfUbifs)
        return false;
    BackupPath(gszTargetVolume, kPartitionBackupDir, path, sizeof(path));
    return UPDTBackupDirUnfinished(path);
}

void RemoveBackupTree(const Run &run)
{
    char path[kUpdateDirSize + 16];
    BackupPath(gszTargetVolume, kPartitionBackupDir, path, sizeof(path));
    // A run that neither finished the flash nor put it back (one without a
    // flash stage, a group update) leaves an unfinished update's backup.
    // Anything else at the name is moved aside in one step, then removed.
    if (UPDTBackupDirRemove(path) == 1)
        LogKeptBackup(gszTargetVolume, kPartitionBackupDir);
    RemoveOldPackageBackup(run.packageDir.get());
}

} // namespace driver
