#include "bootvol/ubifs_volume.h"

#include "bootvol/boot_image_internal.h"
#include "bootvol/checksum_list.h"
#include "bootvol/ubifs_volume_internal.h"
#include "core/execute.h"
#include "core/replace_file.h"
#include "core/scratch_file.h"
#include "flash/nand.h"
#include "lib/raii.h"
#include "lib/vlog.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kNandDump = "/usr/vumo/bin/nanddump";

int Shell(const char *command) { return UPDTRunShell(command, UPDTStatusRead::kExitCode); }

} // namespace

int VUMOUbifsVolumeInstall(PATCHINFO *table, int count)
{
    // All or none: a raw image refused half-way would leave the partitions
    // before it rewritten for nothing.
    if (UPDTNandImagesFit(table, count) != 0)
        return -1;
    return BootInstallImages(table, count, BootVolumeKind::kUbifs, 0);
}

int UbifsCrcOfCommand(const char *command, uint64_t *crc)
{
    struct LastCrc {
        uint64_t *crc;
        bool found;
        bool blankMissing;
    } last{crc, false, false};
    // The tool prints the CRC first; the last line counts.
    auto eachLine = [](const char *line, void *context) {
        LastCrc &l = *static_cast<LastCrc *>(context);
        const char *blank = std::strchr(line, ' ');
        if (blank == nullptr) {
            l.blankMissing = true;
            return false;
        }
        // The number ends at the blank.
        *l.crc = std::strtoull(line, nullptr, 0);
        l.found = true;
        return true;
    };
    if (UPDTRunShellLines(command, eachLine, &last, {}, 1024) != 0) {
        VLOG_ERR("Fail to popen cmd = '%s', errno=%m.", command);
        return -1;
    }
    // No output at all is no checksum either.
    if (last.blankMissing || !last.found) {
        VLOG_ERR("Fail to get checksum result from command [%s]", command);
        return -1;
    }
    return 0;
}

int UbifsCompareDump(const char *dump, const char *cut, const char *file, const char *part, unsigned long long size)
{
    char command[1024];
    // The dump runs to the end of the last page; only the image's own bytes
    // are compared. dd copies them in whole blocks (a byte-wise copy costs
    // two system calls a byte), and a dump too short to give them all is a
    // failed cut, not a checksum to compare.
    std::snprintf(command, sizeof(command), "/bin/dd if=%s of=%s bs=65536 iflag=count_bytes count=%llu", dump, cut,
                  size);
    struct stat st {};
    if (Shell(command) != 0 || stat(cut, &st) != 0 || static_cast<unsigned long long>(st.st_size) != size) {
        VLOG_ERR("Fail to do command [%s]", command);
        return -1;
    }
    uint64_t dumped = 0;
    uint64_t image = 0;
    std::snprintf(command, sizeof(command), "%s %s", kChecksumProgram, cut);
    if (UbifsCrcOfCommand(command, &dumped) != 0)
        return -1;
    std::snprintf(command, sizeof(command), "%s %s", kChecksumProgram, file);
    if (UbifsCrcOfCommand(command, &image) != 0)
        return -1;
    if (dumped != image) {
        VLOG_ERR("Checksum of [%s] and MTD [%s] are not match.", file, part);
        return -1;
    }
    return 0;
}

namespace {

int VerifyRawImage(const PATCHINFO &record)
{
    const char *device = nullptr;
    if (UPDTGetMtdDevPath(record.part, &device) != 0 || device == nullptr) {
        VLOG_ERR("Fail to get MTD device path of partition [%s]", record.part);
        return -1;
    }
    struct stat st {};
    if (stat(record.file, &st) != 0) {
        VLOG_ERR("Fail to do stat to [%s]", record.file);
        return -1;
    }
    const auto size = static_cast<unsigned long long>(st.st_size);
    char command[1024];
    // Both outputs are made ours before the tools write to them.
    char dump[1024];
    char cut[1024];
    std::snprintf(dump, sizeof(dump), "%s/%s.tmp", kMtdImageDir, record.file);
    std::snprintf(cut, sizeof(cut), "%s/%s", kMtdImageDir, record.file);
    if (UPDTScratchFileMake(dump) != 0 || UPDTScratchFileMake(cut) != 0) {
        VLOG_ERR("Fail to create [%s] or [%s]", dump, cut);
        return -1;
    }
    std::snprintf(command, sizeof(command), "%s -l %llu -f %s/%s.tmp %s", kNandDump, size, kMtdImageDir, record.file,
                  device);
    if (Shell(command) != 0) {
        VLOG_ERR("Fail to do command [%s]", command);
        return -1;
    }
    return UbifsCompareDump(dump, cut, record.file, record.part, size);
}

} // namespace

namespace {

// UbifsRawImageMatches; loud logs why the partition does not hold the image.
int CompareRawImage(const char *part, const char *image, const char *dumpDir, bool loud)
{
    const char *device = nullptr;
    struct stat st {};
    if (UPDTGetMtdDevPath(part, &device) != 0 || device == nullptr || stat(image, &st) != 0) {
        if (loud)
            VLOG_ERR("Fail to read back MTD [%s]", part);
        return -1;
    }
    char dump[256];
    std::snprintf(dump, sizeof(dump), "%s/%s.restored", dumpDir, part);
    char command[1024];
    std::snprintf(command, sizeof(command), "%s -l %llu -f %s %s", kNandDump,
                  static_cast<unsigned long long>(st.st_size), dump, device);
    // The dump is cut to the image: the tool writes whole pages.
    struct stat dumped {};
    if (UPDTScratchDirMake(dumpDir) != 0 || UPDTScratchFileMake(dump) != 0 || Shell(command) != 0 ||
        stat(dump, &dumped) != 0 || dumped.st_size < st.st_size || truncate(dump, st.st_size) != 0) {
        if (loud)
            VLOG_ERR("Fail to do command [%s]", command);
        unlink(dump);
        return -1;
    }
    const int same = UPDTSameContents(image, dump);
    unlink(dump);
    if (same != 1) {
        if (loud)
            VLOG_ERR("MTD [%s] does not hold [%s]", part, image);
        return -1;
    }
    return 0;
}

} // namespace

int UbifsRawImageMatches(const char *part, const char *image, const char *dumpDir)
{
    return CompareRawImage(part, image, dumpDir, true);
}

int UbifsRawImageHeld(const char *part, const char *image, const char *dumpDir)
{
    return CompareRawImage(part, image, dumpDir, false) == 0 ? 1 : 0;
}

int VUMOUbifsVolumeVerifyPatch(PATCHINFO *table, int count)
{
    if (VLIBCChecksumListVerify(kBootMount) != 0) {
        VLOG_FN(LOG_ERR, "fail to copy checksum file.");
        return -1;
    }
    char command[1024];
    std::snprintf(command, sizeof(command), "/bin/mkdir -p %s", kMtdImageDir);
    bool failed = false;
    // The dumps and their cut copies are written into the directory by tools
    // that follow links: it must be ours and closed to others.
    if (UPDTScratchDirMake(kMtdImageDir) != 0 || Shell(command) != 0) {
        VLOG_ERR("Fail to do command [%s]", command);
        failed = true;
    }
    for (int i = 0; i < count && !failed; ++i) {
        const PATCHINFO &record = table[i];
        if (record.fneedupdate == 1 && UPDTIsNandImage(record.part) && VerifyRawImage(record) != 0)
            failed = true;
    }
    if (failed) {
        VLOG_ERR("Fail to verify MTD image");
        return -1;
    }
    return 0;
}
