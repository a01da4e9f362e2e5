// nandwrite [-p] DEVICE FILE: writes FILE page by page from the start of the
// MTD device; -p pads the last page with 0xFF (without it the file must be a
// whole number of pages). The device must have been erased.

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

int main(int argc, char **argv)
{
    bool pad = false;
    int opt;
    while ((opt = ::getopt(argc, argv, "p")) != -1) {
        if (opt == 'p') {
            pad = true;
        } else {
            std::fprintf(stderr, "usage: nandwrite [-p] DEVICE FILE\n");
            return 1;
        }
    }
    if (argc - optind != 2) {
        std::fprintf(stderr, "usage: nandwrite [-p] DEVICE FILE\n");
        return 1;
    }
    const char *dev = argv[optind], *file = argv[optind + 1];
    int in = ::open(file, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        std::fprintf(stderr, "nandwrite: %s: %s\n", file, std::strerror(errno));
        return 1;
    }
    int fd = ::open(dev, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "nandwrite: %s: %s\n", dev, std::strerror(errno));
        ::close(in);
        return 1;
    }
    int rc = 1;
    MtdInfo info{};
    if (::ioctl(fd, kMemGetInfo, &info) != 0 || info.writesize == 0 || info.erasesize % info.writesize) {
        std::fprintf(stderr, "nandwrite: %s: MEMGETINFO: %s\n", dev, std::strerror(errno));
    } else {
        // One erase block per write keeps every request whole pages.
        std::vector<uint8_t> buf(info.erasesize);
        uint64_t off = 0;
        for (;;) {
            ssize_t n = VLIBCReadFull(in, buf.data(), buf.size());
            if (n < 0) {
                std::fprintf(stderr, "nandwrite: %s: %s\n", file, std::strerror(errno));
                break;
            }
            if (n == 0) {
                rc = 0;
                break;
            }
            size_t len = size_t(n);
            if (len % info.writesize) {
                if (!pad) {
                    std::fprintf(stderr, "nandwrite: input file is not page-aligned. Use the padding option.\n");
                    break;
                }
                size_t padded = (len / info.writesize + 1) * info.writesize;
                std::memset(buf.data() + len, 0xFF, padded - len);
                len = padded;
            }
            if (off + len > info.size) {
                std::fprintf(stderr, "nandwrite: %s: image does not fit the device (%" PRIu32 " bytes)\n", dev,
                             info.size);
                break;
            }
            if (::pwrite(fd, buf.data(), len, off_t(off)) != ssize_t(len)) {
                std::fprintf(stderr, "nandwrite: %s: write at 0x%08" PRIx64 ": %s\n", dev, off, std::strerror(errno));
                break;
            }
            off += len;
        }
    }
    ::close(in);
    if (::close(fd) != 0 && rc == 0) {
        std::fprintf(stderr, "nandwrite: %s: %s\n", dev, std::strerror(errno));
        rc = 1;
    }
    return rc;
}
