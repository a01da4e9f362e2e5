// The MTD character devices (with nand_good_blocks.cpp, the only code that
// talks to them). Every operation is stateless: open, one or two requests,
// close.
#include "flash/mtd.h"
#include "lib/raii.h"
#include "lib/vlibc_io.h"
#include "lib/vlog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Read-write open of a device for the operations that change it, reported
// under the calling operation's name.
vumo::UniqueFd OpenForChange(const char *op, const char *path)
{
    // Read-write because the erase, lock and geometry requests are issued on this descriptor;
    // O_CLOEXEC keeps it out of any process started later through exec.
    vumo::UniqueFd fd(open(path, O_RDWR | O_CLOEXEC));
    if (!fd)
        syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", op, __LINE__, path, errno);
    // On failure the returned descriptor tests false, and every caller checks that before issuing
    // a request.
    return fd;
}

// OpenForChange and the device's geometry; an empty descriptor on failure.
vumo::UniqueFd OpenWithInfo(const char *op, const char *path, mtd_info_user *info)
{
    vumo::UniqueFd fd = OpenForChange(op, path);
    // Geometry is asked for only after a successful open, so the errno logged here comes from the
    // ioctl and not from the open.
    if (fd && ioctl(fd.get(), MEMGETINFO, info) != 0) {
        syslog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", op, __LINE__, path, errno);
        // Resetting turns a failed query into the same empty result as a failed open, so callers
        // have one failure case to test.
        fd.reset();
    }
    return fd;
}

int Erase(int fd, const char *path, uint32_t start, uint32_t length)
{
    // Both fields are in bytes: with an erasesize of 0x20000, start 0x20000 and length 0x40000
    // cover the second and third erase blocks.
    erase_info_user erase{start, length};
    if (ioctl(fd, MEMERASE, &erase) != 0) {
        syslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", path, errno);
        return -1;
    }
    return 0;
}

} // namespace

int VUMOMTDGetDeviceInfo(const char *path, void *info, int infoSize)
{
    // The buffer must hold at least kMtdInfoSize bytes, because MEMGETINFO writes a whole
    // mtd_info_user into it.
    if (path == nullptr || info == nullptr || infoSize < kMtdInfoSize) {
        VLOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    // The whole buffer is zeroed first, so any bytes past the structure read as zero on success.
    std::memset(info, 0, static_cast<size_t>(infoSize));
    // Read-only is enough for MEMGETINFO, so this query works without write access to the device.
    vumo::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        VLOG_FN(LOG_ERR, "fail to open mtd device, errno = %d", errno);
        return -1;
    }
    if (ioctl(fd.get(), MEMGETINFO, info) != 0) {
        VLOG_FN(LOG_ERR, "fail to get mtd size, errno = %d", errno);
        return -1;
    }
    return 0;
}

int VUMOMTDErasePartition(const char *path)
{
    if (path == nullptr) {
        VLOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    mtd_info_user info{};
    vumo::UniqueFd fd = OpenWithInfo(__func__, path, &info);
    if (!fd)
        return -1;
    // Erases from offset 0 over the size the device reports, which covers the whole partition.
    return Erase(fd.get(), path, 0, info.size);
}

int VUMOMTDErasePartitionRange(const char *path, uint32_t start, uint32_t length)
{
    if (path == nullptr || length == 0) {
        VLOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    mtd_info_user info{};
    vumo::UniqueFd fd = OpenWithInfo(__func__, path, &info);
    if (!fd)
        return -1;
    // Compared in 64 bits: start + length must not wrap past the check.
    if (start >= info.size || length > info.size || uint64_t{start} + length > info.size) {
        VLOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    // Reached only for a range inside the device: with a size of 0x100000, start 0xF0000 and
    // length 0x20000 pass the first two tests, but their sum of 0x110000 is refused.
    return Erase(fd.get(), path, start, length);
}

int VUMOMTDILock(const char *path, int mode)
{
    if (path == nullptr) {
        VLOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    // Any mode other than MTD_LOCK_MODE_LOCK selects unlock.
    unsigned long request = mode == MTD_LOCK_MODE_LOCK ? MEMLOCK : MEMUNLOCK;
    mtd_info_user info{};
    vumo::UniqueFd fd = OpenWithInfo(__func__, path, &info);
    if (!fd)
        return -1;
    // The range always covers the whole device, from 0 over info.size.
    erase_info_user range{0, info.size};
    if (ioctl(fd.get(), request, &range) != 0) {
        syslog(LOG_ERR, "Could not lock/unlock MTD device: %s, errno = %d\n", path, errno);
        return -1;
    }
    return 0;
}

int VUMOMTDUnlock(const char *path)
{
    return VUMOMTDILock(path, 0);
}

int VUMOMTDModifyPartitionSize(const char *path, uint32_t offset, uint32_t size)
{
    if (path == nullptr) {
        VLOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    // Offset and size go to the driver as given, with no check against the device size or erase
    // block here.
    MTD_PART_GEOMETRY geometry{offset, size};
    vumo::UniqueFd fd = OpenForChange(__func__, path);
    if (!fd)
        return -1;
    if (ioctl(fd.get(), MEMSETPARTGEOMETRY, &geometry) != 0) {
        syslog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", path, errno);
        return -1;
    }
    return 0;
}

int VUMOMTDModifyFISEntry(const char *path, const MTD_FIS_ENTRY *entry)
{
    if (path == nullptr || entry == nullptr) {
        VLOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    vumo::UniqueFd fd = OpenForChange(__func__, path);
    if (!fd)
        return -1;
    // The kernel only reads the record; the request's type is not const.
    MTD_FIS_ENTRY record = *entry;
    if (ioctl(fd.get(), MEMSETFISENTRY, &record) != 0) {
        syslog(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", __func__, path, errno);
        return -1;
    }
    return 0;
}

int VUMOMTDGetPartitionInfo(const char *path, void *buffer, int bufferSize, uint32_t *pBytes)
{
    // A null buffer with size 0 asks only for the record count and byte total; any other null
    // buffer or non-positive size is a parameter error.
    bool counting = buffer == nullptr && bufferSize == 0;
    if (path == nullptr || pBytes == nullptr || (!counting && (buffer == nullptr || bufferSize <= 0))) {
        VLOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    vumo::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        VLOG_FN(LOG_ERR, "fail to open mtd device, errno = %d", errno);
        return -1;
    }
    int count = 0;
    uint32_t bytes = 0;
    for (;;) {
        unsigned char record[kFisEntrySize] = {};
        // Cleared so that a short read which sets no errno logs 0 instead of a value left over
        // from an earlier call.
        errno = 0;
        ssize_t got = read(fd.get(), record, sizeof(record));
        // A short read, including end of file before an erased record, fails the whole call, and
        // *pBytes is not written.
        if (got != static_cast<ssize_t>(sizeof(record))) {
            VLOG_FN(LOG_ERR, "failed to read from %s(errno = %d)", path, errno);
            return -1;
        }
        // Erased flash ends the directory.
        if (record[0] == 0xFF) {
            *pBytes = bytes;
            // Three records before the erased one give a return of 3 and *pBytes of 3 *
            // kFisEntrySize; *pBytes is written only on this path.
            return count;
        }
        bytes += kFisEntrySize;
        ++count;
        if (!counting) {
            // The running total already includes this record, so a record that would fit only
            // partly fails the call instead of being cut short.
            if (bytes > static_cast<uint32_t>(bufferSize)) {
                VLOG_FN(LOG_ERR, "not enough memory");
                return -1;
            }
            // Records are stored back to back: record n (counting from 1) goes at offset (n - 1) *
            // kFisEntrySize.
            std::memcpy(static_cast<unsigned char *>(buffer) + (bytes - kFisEntrySize), record, sizeof(record));
        }
    }
}

namespace {

// O_CLOEXEC is added to every open made through the table, whatever flags the caller passes.
int OpenDevice(const char *path, int flags) { return open(path, flags | O_CLOEXEC); }

// Positional initialisation, so the entries must follow the order of the VUMO_MTD_OPS members.
constexpr VUMO_MTD_OPS kDeviceOps = {
    OpenDevice,
    VLIBCReadFull,
    write,
    VUMOMTDGetDeviceInfo,
    VUMOMTDErasePartition,
    VUMOMTDErasePartitionRange,
    VUMOMTDUnlock,
    VUMOMTDModifyPartitionSize,
    VUMOMTDModifyFISEntry,
};

// One process-wide pointer, read by every caller of VUMOMTDOps.
const VUMO_MTD_OPS *gpMtdOps = &kDeviceOps;

} // namespace

const VUMO_MTD_OPS *VUMOMTDOps() { return gpMtdOps; }

const VUMO_MTD_OPS *VUMOMTDSetOps(const VUMO_MTD_OPS *ops)
{
    const VUMO_MTD_OPS *before = gpMtdOps;
    // Passing null installs the device table again, so a test can restore the default either with
    // null or with the value returned earlier.
    gpMtdOps = ops != nullptr ? ops : &kDeviceOps;
    return before;
}
