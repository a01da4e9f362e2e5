// nandwrite [-m] [-p] DEVICE FILE: writes FILE from the start of the MTD
// device, as mtd-utils' nandwrite does: erase block by erase block, skipping
// the blocks marked bad; -p pads the last page with 0xFF (without it the file
// must be a whole number of pages). A page that fails to program (EIO) costs
// its block: the block is erased, marked bad with -m, and the block's data
// goes to the next good block. The device must have been erased.

#include "devsim/tools/mtd_tool.h"
#include "lib/vlibc_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace mtdtool;

namespace {

constexpr const char *kUsage = "usage: nandwrite [-m] [-p] DEVICE FILE\n";

// Writes the input to the device; 0 or 1 after saying why.
int WriteAround(int fd, int in, const char *dev, const char *file, const MtdInfo &info, bool pad, bool markBad)
{
    const off_t inputSize = ::lseek(in, 0, SEEK_END);
    if (inputSize < 0 || ::lseek(in, 0, SEEK_SET) != 0) {
        std::fprintf(stderr, "nandwrite: %s: %s\n", file, std::strerror(errno));
        return 1;
    }
    const uint64_t page = info.writesize, size = uint64_t(inputSize);
    if (!pad && size % page) {
        std::fprintf(stderr, "nandwrite: input file is not page-aligned. Use the padding option.\n");
        return 1;
    }
    if (size / page * page > info.size) {
        std::fprintf(stderr, "nandwrite: %s: input file does not fit into device\n", dev);
        return 1;
    }
    std::vector<uint8_t> buf(info.erasesize);
    uint64_t off = 0; // where the next block's data goes
    for (;;) {
        const ssize_t n = VLIBCReadFull(in, buf.data(), buf.size());
        if (n < 0) {
            std::fprintf(stderr, "nandwrite: %s: %s\n", file, std::strerror(errno));
            return 1;
        }
        if (n == 0)
            return 0;
        size_t len = size_t(n);
        if (len % page) {
            const size_t padded = (len / page + 1) * page;
            std::memset(buf.data() + len, 0xFF, padded - len);
            len = padded;
        }
        for (;;) { // this block's data, to the next good block that takes it
            if (off >= info.size) {
                std::fprintf(stderr, "nandwrite: %s: too many bad blocks, cannot complete request\n", dev);
                return 1;
            }
            const int bad = IsBad(fd, info, off);
            if (bad < 0) {
                std::fprintf(stderr, "nandwrite: %s: MTD get bad block failed: %s\n", dev, std::strerror(errno));
                return 1;
            }
            if (bad) {
                std::fprintf(stderr, "Bad block at %" PRIx64 ", 1 block(s) will be skipped\n", off);
                off += info.erasesize;
                continue;
            }
            if (::pwrite(fd, buf.data(), len, off_t(off)) == ssize_t(len))
                break;
            if (errno != EIO) {
                std::fprintf(stderr, "nandwrite: %s: MTD write failure at 0x%08" PRIx64 ": %s\n", dev, off,
                             std::strerror(errno));
                return 1;
            }
            std::fprintf(stderr, "Erasing failed write from %#08" PRIx64 " to %#08" PRIx64 "\n", off,
                         off + info.erasesize - 1);
            EraseInfo e{uint32_t(off), info.erasesize};
            if (::ioctl(fd, kMemErase, &e) != 0) {
                const int err = errno;
                std::fprintf(stderr, "nandwrite: %s: MTD Erase failure: %s\n", dev, std::strerror(err));
                if (err != EIO)
                    return 1;
            }
            if (markBad) {
                std::fprintf(stderr, "Marking block at %08" PRIx64 " bad\n", off);
                if (MarkBad(fd, off) != 0) {
                    std::fprintf(stderr, "nandwrite: %s: MTD Mark bad block failure: %s\n", dev, std::strerror(errno));
                    return 1;
                }
            }
            off += info.erasesize;
        }
        off += info.erasesize;
    }
}

} // namespace

int main(int argc, char **argv)
{
    bool pad = false, markBad = false;
    int opt;
    while ((opt = ::getopt(argc, argv, "mp")) != -1) {
        if (opt == 'p') {
            pad = true;
        } else if (opt == 'm') {
            markBad = true;
        } else {
            std::fputs(kUsage, stderr);
            return 1;
        }
    }
    if (argc - optind != 2) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    const char *dev = argv[optind], *file = argv[optind + 1];
    int in = ::open(file, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        std::fprintf(stderr, "nandwrite: %s: %s\n", file, std::strerror(errno));
        return 1;
    }
    int fd = ::open(dev, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "nandwrite: %s: %s\n", dev, std::strerror(errno));
        ::close(in);
        return 1;
    }
    int rc = 1;
    MtdInfo info{};
    if (::ioctl(fd, kMemGetInfo, &info) != 0 || info.writesize == 0 || info.erasesize % info.writesize)
        std::fprintf(stderr, "nandwrite: %s: MEMGETINFO: %s\n", dev, std::strerror(errno));
    else
        rc = WriteAround(fd, in, dev, file, info, pad, markBad);
    ::close(in);
    if (::close(fd) != 0 && rc == 0) {
        std::fprintf(stderr, "nandwrite: %s: %s\n", dev, std::strerror(errno));
        rc = 1;
    }
    return rc;
}
