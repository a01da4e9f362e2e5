#include "updater/updater.h"

#include "bootvol/boot_image.h"
#include "bootvol/ubifs_volume.h"
#include "checks/capacity.h"
#include "checks/version.h"
#include "core/backup_dir.h"
#include "core/execute.h"
#include "core/exit_status.h"
#include "core/progress.h"
#include "core/run_dir.h"
#include "core/safe_path.h"
#include "core/scratch_file.h"
#include "flash/flash_update.h"
#include "flash/mtd.h"
#include "flash/patch_info.h"
#include "lib/raii.h"
#include "lib/vlibc_cap.h"
#include "lib/vlibc_conf.h"
#include "lib/vlibc_fs.h"
#include "lib/vlibc_io.h"
#include "lib/vlibc_proc.h"
#include "lib/vlog.h"
#include "updater/package_files.h"
#include "updater/run_lock.h"
#include "updater/run_state.h"
#include "updater/stage_payload.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr const char *kOptions = "hgxsv:r:d:";
constexpr const char *kBanner = "Vumo firmware updater";
constexpr const char *kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [[-c rootfs_ready|volume_ready|share_ready][-t upgrade|migrate|restore][-p "
    "version file]] [-d vol]",
    " -g: for group update",
    " -c: Do configuration upgrade, give bootup event",
    " -t: Do configuration upgrade, give upgrade type",
    " -p: version file path for '-c' option ",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to VumoUpgrade.tar, default to mv hda1.tgz to VumoUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
};

constexpr const char *kDefaultVolume = "/volume1";
constexpr const char *kInitrd = "/initrd";
constexpr const char *kDisableNcqScript = "/usr/vumo/etc/rc.d/J30DisableNCQ.sh";
constexpr const char *kNoFlashMarker = "noflashupdate";
constexpr const char *kCreateVolumeMarker = "createvolume";
constexpr const char *kBootLoaderScript = "uboot_do_upd.sh";
constexpr const char *kVumopkg = "/usr/vumo/bin/vumopkg";
constexpr const char *kRebootMessage = "Please reboot the system and upgrade immediately.";
constexpr const char *kUbifsBootVolume = "ubi0:patch";
constexpr const char *kUbifsRootVolume = "ubi0:rootfs";
constexpr const char *kEmmcBootPartition = "/dev/sda4";
constexpr const char *kFisDirectoryDevice = "/dev/mtd5";

// The device kernel's call that reserves (1) or releases (0) the MTD driver's
// buffer; kernels without it answer ENOSYS, which is fine.
constexpr long kSysMtdBuffer = 405;

// Where the stages leave the run.
enum class Next {
    kSuccess, // success message written: backup tree, clean-up, end
    kRollBack, // flash rewritten and a later step failed
    kCleanUp, // failure before the flash was rewritten
    kEnd, // no saved directory: straight to the end
    kRefused, // the package directory cannot be named safely
};

struct Run {
    int status = 0;
    char phase = 'A';
    int flashSkipped = 0;
    int keepList = 0; // -r
    int alwaysUnpack = 0; // -x
    int letterS = 0; // -s
    const char *programPath = nullptr;
    vumo::UniqueFd savedDir;
    // The package directory, opened and checked once: every package file is
    // reached from it (it is the working directory), so that a rename of the
    // path or of one of its parents after the check leads nowhere else.
    vumo::UniqueFd packageDir;
    vumo::UniqueMalloc<FIS_DIR_ENTRY> fisDir;
    int fisCount = 0;
    // The geometry the roll-back puts back: the FIS directory in the
    // partition backup, which a kept backup brought from an earlier run.
    vumo::UniqueMalloc<FIS_DIR_ENTRY> backupFisDir;
    int backupFisCount = 0;
    bool flashDone = false; // this run's flash stage finished
    UPDT_PATCH_VERSION newVersion{};
};

Next Fail(Run &run, int status, char phase, Next next)
{
    run.status = status;
    run.phase = phase;
    return next;
}

int RefuseCommandLine()
{
    UPDTSetProgress('A', kProgressRefused);
    return kStatusBadCommandLine;
}

// The directory of the program file, or the default package directory of the
// target volume when the program was started without a path.
void DeriveUpdateDir(const char *programPath, char *dir, size_t size)
{
    const char *slash = programPath != nullptr ? std::strrchr(programPath, '/') : nullptr;
    if (slash == nullptr) {
        std::snprintf(dir, size, "%s/upd@te", gszTargetVolume);
        return;
    }
    std::snprintf(dir, size, "%.*s", static_cast<int>(slash - programPath), programPath);
}

// The paths that later commands are built from, checked before anything runs.
// Returns false (logged) for a command line the run must refuse.
bool CheckCommandLinePaths(const char *programPath, bool checkMode)
{
    // An empty volume would stage the payload onto the system's own root.
    if (gszTargetVolume[0] == '\0') {
        VLOG_ERR("updater: empty target volume");
        return false;
    }
    if (!UPDTIsSafePath(gszTargetVolume)) {
        VLOG_ERR("updater: unsafe target volume [%s]", gszTargetVolume);
        return false;
    }
    if (checkMode)
        return true;
    // Staging and the boot image backups make names there that others must
    // not be able to reach: not a relative or roundabout path, not /tmp.
    if (!UPDTIsSafeTargetVolume(gszTargetVolume)) {
        VLOG_ERR("updater: unsafe target volume [%s]", gszTargetVolume);
        return false;
    }
    // A longer path would be cut to another directory than the program's.
    if (programPath != nullptr && std::strlen(programPath) >= static_cast<size_t>(kUpdateDirSize)) {
        VLOG_ERR("updater: program path too long [%s]", programPath);
        return false;
    }
    char dir[kUpdateDirSize];
    DeriveUpdateDir(programPath, dir, sizeof(dir));
    if (!UPDTIsSafePath(dir)) {
        VLOG_ERR("updater: unsafe update directory [%s]", dir);
        return false;
    }
    return true;
}

void PrintUsage()
{
    std::printf("%s\n", kBanner);
    for (const char *line : kUsage)
        std::printf("%s\n", line);
    std::fflush(stdout);
}

// Disk check of a package (-d): 0 when it may be installed over the system on
// the disk, or when that system has no readable version record.
int CheckMode()
{
    int status = 0;
    if (gfUbifs) {
        if (UPDTMountVolume(kUbifsRootVolume, kRootMount, gfUbifs) != 0) {
            VLOG_ERR("Fail to mount ubifs root on [%s]", kRootMount);
            status = kStatusMountRoot;
        }
    } else {
        char device[32] = {};
        DiskSysDevicePathGet(device, sizeof(device));
        if (UPDTMountRootPartition(device) != 0) {
            VLOG_ERR("fail to mount root partition at %s", kRootMount);
            status = kStatusMountRoot;
        }
    }
    if (status == 0) {
        UPDT_SYS_VERSION disk{};
        UPDT_PATCH_VERSION package{};
        int error = 0;
        if (UPDTGetSysVersion(kRootMount, &disk, &error) == 0) {
            // The package's VERSION is no link out of it, as in a normal run.
            if (UPDTCheckPackageFilesIn(gszTargetVolume, false, false, false, false) == kStatusPatchVersion)
                status = kStatusPatchVersion;
            else if (UPDTGetPatchVersion(gszTargetVolume, &package, &error) != 0)
                status = error;
            else if (UPDTCheckVersion(&disk, &package, 1, 1, &error) != 0)
                status = error;
        }
    }
    UPDTUmount(kRootMount);
    return status;
}

// Saves the current directory, then makes the package directory current.
// Returns Next::kEnd, kCleanUp, kRefused or kSuccess (entered).
// again: the run already holds the package directory (second set-up); it is
// entered through that descriptor, never by its name again.
Next EnterUpdateDir(Run &run, bool again)
{
    run.savedDir.reset(open(".", O_RDONLY | O_CLOEXEC));
    if (!run.savedDir) {
        int saved = errno;
        VLOG_ERR("fail to open current directory. errno=%d, %s", saved, std::strerror(saved));
        return Fail(run, kStatusOpenCurrentDir, 'A', Next::kEnd);
    }
    if (!again) {
        DeriveUpdateDir(run.programPath, gszUpdateDir, sizeof(gszUpdateDir));
        run.packageDir.reset(open(gszUpdateDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!run.packageDir || fchdir(run.packageDir.get()) != 0) {
        int saved = errno;
        VLOG_ERR("fail to chdir, errno = %d, %s", saved, std::strerror(saved));
        return Fail(run, kStatusEnterUpdateDir, 'A', Next::kCleanUp);
    }
    if (again)
        return Next::kSuccess;
    // The name is kept for messages and must fit its buffer and be plain,
    // also when the program was reached through a link.
    char cwd[kUpdateDirSize];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        int saved = errno;
        VLOG_ERR("updater: update directory too long, errno = %d, %s", saved, std::strerror(saved));
        return Next::kRefused;
    }
    if (!UPDTIsSafePath(cwd)) {
        VLOG_ERR("updater: unsafe update directory [%s]", cwd);
        return Next::kRefused;
    }
    // Everything the run reads from the directory it holds must be root's:
    // nobody else may add, swap or remove names in it, nor rename it or a
    // parent.
    if (!UPDTOnlyRootWritesDir(run.packageDir.get(), cwd, "update directory"))
        return Next::kRefused;
    std::snprintf(gszUpdateDir, sizeof(gszUpdateDir), "%s", cwd);
    return Next::kSuccess;
}

// Both directions of the MTD driver buffer call; 0, or the status 23 with the
// user told to reboot. ENOSYS is no failure.
int MtdDriverBuffer(long reserve)
{
    if (syscall(kSysMtdBuffer, reserve) == 0)
        return 0;
    int saved = errno;
    VLOG_ERR("fail to malloc mtd driver buffer, error = %d, %s", saved, std::strerror(saved));
    if (saved == ENOSYS)
        return 0;
    UPDTSetExtraMessage(kRebootMessage);
    return kStatusMtdBuffer;
}

// The package may bring a script that updates the boot loader itself; only a
// shell that cannot be started fails the run.
int BootLoaderScript()
{
    constexpr const char *kName = "VUMORedBootUpdCheckAndApply";
    if (access(kBootLoaderScript, F_OK) != 0) {
        VLOG_ERR("%s(%d): Skip bootloader update, no %s exists", kName, __LINE__, kBootLoaderScript);
        return 0;
    }
    char command[256];
    std::snprintf(command, sizeof(command), "/bin/sh %s", kBootLoaderScript);
    if (UPDTRunShell(command, UPDTStatusRead::kRaw) < 0) {
        VLOG_ERR("%s(%d):Execute %s Error", kName, __LINE__, command);
        return -1;
    }
    return 0;
}

// A failed restore leaves the backups in place, still marked as those of an
// unfinished update: they may hold the only good copy of what the device
// boots, and the next run keeps them and restores from them if it must.
void LogKeptBackup(const char *parent, const char *tree)
{
    VLOG_ERR("backup kept in %s/%s", parent, tree);
}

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
    if (VUMOBootBackupFor(gPatchInfo, gPatchInfoCount, BootVolumeKind::kUbifs, 0) < 0) {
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
// group update takes no backup: restoring would delete the images the device
// boots from, or bring back older ones that an earlier run left.
void RestoreEmmcBootFiles()
{
    if (gfGroupUpdate) {
        VLOG_ERR("No backup in a group update, nothing restored");
        return;
    }
    RestoreEnded(VUMOBootRestore(gEmmcPatchInfo, gEmmcPatchInfoCount) == 0, gszTargetVolume, kBootBackupDir);
}

// The same once the eMMC layout has unmounted the boot partition: restoring
// into an unmounted mount point would only fill the root file system.
void RestoreEmmcBootPartition()
{
    if (UPDTMountVolume(kEmmcBootPartition, kBootMount, 0) != 0) {
        VLOG_ERR("Fail to mount [%s]", kEmmcBootPartition);
        LogKeptBackup(gszTargetVolume, kBootBackupDir);
        return;
    }
    UPDTMountGuard mounted(kBootMount);
    RestoreEmmcBootFiles();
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
    if (!gfGroupUpdate &&
        VUMOBootBackupFor(gEmmcPatchInfo, gEmmcPatchInfoCount, BootVolumeKind::kEmmc, run.keepList) < 0) {
        VLOG_ERR("failed to backup images");
        return Fail(run, kStatusBackup, 'P', Next::kCleanUp);
    }
    UPDTSetProgress('P', 30);
    if (VUMOBootDoPatch(gEmmcPatchInfo, gEmmcPatchInfoCount, run.keepList) != 0) {
        VLOG_ERR("failed to install images");
        RestoreEmmcBootFiles();
        return Fail(run, kStatusInstall, 'P', Next::kCleanUp);
    }
    UPDTSetProgress('P', 40);
    if (VUMOBootVerifyPatch() != 0 ||
        (!gfGroupUpdate &&
         VUMOBootBackupSettled(gEmmcPatchInfo, gEmmcPatchInfoCount, BootVolumeKind::kEmmc, run.keepList) != 0)) {
        VLOG_ERR("failed to verify images");
        RestoreEmmcBootFiles();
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
    if (!gfGroupUpdate) {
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
        if (kept && UPDTSettleKeptBackup(run.fisDir.get(), count, backupFis, run.backupFisCount) != 0) {
            VLOG_ERR("fail to backup old patch info ");
            return Fail(run, kStatusBackup, 'P', Next::kCleanUp);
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

// Flash stage from the layout choice to the end of the layouts.
Next FlashStage(Run &run)
{
    VLOG_ERR("==== Start flash update ====");
    ChooseLayoutTables();
    Next next = EnterUpdateDir(run, true);
    if (next != Next::kSuccess)
        return next;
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
            RestoreEmmcBootPartition();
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

// What the appliance's volume wizard picks up after the update: a request to
// create a volume of the size the package names.
// The files are made afresh: the volume is shared with other services, and
// whatever stands at these names may be a link or FIFO of another user.
void PostActions()
{
    char path[4096];
    // Read in the package directory, the working directory.
    const int markerFd = VLIBCFileOpenRegular(kCreateVolumeMarker, 0, nullptr);
    vumo::UniqueFile marker(markerFd >= 0 ? fdopen(markerFd, "r") : nullptr);
    if (!marker) {
        if (markerFd >= 0)
            close(markerFd);
        return;
    }
    char line[4095] = {};
    if (std::fgets(line, sizeof(line), marker.get()) == nullptr)
        line[0] = '\0';
    std::snprintf(path, sizeof(path), "%s/.manutil_install_package", gszTargetVolume);
    vumo::UniqueFd fd(UPDTScratchFileCreate(path, 0770));
    if (!fd) {
        VLOG_ERR("create manutil_install_package failed");
        return;
    }
    fd.reset();
    std::snprintf(path, sizeof(path), "%s/.assistant_install_create_vol", gszTargetVolume);
    fd.reset(UPDTScratchFileCreate(path, 0770));
    if (!fd) {
        VLOG_ERR("create assistant_install_create_vol failed");
        return;
    }
    fd.reset();
    // Its other keys are kept only in a file of ours.
    std::snprintf(path, sizeof(path), "%s/.manutil_volume_size", gszTargetVolume);
    UPDTScratchNameClaim(path);
    VLIBCFileSetKeyValue(path, "size", line, nullptr);
}

// Steps from the working directory to the success message.
Next RunStages(Run &run)
{
    Next next = EnterUpdateDir(run, false);
    if (next != Next::kSuccess)
        return next;
    bool wantStaging = !run.keepList && !gfGroupUpdate;
    const bool noFlash = access(kNoFlashMarker, F_OK) == 0;
    // A package file that is not a regular file (a FIFO would block a copy
    // or a read for good), or a link out of the package, is found before any
    // of them is read.
    const int unusable = UPDTCheckPackageFiles(!noFlash, wantStaging);
    if (unusable != 0)
        return Fail(run, unusable, 'A', Next::kCleanUp);
    if (wantStaging) {
        int result = CheckPackageSize(gfNetworkInstall, &run.newVersion);
        if (result != 0) {
            VLOG_ERR("fail to analyze, error = %d, %s", result, std::strerror(errno));
            return Fail(run, result, 'A', Next::kCleanUp);
        }
    }
    // The archive could not be staged; better to know before the flash is
    // rewritten and has to be rolled back, exposed to a power cut for nothing.
    if (wantStaging && !noFlash && !UPDTCanStageArchive()) {
        VLOG_ERR("Fail to move/extract hda1 and packages!!");
        return Fail(run, kStatusStaging, 'C', Next::kCleanUp);
    }
    if (noFlash) {
        VLOG_ERR("==== Skip flash update ====");
        run.flashSkipped = 1;
    } else {
        next = FlashStage(run);
        if (next != Next::kSuccess)
            return next;
    }

    UPDTSetProgress('C', 0);
    if (wantStaging && UPDTStagePayload(run.alwaysUnpack, &run.newVersion) != 0) {
        VLOG_ERR("Fail to move/extract hda1 and packages!!");
        return Fail(run, kStatusStaging, 'C', Next::kRollBack);
    }
    PostActions();
    UPDTSetProgress('C', 100);
    VLOG_ERR("==== Finish updater post-action ====");

    // The package manager of 5.1 cannot handle what the new system installs.
    UPDT_SYS_VERSION running{};
    int error = 0;
    if (UPDTGetSysVersion("/", &running, &error) == 0 && running.major == 5 && running.minor == 1) {
        if (unlink(kVumopkg) != 0)
            VLOG_ERR("Failed to delete vumopkg, %m");
    }
    run.phase = run.letterS ? 'S' : 'R';
    UPDTSetProgress(run.phase, 0);
    VLOG_ERR("Congratulations!! The update has been completed!!");
    UPDTWriteUpdateLog("Congratulations!! The update has been completed!!");
    return Next::kSuccess;
}

// Undoes the flash stage and the staging. false when the backup tree must
// stay: the boot volume could not be mounted or the flash not be restored.
bool RollBack(Run &run)
{
    if (gfGroupUpdate || run.flashSkipped)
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
            RestoreEmmcBootPartition();
        if (UPDTRollBack(run.backupFisDir.get(), run.backupFisCount) < 0) {
            VLOG_ERR("UPDTRollBack() fail");
            restored = false;
        }
        RestoreEnded(restored, gszTargetVolume, kPartitionBackupDir);
    }
    UPDTRemoveStagedFiles();
    return restored;
}

// The backup of a run whose flash stage finished is no longer needed.
void FlashStageEnded(const Run &run)
{
    if (!run.flashDone)
        return;
    if (gfUbifs || gfEmmc)
        BackupDone(gszTargetVolume, kBootBackupDir);
    if (!gfUbifs)
        BackupDone(gszTargetVolume, kPartitionBackupDir);
}

void RemoveBackupTree()
{
    char path[kUpdateDirSize + 16];
    BackupPath(gszTargetVolume, kPartitionBackupDir, path, sizeof(path));
    // A run that neither finished the flash nor put it back (one without a
    // flash stage, a group update) leaves an unfinished update's backup.
    // Anything else at the name is moved aside in one step, then removed.
    if (UPDTBackupDirRemove(path) == 1)
        LogKeptBackup(gszTargetVolume, kPartitionBackupDir);
}

void CleanUp(Run &run)
{
    int status = MtdDriverBuffer(0);
    if (status != 0)
        run.status = status;
    run.fisDir.reset();
    if (fchdir(run.savedDir.get()) != 0)
        run.status = kStatusReenterDir;
    run.savedDir.reset();
}

// True when the options ask for the usage text before anything getopt
// refuses; the real reading of the options starts afresh afterwards.
bool AsksForUsage(int argc, char **argv)
{
    const int savedOpterr = opterr;
    opterr = 0;
    bool usage = false;
    int option;
    while ((option = getopt(argc, argv, kOptions)) != -1 && option != '?') {
        if (option == 'h') {
            usage = true;
            break;
        }
    }
    opterr = savedOpterr;
    optind = 0; // makes getopt start over
    return usage;
}

// A run that finds another one under way leaves the progress file, the
// message file, the update log and the mounts to it.
int RefuseSecondRun()
{
    VLOG_ERR("updater: another update is running (%s is locked), nothing done", kRunLockFile);
    std::fprintf(stderr, "updater: another update is running, nothing done\n");
    return kStatusBusy;
}

int EndOfRun(const Run &run)
{
    if (run.status == kStatusSuccess) {
        UPDTSetProgress(run.phase, 0);
        return kStatusSuccess;
    }
    char text[64];
    std::snprintf(text, sizeof(text), "Failed to accomplish the update! (errno = %d)", run.status);
    VLOG_ERR("%s", text);
    UPDTWriteUpdateLog(text);
    UPDTSetProgress(run.phase, -run.status);
    return run.status;
}

} // namespace

int UPDTMain(int argc, char **argv)
{
    // An ignored SIGCHLD inherited from the caller would make every wait for
    // a child, and so every command, fail.
    signal(SIGCHLD, SIG_DFL);
    vumo::UniqueFd runLock;
    const int locked = UPDTLockRun(kRunLockFile, &runLock);
    if (locked == 1) {
        if (AsksForUsage(argc, argv)) {
            PrintUsage();
            return 0;
        }
        return RefuseSecondRun();
    }
    if (locked < 0)
        VLOG_ERR("updater: cannot lock %s [%m]", kRunLockFile);

    gfUbifs = VLIBCSupportUbifsVolume();
    gfEmmc = VLIBCConfIsYes("support_emmc_boot");
    VLOG_ERR("Start of the updater...");
    UPDTSetProgress('A', 0);
    UPDTTrimUpdateLog();
    UPDTWriteUpdateLog("Start of the update...");

    Run run;
    run.programPath = argc > 0 ? argv[0] : nullptr;
    std::snprintf(gszTargetVolume, sizeof(gszTargetVolume), "%s", kDefaultVolume);
    bool checkMode = false;
    int option;
    while ((option = getopt(argc, argv, kOptions)) != -1) {
        switch (option) {
        case 'h':
            PrintUsage();
            return kStatusSuccess;
        case 'g':
            gfGroupUpdate = 1;
            break;
        case 'x':
            run.alwaysUnpack = 1;
            break;
        case 's':
            run.letterS = 1;
            break;
        case 'r':
            run.keepList = 1;
            std::snprintf(gszTargetVolume, sizeof(gszTargetVolume), "%s", optarg);
            break;
        case 'v':
            std::snprintf(gszTargetVolume, sizeof(gszTargetVolume), "%s", optarg);
            break;
        case 'd':
            checkMode = true;
            std::snprintf(gszTargetVolume, sizeof(gszTargetVolume), "%s", optarg);
            break;
        default:
            VLOG_ERR("updater: invalid option [%c]", option);
            return RefuseCommandLine();
        }
    }
    if (!CheckCommandLinePaths(run.programPath, checkMode))
        return RefuseCommandLine();

    if (access(kInitrd, F_OK) != 0)
        gfNetworkInstall = 1;
    if (gfNetworkInstall && access(kDisableNcqScript, F_OK) == 0) {
        if (UPDTRunShell(kDisableNcqScript, UPDTStatusRead::kExitCode) == 0)
            VLOG_ERR("Disable NCQ done");
    }
    if (checkMode) {
        if (!gfNetworkInstall) {
            VLOG_ERR("Bad parameters: is network install: %d", gfNetworkInstall);
            return kStatusBadCommandLine;
        }
        return CheckMode();
    }

    // The scratch names of the run, where no other user can plant one.
    if (UPDTRunDirMake() != 0)
        return RefuseCommandLine();

    const Next next = RunStages(run);
    switch (next) {
    case Next::kSuccess:
        FlashStageEnded(run);
        RemoveBackupTree();
        CleanUp(run);
        break;
    case Next::kRollBack:
        if (RollBack(run))
            RemoveBackupTree();
        CleanUp(run);
        break;
    case Next::kCleanUp:
        CleanUp(run);
        break;
    case Next::kEnd:
        break;
    case Next::kRefused:
        UPDTRunDirRemove();
        if (fchdir(run.savedDir.get()) != 0)
            VLOG_ERR("fail to return to the starting directory");
        return RefuseCommandLine();
    }
    UPDTRunDirRemove();
    return EndOfRun(run);
}
