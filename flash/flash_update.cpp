// Backup of the raw flash partitions, their programming with read-back
// verification, and the roll-back from the backup.
#include "flash/flash_update.h"
#include "core/backup_dir.h"
#include "core/backup_manifest.h"
#include "core/execute.h"
#include "core/progress.h"
#include "core/run_paths.h"
#include "flash/flash_update_internal.h"
#include "flash/patch_info.h"
#include "lib/raii.h"
#include "lib/vlibc_io.h"
#include "lib/vlog.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// "module:line(function) " as the programming steps log.
#define FLOG(fmt, ...) syslog(LOG_ERR, "%s:%d(%s) " fmt, VMODULE, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

uint64_t gProgressTotal;
uint64_t gProgressDone;
uint64_t gProgressBase;

namespace {

constexpr uint32_t kEraseStep = 0x80000; // erase in 512 KiB steps so progress moves
constexpr int kAttempts = 3;
constexpr size_t kWriteChunk = 0x4000;
constexpr size_t kVerifyChunk = 0x2000;
// The backup reads the flash in 128 KiB pieces: each read is a request to
// the driver, and 16 KiB ones made it eight times as many.
constexpr size_t kBackupChunk = 0x20000;

MTD_FIS_ENTRY MakeFisEntry(const char *name, uint32_t flashBase, uint32_t size, uint32_t dataLength)
{
    MTD_FIS_ENTRY entry{};
    std::snprintf(entry.name, sizeof(entry.name), "%.15s", name);
    entry.flash_base = flashBase;
    entry.size = size;
    entry.data_length = dataLength;
    return entry;
}

// Erases the partition in 512 KiB steps and then single erase blocks; a
// failed step is logged and the erasing goes on. false when the rest is not
// made of whole erase blocks.
bool EraseInSteps(const char *device, uint32_t size, uint32_t eraseSize)
{
    uint32_t rest = size % kEraseStep;
    if (rest % eraseSize != 0) {
        syslog(LOG_ERR, "%s: VUMOMTDErasePartition() fail, Erase MTD rest of size fail !!", "UPDTDoPatch");
        return false;
    }
    uint32_t offset = 0;
    auto step = [&](uint32_t length) {
        if (VUMOMTDOps()->erasePartitionRange(device, offset, length) != 0)
            syslog(LOG_ERR, "%s: VUMOMTDErasePartitionRange() %d - %d fail", "UPDTDoPatch", static_cast<int>(offset),
                   static_cast<int>(offset + length));
        offset += length;
        gProgressDone += 5ULL * length;
        UPDTReportFlashProgress();
    };
    for (uint32_t i = 0; i < size / kEraseStep; ++i)
        step(kEraseStep);
    while (offset < size)
        step(eraseSize);
    return true;
}

} // namespace

uint64_t UPDTFlashProgressTotal(uint64_t bytes)
{
    return static_cast<uint64_t>(static_cast<double>(bytes) * 7.7);
}

int UPDTFlashProgressValue(uint64_t done, uint64_t total)
{
    // done * 40 stays far from overflow: flash sizes are 32-bit. Erasing
    // counts whole partitions, so the sum passes 100 long before the last
    // image is written and read back; 100 is said only once the flash is
    // done, since a user who sees it may cut the power.
    uint64_t value = 60 + done * 40 / total;
    return value > kFlashProgressMax ? kFlashProgressMax : static_cast<int>(value);
}

void UPDTReportFlashProgress()
{
    if (gProgressTotal == 0)
        return;
    UPDTSetProgress('P', UPDTFlashProgressValue(gProgressDone, gProgressTotal));
}

namespace {

// The image and the device of a copy or verify, and its buffer; failures
// are logged under the operation's name.
struct Transfer {
    vumo::UniqueFd image;
    vumo::UniqueFd device;
    vumo::UniqueMalloc<unsigned char> buffer;
};

bool OpenTransfer(const char *op, const char *src, const char *shown, const char *dst, int dstMode, size_t bufferSize,
                  Transfer &t)
{
    t.image.reset(open(src, O_RDONLY | O_CLOEXEC));
    if (!t.image) {
        syslog(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", VMODULE, __LINE__, op, shown, errno,
               std::strerror(errno));
        return false;
    }
    t.device.reset(VUMOMTDOps()->open(dst, dstMode));
    if (!t.device) {
        syslog(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", VMODULE, __LINE__, op, dst, errno, std::strerror(errno));
        return false;
    }
    t.buffer.reset(static_cast<unsigned char *>(std::malloc(bufferSize)));
    if (!t.buffer) {
        syslog(LOG_ERR, "%s:%d(%s) malloc [%zd] fail: (%d) %s.", VMODULE, __LINE__, op,
               static_cast<ssize_t>(bufferSize), errno, std::strerror(errno));
        return false;
    }
    return true;
}

// Reads the next piece of the image: its size, 0 at the end, -1 (logged) on
// a read error.
ssize_t ReadImage(const char *op, int fd, const char *src, unsigned char *buffer, size_t chunk)
{
    errno = 0;
    ssize_t n = read(fd, buffer, chunk);
    if (n < 0)
        syslog(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", VMODULE, __LINE__, op, src, errno,
               std::strerror(errno));
    return n;
}

// At the end of the image: 0 when it held exactly length bytes. Anything
// else is a failure, since the FIS entry will claim length bytes.
int ImageEnded(const char *op, const char *src, uint64_t done, uint64_t length)
{
    if (done == length)
        return 0;
    syslog(LOG_ERR, "%s:%d(%s) read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", VMODULE, __LINE__, op,
           src, static_cast<long long>(done), static_cast<long long>(length), errno, std::strerror(errno));
    return -1;
}

} // namespace

namespace {

// Passes the image src over the start of the device dst: writes it, or
// (verify) reads the device back and compares; progress counts the bytes as
// the programming does (the roll-back reports none).
int PassImage(const char *op, const char *src, const char *dst, uint64_t length, size_t chunk, bool progress,
              bool verify)
{
    if (src == nullptr || dst == nullptr || length == 0 || chunk == 0)
        return -1;
    Transfer t;
    // A package image is named in the working directory (the package
    // directory the run holds); messages name it by where it stands.
    char shown[4096];
    char cwd[3840];
    if (src[0] != '/' && getcwd(cwd, sizeof(cwd)) != nullptr)
        std::snprintf(shown, sizeof(shown), "%s/%s", cwd, src);
    else
        std::snprintf(shown, sizeof(shown), "%s", src);
    if (!OpenTransfer(op, src, shown, dst, verify ? O_RDONLY : O_WRONLY, chunk, t))
        return -1;
    vumo::UniqueMalloc<unsigned char> flash(verify ? static_cast<unsigned char *>(std::malloc(chunk)) : nullptr);
    if (verify && !flash) {
        syslog(LOG_ERR, "%s:%d(%s) malloc [%zd] fail: (%d) %s.", VMODULE, __LINE__, op, static_cast<ssize_t>(chunk),
               errno, std::strerror(errno));
        return -1;
    }
    uint64_t done = 0;
    for (;;) {
        ssize_t n = ReadImage(op, t.image.get(), shown, t.buffer.get(), chunk);
        if (n == 0)
            return ImageEnded(op, shown, done, length);
        if (n < 0)
            return -1;
        errno = 0;
        if (!verify && VUMOMTDOps()->write(t.device.get(), t.buffer.get(), static_cast<size_t>(n)) != n) {
            syslog(LOG_ERR, "%s:%d(%s) write file [%s] error: (%d) %s.", VMODULE, __LINE__, op, dst, errno,
                   std::strerror(errno));
            return -1;
        }
        if (verify && VUMOMTDOps()->read(t.device.get(), flash.get(), static_cast<size_t>(n)) != n) {
            syslog(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", VMODULE, __LINE__, op, dst, errno,
                   std::strerror(errno));
            return -1;
        }
        if (verify && std::memcmp(t.buffer.get(), flash.get(), static_cast<size_t>(n)) != 0) {
            syslog(LOG_ERR, "%s:%d(%s) compare file [%s] vs [%s] error at offset 0x%lld", VMODULE, __LINE__, op, shown,
                   dst, static_cast<long long>(done));
            return -1;
        }
        done += static_cast<uint64_t>(n);
        if (progress) {
            gProgressDone += static_cast<uint64_t>(n);
            UPDTReportFlashProgress();
        }
    }
}

int CopyToDevice(const char *op, const char *src, const char *dst, uint64_t length, size_t chunk, bool progress)
{
    return PassImage(op, src, dst, length, chunk, progress, false);
}

int VerifyDevice(const char *op, const char *src, const char *dst, uint64_t length, size_t chunk, bool progress)
{
    return PassImage(op, src, dst, length, chunk, progress, true);
}

} // namespace

int UPDTCopyFile(const char *src, const char *dst, uint64_t length, size_t chunk)
{
    return CopyToDevice(__func__, src, dst, length, chunk, true);
}

int UPDTVerifyFile(const char *src, const char *dst, uint64_t length, size_t chunk)
{
    return VerifyDevice(__func__, src, dst, length, chunk, true);
}

namespace {

void PartitionBackupPath(char *path, size_t size)
{
    std::snprintf(path, size, "%s/%s", gszTargetVolume, kPartitionBackupDir);
}

// The name of file in the backup directory dirFd for the routines that take
// a path: resolved through the descriptor, whatever the names above it
// have become since the directory was checked.
void BackupFilePath(int dirFd, const char *file, char *path, size_t size)
{
    std::snprintf(path, size, "/proc/self/fd/%d/%s", dirFd, file);
}

void CopyName(const FIS_DIR_ENTRY &entry, char (&name)[sizeof(FIS_DIR_ENTRY::name) + 1])
{
    std::memset(name, 0, sizeof(name));
    std::memcpy(name, entry.name, sizeof(entry.name));
}

// Copies the whole partition device into file of the backup directory
// dirFd, made here exclusively: 0 with the size and CRC of what was read
// from the flash, or -1 (logged). The copy is read back once it is synced.
int SavePartition(const char *device, int dirFd, const char *file, uint64_t *size, uint32_t *crc)
{
    vumo::UniqueFd from(VUMOMTDOps()->open(device, O_RDONLY));
    vumo::UniqueFd to(openat(dirFd, file, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    vumo::UniqueMalloc<unsigned char> buffer(static_cast<unsigned char *>(std::malloc(kBackupChunk)));
    if (!from || !to || !buffer) {
        VLOG_FN(LOG_ERR, "fail to copy [%s] to [%s], errno = %d", device, file, errno);
        return -1;
    }
    uint64_t total = 0;
    uint32_t sum = 0;
    for (;;) {
        const ssize_t n = VUMOMTDOps()->read(from.get(), buffer.get(), kBackupChunk);
        if (n == 0)
            break;
        if (n < 0 || VLIBCWriteFull(to.get(), buffer.get(), static_cast<size_t>(n)) != n) {
            VLOG_FN(LOG_ERR, "fail to copy [%s] to [%s], errno = %d", device, file, errno);
            return -1;
        }
        sum = UPDTCrc32(sum, buffer.get(), static_cast<size_t>(n));
        total += static_cast<uint64_t>(n);
    }
    if (total == 0) {
        VLOG_FN(LOG_ERR, "copy of [%s] in [%s] reads back wrong", device, file);
        return -1;
    }
    *size = total;
    *crc = sum;
    return 0;
}

// Opens the trusted partition backup with its manifest: 1 marked, 0 not,
// -1 (logged) when it is not one this program made or lists nothing.
int OpenPartitionBackup(const char *op, vumo::UniqueFd *dir, BackupManifest *manifest)
{
    char path[kUpdateDirSize + 16];
    PartitionBackupPath(path, sizeof(path));
    const int opened = UPDTBackupDirOpen(path, dir);
    if (opened < 0 || UPDTManifestRead(dir->get(), manifest) != 0) {
        syslog(LOG_ERR, "%s(%d): %s is not a backup of this program: nothing restored", op, __LINE__, path);
        return -1;
    }
    return opened;
}

// The FIS directory stored at path (a device or a copy): its entry count with
// the entries in *fisDir (free them), or -1.
int ReadFisAt(const char *path, FIS_DIR_ENTRY **fisDir)
{
    *fisDir = nullptr;
    uint32_t bytes = 0;
    if (VUMOMTDGetPartitionInfo(path, nullptr, 0, &bytes) <= 0)
        return -1;
    vumo::UniqueMalloc<FIS_DIR_ENTRY> entries(static_cast<FIS_DIR_ENTRY *>(std::malloc(bytes)));
    if (!entries)
        return -1;
    const int count = VUMOMTDGetPartitionInfo(path, entries.get(), static_cast<int>(bytes), &bytes);
    if (count <= 0)
        return -1;
    *fisDir = entries.release();
    return count;
}

// The FIS directory as the backup directory dirFd holds it, as ReadFisAt.
int ReadBackupFis(int dirFd, const BackupManifest &manifest, FIS_DIR_ENTRY **fisDir)
{
    *fisDir = nullptr;
    const BackupEntry *entry = UPDTManifestFind(manifest, BackupWhere::kNor, "FIS Directory");
    char path[64];
    BackupFilePath(dirFd, entry != nullptr ? entry->copy : "", path, sizeof(path));
    if (entry == nullptr || !UPDTFileMatchesEntry(dirFd, entry->copy, *entry))
        return -1;
    return ReadFisAt(path, fisDir);
}

// A kept backup is used only when its manifest holds and lists exactly the
// partitions of the FIS directory it saved: a partition it lacks would be
// neither settled nor rolled back, and a name the directory lacks is a
// damaged one. 0, or -1 (said in the update log).
int CheckKeptBackup(int dirFd, const char *path, BackupManifest *manifest)
{
    if (UPDTManifestReadKept(dirFd, path, manifest) != 0)
        return -1;
    FIS_DIR_ENTRY *read = nullptr;
    const int count = ReadBackupFis(dirFd, *manifest, &read);
    vumo::UniqueMalloc<FIS_DIR_ENTRY> fis(read);
    if (count <= 0)
        return UPDTBackupDistrusted(path, "its copy of the FIS directory is unreadable", nullptr);
    for (int i = 0; i < manifest->count; ++i) {
        const BackupEntry &e = manifest->entries[i];
        if (e.where != BackupWhere::kNor || !e.present || GetIdxByName(e.name, fis.get(), count) < 0)
            return UPDTBackupDistrusted(path, "it lists a partition the FIS directory lacks:", e.name);
    }
    for (int i = 0; i < count; ++i) {
        char name[sizeof(fis.get()[i].name) + 1];
        CopyName(fis.get()[i], name);
        if (UPDTManifestFind(*manifest, BackupWhere::kNor, name) == nullptr)
            return UPDTBackupDistrusted(path, "it lacks the partition", name);
    }
    return 0;
}

} // namespace

int UPDTBackupOldPartition(const FIS_DIR_ENTRY *fisDir, int count, bool *kept)
{
    if (kept != nullptr)
        *kept = false;
    if (fisDir == nullptr || count <= 0) {
        VLOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    char dir[kUpdateDirSize + 16];
    PartitionBackupPath(dir, sizeof(dir));
    // The backup of an unfinished update holds the partitions as they were
    // before it; what the flash holds now may be half of another image.
    vumo::UniqueFd backup;
    const int prepared = UPDTBackupDirPrepareAt(dir, &backup);
    if (prepared < 0)
        return -1;
    BackupManifest manifest;
    if (prepared == 1) {
        if (CheckKeptBackup(backup.get(), dir, &manifest) != 0)
            return -1;
        if (kept != nullptr)
            *kept = true;
        // The watcher sees the backup's steps pass as in a run that takes it.
        for (int i = 0; i < count; ++i)
            UPDTSetProgress('P', 30 + 5 * i);
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        char name[sizeof(fisDir[i].name) + 1];
        CopyName(fisDir[i], name);
        const char *device = SzUPDTGetDeviceByName(name);
        if (device == nullptr) {
            VLOG_FN(LOG_ERR, "fail to get device path");
            return -1;
        }
        char copy[sizeof(name) + 8];
        std::snprintf(copy, sizeof(copy), "mtd_%s", name);
        VLOG_FN(LOG_ERR, "copy [%s] to [%s/%s]", device, dir, copy);
        uint64_t size = 0;
        uint32_t crc = 0;
        if (SavePartition(device, backup.get(), copy, &size, &crc) != 0 ||
            UPDTManifestAdd(&manifest, BackupWhere::kNor, name, true, size, crc, copy) != 0)
            return -1;
        UPDTSetProgress('P', 30 + 5 * i);
    }
    // One sync for all the copies (not one per copy); then each is read back
    // from the disk, its cached pages dropped, against what the flash gave.
    if (syncfs(backup.get()) != 0) {
        VLOG_FN(LOG_ERR, "fail to sync %s, errno = %d", dir, errno);
        return -1;
    }
    for (int i = 0; i < manifest.count; ++i) {
        const BackupEntry &e = manifest.entries[i];
        if (!UPDTFileMatchesEntry(backup.get(), e.copy, e)) {
            VLOG_FN(LOG_ERR, "copy of [%s] in [%s] reads back wrong", e.name, e.copy);
            return -1;
        }
    }
    if (UPDTManifestWrite(backup.get(), manifest) != 0)
        return -1;
    return UPDTBackupDirMarkAt(backup.get(), dir);
}

int UPDTLoadBackupFisDirectory(FIS_DIR_ENTRY **fisDir)
{
    *fisDir = nullptr;
    vumo::UniqueFd dir;
    BackupManifest manifest;
    if (OpenPartitionBackup(__func__, &dir, &manifest) < 0)
        return -1;
    return ReadBackupFis(dir.get(), manifest, fisDir);
}

namespace {

// Up to three rounds of unlock, erase, write and read-back for one record.
// Returns the attempts made when all failed, 0 on success.
int ProgramPartition(const PATCHINFO &record, const char *device, uint64_t earlierBytes)
{
    // Named in the package directory, the working directory: a rename of
    // its path cannot lead the write to another image.
    const char *image = record.file;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        gProgressDone = gProgressBase + earlierBytes;
        UPDTReportFlashProgress();
        if (VUMOMTDOps()->unlock(device) != 0) {
            syslog(LOG_ERR, "%s: unlock [%s] fail", "UPDTDoPatch", device);
            continue;
        }
        syslog(LOG_ERR, "%s:%d(%s) Try to Erase MTD Partition(%s), [%zd/%d]...", VMODULE, __LINE__, "UPDTDoPatch",
               device, static_cast<ssize_t>(attempt), kAttempts);
        mtd_info_user info{};
        // An erase block of 0 could not be erased in steps at all.
        if (VUMOMTDOps()->getDeviceInfo(device, &info, sizeof(info)) != 0 || info.erasesize == 0) {
            syslog(LOG_ERR, "Failed to get information of the device [%s]!!\n", device);
            return attempt + 1;
        }
        if (info.erasesize > kEraseStep) {
            syslog(LOG_ERR, "%s:%d(%s) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!", VMODULE,
                   __LINE__, "UPDTDoPatch");
            return attempt + 1;
        }
        if (!EraseInSteps(device, info.size, info.erasesize))
            continue;
        gProgressBase += 5ULL * info.size;
        syslog(LOG_ERR, "%s:%d(%s) Try to Write MTD Partition(%s), [%zd/%d]...", VMODULE, __LINE__, "UPDTDoPatch",
               device, static_cast<ssize_t>(attempt), kAttempts);
        if (UPDTCopyFile(image, device, record.datalen, kWriteChunk) != 0)
            continue;
        syslog(LOG_ERR, "%s:%d(%s) Try to Verify MTD Partition(%s), [%zd/%d]...", VMODULE, __LINE__, "UPDTDoPatch",
               device, static_cast<ssize_t>(attempt), kAttempts);
        if (UPDTVerifyFile(image, device, record.datalen, kVerifyChunk) == 0)
            return 0;
    }
    return kAttempts;
}

} // namespace

int UPDTDoPatch(const FIS_DIR_ENTRY *fisDir, int count)
{
    if (fisDir == nullptr || count <= 0) {
        VLOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    bool negative = false;
    for (int i = 0; i < gPatchInfoCount; ++i)
        negative = negative || gPatchInfo[i].balance < 0;
    if (negative) {
        VLOG_FN(LOG_ERR, "NEED RESIZE THE PARTITION");
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, gPatchInfoCount) != 0) {
            VLOG_FN(LOG_ERR, "fail to resize");
            return -1;
        }
    }
    uint64_t toWrite = 0;
    for (int i = 0; i < gPatchInfoCount; ++i) {
        if (gPatchInfo[i].fneedupdate == 1)
            toWrite += gPatchInfo[i].datalen;
    }
    gProgressTotal = UPDTFlashProgressTotal(gProgressTotal + toWrite);

    uint64_t earlierBytes = 0; // written and verified bytes of earlier records
    for (int i = 0; i < gPatchInfoCount; ++i) {
        const PATCHINFO &record = gPatchInfo[i];
        if (record.fneedupdate == 0) {
            syslog(LOG_ERR, "%s: skip updating [%s]", __func__, record.part);
            continue;
        }
        const char *device = SzUPDTGetDeviceByName(record.part);
        if (device == nullptr) {
            VLOG_FN(LOG_ERR, "fail to get device path");
            return -1;
        }
        // Set before anything is erased; the roll-back puts the old one back.
        if (VUMOMTDOps()->modifyPartitionSize(device, record.start, record.size) != 0) {
            syslog(LOG_ERR, "%s: VUMOMTDModifyPartitionSize() fail", __func__);
            return -1;
        }
        int failed = ProgramPartition(record, device, earlierBytes);
        if (failed != 0) {
            FLOG("Try to Update [%s] %zd counts failed ...", device, static_cast<ssize_t>(failed));
            return -1;
        }
        // Only an image that was read back without difference is recorded.
        MTD_FIS_ENTRY entry = MakeFisEntry(record.part, record.start, record.size, record.datalen);
        if (UPDTRewriteFisEntry(__func__, entry) != 0)
            return -1;
        syslog(LOG_ERR, "%s: Finish updating [%s]", __func__, record.part);
        earlierBytes += 2ULL * record.datalen;
    }
    return 0;
}

namespace {

// Up to three rounds of unlock, erase, copy and read-back of one partition
// from its copy in the backup directory dirFd: 0, or -1 when all failed. A
// copy that is not what was saved is never written.
int RestorePartition(const char *op, const char *device, int dirFd, const BackupEntry &entry)
{
    char backup[64];
    BackupFilePath(dirFd, entry.copy, backup, sizeof(backup));
    if (!entry.present || !UPDTFileMatchesEntry(dirFd, entry.copy, entry)) {
        syslog(LOG_ERR, "%s(%d): no backup [%s] or not the one saved", op, __LINE__, entry.copy);
        return -1;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (VUMOMTDOps()->unlock(device) != 0) {
            syslog(LOG_ERR, "%s: unlock [%s] fail", op, device);
            continue;
        }
        syslog(LOG_ERR, "%s:%d(%s) VUMOMTDErasePartition(%s)...", VMODULE, __LINE__, op, device);
        if (VUMOMTDOps()->erasePartition(device) != 0) {
            syslog(LOG_ERR, "%s: VUMOMTDErasePartition() fail", op);
            continue;
        }
        syslog(LOG_ERR, "%s(%d): copy [%s] to [%s]", op, __LINE__, entry.copy, device);
        if (CopyToDevice(op, backup, device, entry.size, kWriteChunk, false) != 0)
            continue;
        if (VerifyDevice(op, backup, device, entry.size, kVerifyChunk, false) == 0)
            return 0;
    }
    return -1;
}

// Puts the partition of record back as the backup holds it: the old
// geometry, the copy read back, then the old FIS entry. 0 or -1 (logged).
int RestoreRecord(const char *op, const PATCHINFO &record, int index, const FIS_DIR_ENTRY *fisDir, int count, int dirFd,
                  const BackupManifest &manifest)
{
    int idx = GetIdxByName(record.part, fisDir, count);
    if (idx < 0) {
        syslog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", op, __LINE__, index, record.part);
        return -1;
    }
    const FIS_DIR_ENTRY &old = fisDir[idx];
    const char *device = SzUPDTGetDeviceByName(record.part);
    if (device == nullptr) {
        syslog(LOG_ERR, "%s(%d): fail to get device path", op, __LINE__);
        return -1;
    }
    if (VUMOMTDOps()->modifyPartitionSize(device, old.flash_base, old.size) != 0) {
        syslog(LOG_ERR, "%s: VUMOMTDModifyPartitionSize() fail", op);
        return -1;
    }
    char name[sizeof(old.name) + 1];
    CopyName(old, name);
    const BackupEntry *entry = UPDTManifestFind(manifest, BackupWhere::kNor, name);
    if (entry == nullptr || RestorePartition(op, device, dirFd, *entry) != 0) {
        syslog(LOG_ERR, "%s:%d(%s) Try to Restore [%s] %d counts failed ...", VMODULE, __LINE__, op, device, kAttempts);
        return -1;
    }
    // Only a partition that read back as its backup gets its old entry.
    return UPDTRewriteFisEntry(op, MakeFisEntry(name, old.flash_base, old.size, old.data_length));
}

bool SameGeometry(const FIS_DIR_ENTRY &a, const FIS_DIR_ENTRY &b)
{
    return a.flash_base == b.flash_base && a.size == b.size && a.data_length == b.data_length;
}

} // namespace

int UPDTRollBack(const FIS_DIR_ENTRY *fisDir, int count)
{
    if (fisDir == nullptr || count <= 0) {
        VLOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    vumo::UniqueFd dir;
    BackupManifest manifest;
    if (OpenPartitionBackup(__func__, &dir, &manifest) < 0)
        return -1;
    // Every partition is tried: each one put back is one less that differs
    // from what booted. Those this run did not write were put back, read
    // back, before it wrote anything (UPDTSettleKeptBackup).
    int result = 0;
    for (int i = 0; i < gPatchInfoCount; ++i) {
        const PATCHINFO &record = gPatchInfo[i];
        if (record.fneedupdate == 0) {
            syslog(LOG_ERR, "%s: skip recoverying [%s]", __func__, record.part);
            continue;
        }
        if (RestoreRecord(__func__, record, i, fisDir, count, dir.get(), manifest) != 0)
            result = -1;
    }
    return result;
}

int UPDTSettleKeptBackup(const FIS_DIR_ENTRY *current, int currentCount, const FIS_DIR_ENTRY *fisDir, int count)
{
    vumo::UniqueFd dir;
    BackupManifest manifest;
    if (OpenPartitionBackup(__func__, &dir, &manifest) < 0)
        return -1;
    int result = 0;
    for (int i = 0; i < gPatchInfoCount; ++i) {
        const PATCHINFO &record = gPatchInfo[i];
        // The directory itself is brought back entry by entry.
        if (record.fneedupdate != 0 || std::strcmp(record.part, "FIS Directory") == 0)
            continue;
        const int idx = GetIdxByName(record.part, fisDir, count);
        const int now = current != nullptr ? GetIdxByName(record.part, current, currentCount) : -1;
        const BackupEntry *entry = UPDTManifestFind(manifest, BackupWhere::kNor, record.part);
        const char *device = SzUPDTGetDeviceByName(record.part);
        if (idx < 0 || device == nullptr)
            continue; // not a partition of the backup: no run wrote it
        if (entry == nullptr) {
            syslog(LOG_ERR, "%s: the backup lists no copy of [%s]", __func__, record.part);
            result = -1;
            continue;
        }
        char backup[64];
        BackupFilePath(dir.get(), entry->copy, backup, sizeof(backup));
        if (now >= 0 && SameGeometry(current[now], fisDir[idx]) &&
            VerifyDevice(__func__, backup, device, entry->size, kVerifyChunk, false) == 0)
            continue;
        syslog(LOG_ERR, "%s: [%s] of an unfinished update is put back first", __func__, record.part);
        if (RestoreRecord(__func__, record, i, fisDir, count, dir.get(), manifest) != 0)
            result = -1;
    }
    return result;
}

int UPDTRollBackUnsettled(const FIS_DIR_ENTRY *fisDir, int count)
{
    // Against the directory as the flash holds it now: a partition the
    // settle did put back is not written again. Unreadable, every one is.
    FIS_DIR_ENTRY *read = nullptr;
    const int nowCount = ReadFisAt(gszDevMtdPartition, &read);
    vumo::UniqueMalloc<FIS_DIR_ENTRY> now(read);
    int result = UPDTSettleKeptBackup(now.get(), nowCount, fisDir, count);
    if (UPDTRollBack(fisDir, count) != 0)
        result = -1;
    return result;
}
