// The partition patch table: look-ups by name, the fill from the FIS
// directory and the package's images, and the moving of erase blocks when an
// image has outgrown its partition.
#include "flash/patch_info.h"
#include "core/checksum_tool.h"
#include "core/execute.h"
#include "core/scratch_file.h"
#include "flash/patch_info_internal.h"
#include "lib/raii.h"
#include "lib/vlog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// Lines of the fill carry the name of the public operation.
#define INIT_LOG(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, "UPDTInitPatchInfo", __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Matched with FisNameIs, without case, against the FIS entries.
constexpr const char *kFisDirectoryName = "FIS Directory";
constexpr const char *kRedBootName = "RedBoot";
constexpr const char *kBootLoaderImage = "RedBoot.msys";
constexpr const char *kBootLoaderDevicePrefix = "/dev/mtd";
// Scratch copy of the boot loader image, padded and checksummed, then removed on every path.
constexpr const char *kBootLoaderTmp = "/var/run/updater/imgbuff.tmp";
// Compared without case by UPDTIsFixedPartition; ErrUPDTAdjustPartitionSize neither takes blocks
// from these nor moves them.
constexpr const char *kFixedPartitions[] = {"vendor", "RedBoot Config", "FIS Directory"};

// FIS names fill their 16 bytes without a terminator at most.
bool FisNameIs(const FIS_DIR_ENTRY &entry, const char *name)
{
    // One byte longer than the field and zeroed, so the copy is terminated even when the name uses
    // all 16 bytes.
    char entryName[sizeof(entry.name) + 1] = {};
    std::memcpy(entryName, entry.name, sizeof(entry.name));
    return strcasecmp(entryName, name) == 0;
}

uint32_t BlocksOf(uint64_t bytes)
{
    // Rounds up to whole erase blocks: with gEraseBlockSize 0x20000, 0x20001 bytes give 2 and 0
    // bytes give 0. The divisor must be non-zero, which UPDTInitPatchInfo checks before the fill.
    return static_cast<uint32_t>((bytes + gEraseBlockSize - 1) / gEraseBlockSize);
}

} // namespace

namespace {

// The boot loader partition is always the first device, whatever the map
// says.
bool BootLoaderIsCurrent(const char *image, const struct stat &st)
{
    char device[32];
    // Builds the name of device 0 from the prefix.
    std::snprintf(device, sizeof(device), "%s%d", kBootLoaderDevicePrefix, 0);
    // True when the image, padded to the device's size, has the device's checksum, so the fill can
    // leave the boot loader alone.
    return UPDTBootLoaderMatches(image, static_cast<uint64_t>(st.st_size), device, kBootLoaderTmp) != 0;
}

} // namespace

const char *SzUPDTGetDeviceByName(const char *name)
{
    if (name == nullptr) {
        VLOG_FN(LOG_ERR, "parameter error");
        return nullptr;
    }
    // The map ends at the first entry whose fields are both null, or at its capacity; an entry
    // with only a null name is skipped.
    for (const MTD_DEVICE_MAP &entry : gMtdDeviceMap) {
        if (entry.szName == nullptr && entry.szDevice == nullptr)
            break;
        if (entry.szName != nullptr && strcasecmp(entry.szName, name) == 0)
            return entry.szDevice;
    }
    VLOG_FN(LOG_ERR, "unknown partition name [%s]", name);
    return nullptr;
}

int GetIdxByName(const char *name, const FIS_DIR_ENTRY *fisDir, int count)
{
    if (name == nullptr || fisDir == nullptr) {
        VLOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        // The first match wins, so with duplicate names the later entries are never found.
        if (FisNameIs(fisDir[i], name))
            return i;
    }
    VLOG_FN(LOG_ERR, "unknown partition name [%s]", name);
    return -1;
}

int UPDTIsFixedPartition(const char *name)
{
    if (name == nullptr)
        return 0;
    for (const char *fixed : kFixedPartitions) {
        if (strcasecmp(fixed, name) == 0)
            return 1;
    }
    return 0;
}

// Returns 1 when the checksums match or either one cannot be taken, and 0 when the copy or its
// padding fails or the checksums differ.
int UPDTBootLoaderMatches(const char *image, uint64_t imageSize, const char *device, const char *tmpPath)
{
    char deviceCrc[64] = {};
    char deviceSize[64] = {};
    // Without a checksum nothing speaks for writing the boot loader; a copy
    // left by an earlier run goes all the same.
    if (UPDTGetChecksum(device, deviceCrc, sizeof(deviceCrc), deviceSize, sizeof(deviceSize)) != 0) {
        unlink(tmpPath);
        return 1;
    }
    int match = 0;
    char command[1024];
    std::snprintf(command, sizeof(command), "/bin/cp %s %s", image, tmpPath);
    // cp writes through whatever stands at the name: make it ours first.
    int status = UPDTScratchFileMake(tmpPath) != 0 ? -1 : UPDTRunShell(command, UPDTStatusRead::kExitCode);
    if (status != 0) {
        VLOG_ERR("fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", image, status);
    } else {
        bool padded = false;
        // Appends to the copy; the e flag opens it close-on-exec.
        vumo::UniqueFile tmp(std::fopen(tmpPath, "abe"));
        if (tmp) {
            uint64_t deviceBytes = std::strtoull(deviceSize, nullptr, 10);
            // Pads with 0xFF up to the device's size, so both checksums cover as many bytes: a
            // 0x30000-byte image on a 0x40000-byte device gets 0x10000 bytes of 0xFF, and an image
            // at least as large gets none.
            uint64_t rest = deviceBytes > imageSize ? deviceBytes - imageSize : 0;
            unsigned char erased[4096];
            std::memset(erased, 0xFF, sizeof(erased));
            padded = true;
            while (rest > 0 && padded) {
                size_t n = rest < sizeof(erased) ? static_cast<size_t>(rest) : sizeof(erased);
                padded = std::fwrite(erased, 1, n, tmp.get()) == n;
                rest -= n;
            }
            // A copy that could not be padded and closed completely cannot
            // prove a match: the boot loader is written.
            padded = std::fclose(tmp.release()) == 0 && padded;
        }
        if (padded) {
            char imageCrc[64] = {};
            char imageBytes[64] = {};
            if (UPDTGetChecksum(tmpPath, imageCrc, sizeof(imageCrc), imageBytes, sizeof(imageBytes)) != 0)
                match = 1;
            else
                match = std::strcmp(deviceCrc, imageCrc) == 0 ? 1 : 0;
        }
    }
    unlink(tmpPath);
    return match;
}

int UPDTFillPatchInfo(const FIS_DIR_ENTRY *fisDir, int count)
{
    uint32_t dirAddress = 0;
    uint32_t dirSize = 0;
    uint32_t flashStart = 0;
    for (int i = 0; i < count; ++i) {
        if (FisNameIs(fisDir[i], kFisDirectoryName)) {
            dirAddress = fisDir[i].flash_base;
            dirSize = fisDir[i].size;
        }
        // When names repeat, the last matching entry supplies both values.
        if (FisNameIs(fisDir[i], kRedBootName))
            flashStart = fisDir[i].flash_base;
    }
    // The directory must have a size and lie above the RedBoot base; otherwise no flash size can
    // be derived.
    if (dirSize == 0 || dirAddress <= flashStart) {
        INIT_LOG("ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", static_cast<unsigned long>(dirAddress),
                 static_cast<unsigned long>(flashStart), static_cast<unsigned long>(dirSize));
        INIT_LOG("flashsize == 0");
        return -1;
    }
    // The flash is taken to span from the RedBoot base to the end of the directory: a base of 0
    // and a directory at 0xFE0000 of size 0x20000 give 0x1000000.
    uint32_t flashSize = dirAddress + dirSize - flashStart;
    if (flashSize == 0) {
        INIT_LOG("flashsize == 0");
        return -1;
    }
    syslog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", static_cast<unsigned>(flashSize),
           static_cast<unsigned>(gEraseBlockSize));
    // With no records, the sizes are only logged.
    if (gPatchInfoCount <= 0)
        return 0;

    int total = 0;
    for (int i = 0; i < gPatchInfoCount; ++i) {
        PATCHINFO &record = gPatchInfo[i];
        int idx = GetIdxByName(record.part, fisDir, count);
        if (idx < 0) {
            INIT_LOG("get idx of partition %d [%s] fail", i, record.part);
            return -1;
        }
        const FIS_DIR_ENTRY &entry = fisDir[idx];
        int nblock = 0;
        struct stat st;
        bool present = stat(record.file, &st) == 0;
        // A missing image keeps the partition's current data length, and counts its blocks, and
        // the record is not updated.
        if (!present) {
            INIT_LOG("file [%s] not included in the patch package ", record.file);
            record.datalen = entry.data_length;
            nblock = static_cast<int>(BlocksOf(entry.data_length));
            record.fneedupdate = 0;
        } else if (std::strcmp(record.file, kBootLoaderImage) == 0 && BootLoaderIsCurrent(record.file, st)) {
            syslog(LOG_ERR, "Skipping %s due to the checksum matches", record.file);
            record.datalen = entry.data_length;
            record.fneedupdate = 0;
        } else {
            record.datalen = static_cast<uint32_t>(st.st_size);
            nblock = static_cast<int>(BlocksOf(static_cast<uint64_t>(st.st_size)));
            record.fneedupdate = 1;
        }
        total += nblock;
        record.start = entry.flash_base;
        record.size = entry.size;
        // Spare whole blocks: a 0x100000 partition with 0x20000 blocks and 0x110000 bytes of data
        // gives 8 - 9 = -1, an image that has outgrown its partition.
        record.balance = static_cast<int32_t>(entry.size / gEraseBlockSize) - static_cast<int32_t>(BlocksOf(record.datalen));
        // Starts at 0; ErrUPDTAdjustPartitionSize counts the blocks moved in or out here.
        record.blockdelta = 0;
        syslog(LOG_ERR,
               "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] balance[%d] "
               "fneedupdate[%d]",
               record.part, record.file, static_cast<unsigned>(record.start), static_cast<int>(record.size),
               static_cast<unsigned long>(record.datalen), nblock, static_cast<int>(record.balance),
               static_cast<int>(record.fneedupdate));
    }
    // The blocks of all records may not exceed the blocks of the flash span derived above.
    if (static_cast<uint32_t>(total) > flashSize / gEraseBlockSize) {
        INIT_LOG("the binary size exceeds flash size limit(total = %d)", total);
        return -1;
    }
    return 0;
}

int UPDTInitPatchInfo(const FIS_DIR_ENTRY *fisDir, int count)
{
    if (fisDir == nullptr || count <= 0) {
        VLOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    const char *device = SzUPDTGetDeviceByName(kFisDirectoryName);
    mtd_info_user info{};
    if (device == nullptr || VUMOMTDGetDeviceInfo(device, &info, sizeof(info)) != 0) {
        VLOG_FN(LOG_ERR, "fail to get device info");
        return -1;
    }
    // Must be set before the fill, whose block counts divide by it.
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        VLOG_FN(LOG_ERR, "gEraseBlockSize == 0");
        return -1;
    }
    return UPDTFillPatchInfo(fisDir, count);
}

int ErrUPDTAdjustPartitionSize(PATCHINFO *table, int count)
{
    if (table == nullptr || count <= 0) {
        VLOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        // Each pass moves one block, so a record short by three blocks takes three passes,
        // possibly from different donors.
        while (table[i].balance < 0) {
            // The boot loader never gives blocks: moving its end means
            // erasing it, and a power cut then leaves nothing to boot from.
            int donor = -1;
            int32_t best = 0;
            // The donor is the record with the largest positive balance, and only a strictly
            // greater one replaces it, so ties keep the lower index; a record with no spare block
            // is never chosen.
            for (int j = 0; j < count; ++j) {
                if (j == i || UPDTIsFixedPartition(table[j].part) ||
                    (table[j].file != nullptr && std::strcmp(table[j].file, kBootLoaderImage) == 0))
                    continue;
                if (table[j].balance > best) {
                    donor = j;
                    best = table[j].balance;
                }
            }
            if (donor < 0) {
                VLOG_FN(LOG_ERR, "negative balance");
                return -1;
            }
            // The donor's loss equals the recipient's gain, so the total number of blocks stays
            // the same.
            --table[donor].balance;
            --table[donor].blockdelta;
            ++table[i].balance;
            ++table[i].blockdelta;
        }
    }
    // Partitions keep their flash order: every one behind a grown or shrunk
    // partition moves by the blocks gained or given before it.
    int32_t shift = 0;
    // The walk stops at the record with a null part, not at count, so the table needs that
    // terminator.
    for (PATCHINFO *record = table; record->part != nullptr; ++record) {
        // Fixed partitions are neither shifted nor resized, and their delta never enters shift.
        if (UPDTIsFixedPartition(record->part))
            continue;
        // With records A, B and C, where A gives one block to C: A keeps its start, shrinks by a
        // block and makes shift -1; B moves back a block; C moves back a block, grows by one and
        // returns shift to 0.
        if (shift != 0 || record->blockdelta != 0) {
            record->fneedupdate = 1;
            // A negative shift cast to uint32_t wraps, and the unsigned arithmetic then subtracts
            // modulo 2^32; the size update below works the same way.
            record->start += static_cast<uint32_t>(shift) * gEraseBlockSize;
            shift += record->blockdelta;
            record->size += static_cast<uint32_t>(record->blockdelta) * gEraseBlockSize;
        }
    }
    return 0;
}
