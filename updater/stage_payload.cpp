#include "updater/stage_payload.h"

#include "core/execute.h"
#include "core/exit_status.h"
#include "core/plain_name.h"
#include "core/progress.h"
#include "core/safe_path.h"
#include "core/scratch_file.h"
#include "flash/patch_info.h"
#include "lib/raii.h"
#include "lib/vlibc_cap.h"
#include "lib/vlibc_err.h"
#include "lib/vlibc_fs.h"
#include "lib/vlibc_io.h"
#include "lib/vlibc_proc.h"
#include "lib/vlog.h"
#include "updater/run_state.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Unpacking needs this much room on the volume beyond the unpacked sizes.
constexpr int64_t kReserveKB = 10240;
constexpr const char *kMigrationDir = "/.vumo/patch";
constexpr int kNameSlot = 64;
constexpr int kNamesSize = 1024;

// The archive, named in the package directory (the working directory).
constexpr const char *kArchive = "hda1.tgz";

// Staged names on the target volume, in the order they are removed.
constexpr const char *kStagedTar = "VumoUpgrade.tar";
constexpr const char *kStagedTarGz = "VumoUpgrade.tar.gz";
constexpr const char *kStagedPackages = "VumoUpgradePackages";
constexpr const char *kStagedIndexdb = "VumoUpgradeIndexdb.tgz";
constexpr const char *kStagedHdpack = "VumoUpgradeVumohdpackImg.tgz";
// The archive grows under these names and gets its final one only when it
// is complete: a run killed half-way leaves nothing the next boot would take
// for the new system.
constexpr const char *kPartialTar = ".VumoUpgrade.tar.part";
constexpr const char *kPartialTarGz = ".VumoUpgrade.tar.gz.part";

// Sum of the four unpacked sizes. The package states them and the analysis
// bounds only some, so the sum stops at the largest value instead of wrapping
// into a small or negative one.
int64_t TotalExtractKB(const UPDT_PATCH_VERSION *patch)
{
    int64_t total = 0;
    for (int64_t size : {patch->extractSize, patch->packageExtractSize, patch->indexdbExtractSize,
                         patch->vumohdpackImgExtractSize}) {
        if (size > 0 && total > INT64_MAX - size)
            return INT64_MAX;
        if (size < 0 && total < INT64_MIN - size)
            return INT64_MIN;
        total += size;
    }
    return total;
}

} // namespace

bool UPDTShouldUnpack(int alwaysUnpack, const UPDT_PATCH_VERSION *patch)
{
    if (alwaysUnpack)
        return true;
    int64_t total = TotalExtractKB(patch);
    if (total < 1) {
        VLOG_ERR("Bad parameters %lld", static_cast<long long>(total));
        return false;
    }
    struct statfs fs;
    if (statfs(gszTargetVolume, &fs) != 0) {
        VLOG_ERR("Failed to statfs %s [%m]", gszTargetVolume);
        return false;
    }
    uint64_t freeKB = static_cast<uint64_t>(fs.f_bsize) * static_cast<uint64_t>(fs.f_bavail) / 1024;
    uint64_t needKB = static_cast<uint64_t>(total) + static_cast<uint64_t>(kReserveKB);
    if (needKB <= freeKB)
        return true;
    VLOG_ERR("Require %llu KB > free space %llu KB", static_cast<unsigned long long>(needKB),
             static_cast<unsigned long long>(freeKB));
    return false;
}

namespace {

// Renames partial to finalPath when partial still names the file open at
// fd, without replacing whatever may have appeared at finalPath meanwhile.
bool RenameOwnFile(int fd, const char *partial, const char *finalPath)
{
    struct stat opened {};
    struct stat named {};
    if (fstat(fd, &opened) != 0 || lstat(partial, &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino) {
        errno = ESTALE;
        return false;
    }
    if (renameat2(AT_FDCWD, partial, AT_FDCWD, finalPath, RENAME_NOREPLACE) == 0)
        return true;
    // Some file systems know no such flag; the name was cleared just before.
    return errno == EINVAL && rename(partial, finalPath) == 0;
}

// Syncs the target volume's directory, so that a name given or taken there
// outlives a power cut. false (logged) when the volume does not say so.
bool SyncTargetDir()
{
    vumo::UniqueFd dir(open(gszTargetVolume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir && fsync(dir.get()) == 0)
        return true;
    VLOG_ERR("sync %s fail [%m]", gszTargetVolume);
    return false;
}

// Gives the complete file open at fd, written under the partial name, its
// final name on the target volume. The volume is shared ground: whatever
// stands at the final name goes first, and the name gets this very file
// (linked from the descriptor), not whatever another user may have put at
// the partial name since. The file's data is on the disk before the name
// is, and the name before the caller goes on: a disk cache that loses power
// would otherwise keep a final name over a short or empty archive, which
// the next boot would take for the new system.
bool Publish(int fd, const char *partial, const char *name)
{
    if (fsync(fd) != 0) {
        VLOG_ERR("sync %s fail [%m]", partial);
        return false;
    }
    char finalPath[kTargetVolumeSize + 32];
    std::snprintf(finalPath, sizeof(finalPath), "%s/%s", gszTargetVolume, name);
    if (UPDTRemoveName(finalPath) != 0) {
        VLOG_ERR("remove %s fail [%m]", finalPath);
        return false;
    }
    if (linkat(fd, "", AT_FDCWD, finalPath, AT_EMPTY_PATH) != 0) {
        char self[64];
        std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
        if (linkat(AT_FDCWD, self, AT_FDCWD, finalPath, AT_SYMLINK_FOLLOW) != 0) {
            // A file system without hard links (vfat): the partial name
            // itself moves, once it is known to still be this very file.
            if ((errno == EPERM || errno == EOPNOTSUPP) && RenameOwnFile(fd, partial, finalPath))
                return SyncTargetDir();
            VLOG_ERR("link %s to %s fail [%m]", partial, finalPath);
            return false;
        }
    }
    if (UPDTRemoveName(partial) != 0)
        VLOG_ERR("remove %s fail [%m]", partial);
    return SyncTargetDir();
}

// A fresh file of ours at the partial name, for writing; logged when it
// cannot be made.
int CreatePartial(const char *partial)
{
    const int fd = UPDTScratchFileCreate(partial, 0644);
    if (fd < 0)
        VLOG_ERR("create %s fail [%m]", partial);
    return fd;
}

// Waits up to a second for the child behind pidfd to end; without a pidfd
// (an older kernel) it just sleeps the second.
void WaitForChild(int pidfd)
{
    if (pidfd < 0) {
        sleep(1);
        return;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t deadline = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + 1000;
    for (;;) {
        struct pollfd child = {pidfd, POLLIN, 0};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t left = deadline - (static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
        if (left <= 0)
            return;
        const int ready = poll(&child, 1, static_cast<int>(left));
        if (ready >= 0 || errno != EINTR)
            return;
    }
}

// xz runs in a child while this process reports the growing destination.
// It writes to a file this process made and opened: no path of the shared
// volume is ever opened by the shell.
bool Unpack(const UPDT_PATCH_VERSION *patch)
{
    VLOG_ERR("Decompress hda1.tgz to VumoUpgrade.tar");
    // The target volume is bounded to 31 characters.
    char partial[kTargetVolumeSize + 32];
    std::snprintf(partial, sizeof(partial), "%s/%s", gszTargetVolume, kPartialTar);
    vumo::UniqueFd out(CreatePartial(partial));
    if (!out)
        return false;
    pid_t pid = VLIBCProcForkCloseIo();
    if (pid < 0) {
        VLOG_ERR("VLIBCProcFork fail[0x%04X %s:%d]", static_cast<unsigned>(VLIBCErrGet()), VLIBCErrFileGet(),
                 static_cast<int>(VLIBCErrLineGet()));
        return false;
    }
    if (pid == 0) {
        char command[4096];
        // Named in the package directory, the working directory the child
        // keeps: a rename of the package's path cannot lead xz elsewhere.
        std::snprintf(command, sizeof(command), "/usr/bin/xz -cd %s", kArchive);
        if (dup2(out.get(), STDOUT_FILENO) < 0 || UPDTExecute(command) != 0) {
            VLOG_ERR("UPDTExecute(%s) fail.", command);
            _exit(1);
        }
        _exit(0);
    }
    // Readable once the child has ended, so the poll below ends with it.
    vumo::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    int64_t size = 0;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 && Publish(out.get(), partial, kStagedTar);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        struct stat st;
        if (fstat(out.get(), &st) == 0)
            size = static_cast<int64_t>(st.st_size);
        UPDTSetProgress('C', UPDTUnpackProgress(size, patch->extractSize));
        WaitForChild(pidfd.get());
    }
}

// Whether the package and the target volume share a file system, where a
// move is a single rename and cannot leave half a file.
bool SameFileSystem()
{
    struct stat package;
    struct stat volume;
    return stat(".", &package) == 0 && stat(gszTargetVolume, &volume) == 0 && package.st_dev == volume.st_dev;
}

// Copies the archive into a file of ours on the target volume.
bool CopyArchive(const char *source, int out)
{
    vumo::UniqueFd in(VLIBCFileOpenRegular(source, 0, nullptr));
    if (!in) {
        VLOG_ERR("open %s/%s fail [%m]", gszUpdateDir, source);
        return false;
    }
    if (VLIBCFileCopy(in.get(), out) != 0 || fsync(out) != 0) {
        VLOG_ERR("copy %s/%s fail [%m]", gszUpdateDir, source);
        return false;
    }
    return true;
}

bool Move()
{
    VLOG_ERR("Move hda1.tgz to %s", kStagedTarGz);
    const char *source = kArchive;
    if (SameFileSystem()) {
        // One rename, which replaces the name (never moves into what stands
        // there) and cannot leave half a file.
        char finalPath[kTargetVolumeSize + 32];
        std::snprintf(finalPath, sizeof(finalPath), "%s/%s", gszTargetVolume, kStagedTarGz);
        if (UPDTRemoveName(finalPath) == 0 && rename(source, finalPath) == 0) {
            // The archive is whole under one name or the other whatever
            // becomes of the rename; only the staged name waits for the sync.
            SyncTargetDir();
            return true;
        }
        VLOG_ERR("rename %s to %s fail [%m]", source, finalPath);
        return false;
    }
    // Across file systems the copy grows under a partial name and gets the
    // final one when complete and on the disk; only then does the package
    // let the archive go.
    char partial[kTargetVolumeSize + 32];
    std::snprintf(partial, sizeof(partial), "%s/%s", gszTargetVolume, kPartialTarGz);
    vumo::UniqueFd out(CreatePartial(partial));
    if (!out || !CopyArchive(source, out.get()) || !Publish(out.get(), partial, kStagedTarGz))
        return false;
    if (unlink(source) != 0)
        VLOG_ERR("unlink %s fail [%m]", source);
    return true;
}

// Optional companions of the archive; a failed move is only logged. What
// stands at the staged name (an earlier run's copy, another user's link or
// directory) is removed first, and the move replaces the name: a second
// update never nests its packages inside the first one's.
void MoveCompanions()
{
    struct Companion {
        const char *source;
        const char *staged;
        mode_t type;
    };
    static constexpr Companion kCompanions[] = {
        {"packages", kStagedPackages, S_IFDIR},
        {"indexdb.tgz", kStagedIndexdb, S_IFREG},
        {"vumohdpack_img.tgz", kStagedHdpack, S_IFREG},
    };
    for (const Companion &c : kCompanions) {
        const char *path = c.source;
        struct stat st {};
        if (lstat(path, &st) != 0)
            continue;
        // A companion is a package file like the others: a link (moved as
        // it is, it would lead wherever its text says from the volume) or a
        // file of another kind is not staged.
        if ((st.st_mode & S_IFMT) != c.type) {
            VLOG_ERR("package file [%s] is %s, not staged", c.source,
                     S_ISLNK(st.st_mode) ? "a symbolic link"
                                         : (c.type == S_IFDIR ? "not a directory" : "not a regular file"));
            continue;
        }
        char staged[kTargetVolumeSize + 32];
        std::snprintf(staged, sizeof(staged), "%s/%s", gszTargetVolume, c.staged);
        bool moved = UPDTRemoveName(staged) == 0;
        if (moved && rename(path, staged) != 0) {
            // Another file system: mv copies, onto the name itself (-T).
            char command[4096];
            std::snprintf(command, sizeof(command), "/bin/mv -f -T %s %s", path, staged);
            moved = errno == EXDEV && UPDTExecute(command) == 0;
        }
        if (!moved)
            VLOG_ERR("mv %s to %s/%s fail.", c.source, gszTargetVolume, c.staged);
    }
}

// Copies the system patch files onto the disk's system root, where a later
// system migration finds them. Nothing here changes the run's result.
void BackupForMigration(const char *names, int count)
{
    char device[32] = {};
    DiskSysDevicePathGet(device, sizeof(device));
    if (UPDTMountRootPartition(device) != 0) {
        VLOG_ERR("fail to mount root partition at %s", kRootMount);
        return;
    }
    char backupDir[64];
    std::snprintf(backupDir, sizeof(backupDir), "%s%s", kRootMount, kMigrationDir);
    struct statfs fs;
    if (statfs(kRootMount, &fs) != 0) {
        VLOG_ERR("failed to statfs %s", kRootMount);
        VLOG_ERR("not enough space for backup vumo image.");
        return;
    }
    int64_t room = static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_bavail);
    bool counted = true;
    for (int i = 0; i < count; ++i) {
        const char *name = names + i * kNameSlot;
        struct stat st;
        if (stat(name, &st) != 0) {
            VLOG_ERR("can't stat file %s", name);
            counted = false;
            break;
        }
        room -= static_cast<int64_t>(st.st_blocks) * 512;
    }
    if (counted && room < 0)
        VLOG_ERR("not enough space.");

    // The disk's system is another root: an absolute link at either name
    // would lead the removal and the copies into this system's own files.
    char vumoDir[64];
    std::snprintf(vumoDir, sizeof(vumoDir), "%s/.vumo", kRootMount);
    for (const char *name : {static_cast<const char *>(vumoDir), static_cast<const char *>(backupDir)}) {
        struct stat st;
        if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
            VLOG_ERR("%s is a symbolic link, not followed", name);
            VLOG_ERR("fail to make vumo boot folder (%s).", backupDir);
            return;
        }
    }
    char command[1024];
    std::snprintf(command, sizeof(command), "/bin/rm -rf %s", backupDir);
    int code = UPDTRunShell(command, UPDTStatusRead::kExitCode);
    if (code != 0)
        VLOG_ERR("fail to clear vumo boot folder (%s). WEXITSTATUS()=%d", backupDir, code);
    std::snprintf(command, sizeof(command), "/bin/mkdir -p %s", backupDir);
    errno = 0;
    code = UPDTRunShell(command, UPDTStatusRead::kExitCode);
    if (code != 0 && errno != EEXIST) {
        VLOG_ERR("fail to create vumo boot folder (%s). WEXITSTATUS()=%d", backupDir, code);
        VLOG_ERR("fail to make vumo boot folder (%s).", backupDir);
        return;
    }
    for (int i = 0; i < count; ++i) {
        const char *name = names + i * kNameSlot;
        // File names come from the package; only plain ones go to the shell
        // (a leading '-' would make an option of cp).
        if (!UPDTIsPlainName(name)) {
            char shown[4 * kNameSlot + 1];
            UPDTEscapeName(name, shown, sizeof(shown));
            VLOG_ERR("skip unsafe file name [%s]", shown);
            continue;
        }
        std::snprintf(command, sizeof(command), "/bin/cp -f %.63s %s", name, backupDir);
        code = UPDTRunShell(command, UPDTStatusRead::kExitCode, {name});
        if (code != 0) {
            VLOG_ERR("fail to backup image files. file(%s), to path(%s), WEXITSTATUS()=%d", name, backupDir, code);
            VLOG_ERR("fail to back up image to %s", backupDir);
            return;
        }
    }
    VLOG_ERR("successfully backup image for System Migration in path (%s).", backupDir);
}

void MigrationBackup()
{
    char names[kNamesSize] = {};
    int count = 0;
    if (VUMOSystemPatchFileGet(".", names, sizeof(names), &count) < 0)
        VLOG_ERR("fail to get system patch file names");
    else
        BackupForMigration(names, count);
    UPDTUmount(kRootMount);
}

} // namespace

int UPDTUnpackProgress(int64_t sizeBytes, int64_t expectedKB)
{
    if (expectedKB <= 0)
        return 0;
    int64_t percent = (sizeBytes / 1024) * 100 / expectedKB;
    double value = 0.7 * static_cast<double>(percent);
    // The record is capped at 100 anyway; capping here keeps the conversion
    // defined for a package that understates its size.
    return value > 100.0 ? 100 : static_cast<int>(value);
}

int UPDTStagePayload(int alwaysUnpack, const UPDT_PATCH_VERSION *patch)
{
    if (access(kArchive, F_OK) == 0) {
        // A run cut off earlier may have left a partial archive taking room.
        for (const char *name : {kPartialTar, kPartialTarGz}) {
            char path[kTargetVolumeSize + 32];
            std::snprintf(path, sizeof(path), "%s/%s", gszTargetVolume, name);
            if (UPDTRemoveName(path) != 0)
                VLOG_ERR("unlink %s fail [%m]", path);
        }
        bool staged = UPDTShouldUnpack(alwaysUnpack, patch) ? Unpack(patch) : Move();
        if (!staged) {
            UPDTRemoveStagedFiles();
            return kStatusStaging;
        }
    }
    UPDTSetProgress('C', 70);
    MoveCompanions();
    if (!gfUbifs && !VLIBCIsUsbKiosk())
        MigrationBackup();
    return 0;
}

void UPDTRemoveStagedFiles()
{
    // By name, never through it: a link at a staged name goes, not what it
    // points to.
    for (const char *name :
         {kStagedTar, kStagedTarGz, kStagedPackages, kStagedIndexdb, kStagedHdpack, kPartialTar, kPartialTarGz}) {
        char path[4096];
        std::snprintf(path, sizeof(path), "%s/%s", gszTargetVolume, name);
        if (UPDTRemoveName(path) == 0)
            continue;
        if (name == kStagedPackages)
            VLOG_ERR("remove %s fail [%m]", path);
        else
            VLOG_ERR("unlink %s fail [%m]", path);
    }
}
