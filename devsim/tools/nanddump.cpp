// nanddump [-l LENGTH] -f FILE DEVICE: copies the first LENGTH bytes of the
// MTD device (rounded up to whole pages, at most the device; without -l the
// whole device) into FILE, without OOB data. As mtd-utils' nanddump does by
// default, blocks marked bad are skipped and the dump reaches one block
// further for each, up to the device's end (a shorter file then).

#include "devsim/tools/mtd_tool.h"
#include "lib/vlibc_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace mtdtool;

int main(int argc, char **argv)
{
    uint64_t length = 0;
    const char *file = nullptr;
    int opt;
    while ((opt = ::getopt(argc, argv, "l:f:")) != -1) {
        // A -l value that fails to parse still has opt 'l', so it falls through to the usage
        // branch.
        if (opt == 'l' && ParseU64(optarg, &length)) {
            continue;
        } else if (opt == 'f') {
            file = optarg;
        } else {
            std::fprintf(stderr, "usage: nanddump [-l LENGTH] -f FILE DEVICE\n");
            return 1;
        }
    }
    if (!file || argc - optind != 1) {
        std::fprintf(stderr, "usage: nanddump [-l LENGTH] -f FILE DEVICE\n");
        return 1;
    }
    const char *dev = argv[optind];
    int fd = ::open(dev, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "nanddump: %s: %s\n", dev, std::strerror(errno));
        return 1;
    }
    MtdInfo info{};
    // A write size of 0 is refused because the length rounding below divides by it.
    if (::ioctl(fd, kMemGetInfo, &info) != 0 || info.writesize == 0) {
        std::fprintf(stderr, "nanddump: %s: MEMGETINFO: %s\n", dev, std::strerror(errno));
        ::close(fd);
        return 1;
    }
    // Rounds up to whole pages: with a write size of 2048 and a length of 5000, (5000+2047)/2048
    // is 3, giving end 6144. A length of 0 means the whole device.
    uint64_t end = length == 0 ? info.size : (length + info.writesize - 1) / info.writesize * info.writesize;
    if (end > info.size) {
        std::fprintf(stderr, "nanddump: length past the end of the device, dumping 0x%08" PRIx32 " bytes\n", info.size);
        end = info.size;
    }
    int out = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        std::fprintf(stderr, "nanddump: %s: %s\n", file, std::strerror(errno));
        ::close(fd);
        return 1;
    }
    std::fprintf(stderr, "Dumping data starting at 0x%08x and ending at 0x%08" PRIx64 "...\n", 0, end);
    // Each step covers one erase block, so a bad block is skipped whole. With an erase size of 0,
    // the buffer falls back to 65536 bytes.
    std::vector<uint8_t> buf(info.erasesize ? info.erasesize : 65536);
    int rc = 0;
    for (uint64_t off = 0; off < end && rc == 0;) {
        const int bad = IsBad(fd, info, off);
        if (bad < 0) {
            std::fprintf(stderr, "nanddump: %s: MTD get bad block failed: %s\n", dev, std::strerror(errno));
            rc = 1;
            break;
        }
        if (bad) {
            // The bad block's bytes are left out of the file, and the end moves one block further
            // but never past the device. For example, with blocks of 0x20000, end 0x40000 and
            // block 0 bad, end becomes 0x60000.
            end = std::min<uint64_t>(end + buf.size(), info.size);
            off += buf.size();
            continue;
        }
        // Only the last piece can be shorter than a block, since end is a page multiple. Every
        // earlier piece keeps off block-aligned.
        size_t want = size_t(std::min<uint64_t>(buf.size(), end - off));
        if (::lseek(fd, off_t(off), SEEK_SET) < 0) {
            std::fprintf(stderr, "nanddump: %s: seek to 0x%08" PRIx64 ": %s\n", dev, off, std::strerror(errno));
            rc = 1;
            break;
        }
        // A short read counts as a failure. The write is tried only after a full read.
        ssize_t n = VLIBCReadFull(fd, buf.data(), want);
        if (n != ssize_t(want)) {
            std::fprintf(stderr, "nanddump: %s: read at 0x%08" PRIx64 ": %s\n", dev, off,
                         n < 0 ? std::strerror(errno) : "short read");
            rc = 1;
        } else if (VLIBCWriteFull(out, buf.data(), want) != ssize_t(want)) {
            std::fprintf(stderr, "nanddump: %s: %s\n", file, std::strerror(errno));
            rc = 1;
        }
        // off advances even after a failure, but rc is then set and the loop condition ends the
        // dump.
        off += want;
    }
    ::close(fd);
    // Closing the output can report a deferred write error. It is reported only when nothing
    // failed before, so the first failure's message is the one that stands.
    if (::close(out) != 0 && rc == 0) {
        std::fprintf(stderr, "nanddump: %s: %s\n", file, std::strerror(errno));
        rc = 1;
    }
    return rc;
}
