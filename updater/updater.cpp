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
#include "updater/custody.h"
#include "updater/driver.h"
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
#include <linux/openat2.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace driver;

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
constexpr const char *kUbifsRootVolume = "ubi0:rootfs";
constexpr const char *kUnfinishedMessage =
    "An earlier update did not finish. Please install a complete firmware package first.";

// The device kernel's call that reserves (1) or releases (0) the MTD driver's
// buffer; kernels without it answer ENOSYS, which is fine.
constexpr long kSysMtdBuffer = 405;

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
    char why[4096] = {};
    if (!UPDTIsSafeTargetVolume(gszTargetVolume, why, sizeof(why))) {
        VLOG_ERR("updater: unsafe target volume [%s]", gszTargetVolume);
        // The updater's own backups would live there: no copy makes such a
        // volume safe, so the user is told why the update stops.
        if (why[0] != '\0') {
            char text[4200];
            std::snprintf(text, sizeof(text), "The update cannot use the volume %s: it %s.", gszTargetVolume, why);
            UPDTReportRefusal(text);
        }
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

// dir/VERSION opened for reading without leaving dir (a link may lead to
// another file inside it, as the package checks allow), never blocking on
// a FIFO; -1 when that cannot be. Kernels without openat2 get no link.
int OpenVersionInside(const char *dir)
{
    vumo::UniqueFd at(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at)
        return -1;
    struct open_how how {};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, at.get(), "VERSION", &how, sizeof(how)));
    if (fd < 0 && errno == ENOSYS)
        fd = openat(at.get(), "VERSION", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    return fd;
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
            // The package's VERSION is no link out of it, as in a normal run;
            // whoever owns the directory may swap the name meanwhile, so it
            // is opened once, inside the directory, and read from there.
            char shown[kTargetVolumeSize + 16];
            std::snprintf(shown, sizeof(shown), "%s/VERSION", gszTargetVolume);
            if (UPDTCheckPackageFilesIn(gszTargetVolume, false, false, false, false) == kStatusPatchVersion) {
                status = kStatusPatchVersion;
            } else {
                vumo::UniqueFd version(OpenVersionInside(gszTargetVolume));
                if (UPDTGetPatchVersionFd(version.get(), shown, &package, &error) != 0)
                    status = error;
                else if (UPDTCheckVersion(&disk, &package, 1, 1, &error) != 0)
                    status = error;
            }
        }
    }
    UPDTUmount(kRootMount);
    return status;
}

} // namespace

namespace driver {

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
    std::snprintf(gszUpdateDir, sizeof(gszUpdateDir), "%s", cwd);
    // Everything the run reads from the directory it holds must be root's:
    // nobody else may add, swap or remove names in it, nor rename it or a
    // parent. An upload often is not; its files are then copied into a
    // directory of root's before any of them is read, and the run goes on
    // from there.
    char why[4096];
    if (UPDTOnlyRootWritesDir(run.packageDir.get(), cwd, why, sizeof(why)))
        return Next::kSuccess;
    VLOG_ERR("update directory [%s] %s: its files are copied before they are read", cwd, why);
    vumo::UniqueFd copy;
    const int status =
        UPDTTakeIntoCustody(run.packageDir.get(), cwd, &run.custody, &copy, gszUpdateDir, sizeof(gszUpdateDir));
    if (status != 0)
        return Fail(run, status, 'A', Next::kCleanUp);
    run.packageDir = std::move(copy);
    if (fchdir(run.packageDir.get()) != 0) {
        int saved = errno;
        VLOG_ERR("fail to chdir, errno = %d, %s", saved, std::strerror(saved));
        return Fail(run, kStatusEnterUpdateDir, 'A', Next::kCleanUp);
    }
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

} // namespace driver

namespace {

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
    // A package that leaves the flash alone cannot settle what an unfinished
    // update left there, and would report success over it.
    if (noFlash && UnfinishedUpdateLeft()) {
        VLOG_ERR("an earlier update did not finish: a package without flash images cannot be installed over it");
        UPDTSetExtraMessage(kUnfinishedMessage);
        return Fail(run, kStatusBackup, 'A', Next::kCleanUp);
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
    UPDTSweepLeftovers();

    const Next next = RunStages(run);
    switch (next) {
    case Next::kSuccess:
        FlashStageEnded(run);
        RemoveBackupTree(run);
        CleanUp(run);
        break;
    case Next::kRollBack:
        if (RollBack(run))
            RemoveBackupTree(run);
        CleanUp(run);
        break;
    case Next::kCleanUp:
        CleanUp(run);
        break;
    case Next::kEnd:
        break;
    case Next::kRefused:
        UPDTReleaseCustody(&run.custody);
        UPDTRunDirRemove();
        if (fchdir(run.savedDir.get()) != 0)
            VLOG_ERR("fail to return to the starting directory");
        return RefuseCommandLine();
    }
    UPDTReleaseCustody(&run.custody);
    UPDTRunDirRemove();
    return EndOfRun(run);
}
