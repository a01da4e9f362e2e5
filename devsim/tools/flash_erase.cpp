// flash_erase DEV START COUNT: erases COUNT erase blocks of the MTD device DEV
// from byte offset START, one block per request; "0 0" erases the whole
// device. As mtd-utils' flash_erase: blocks marked bad are skipped, and a
// block that fails to erase is reported and passed over (the exit status
// stays 0: the caller finds out on writing or reading it back).

#include "devsim/tools/mtd_tool.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

using namespace mtdtool;

int main(int argc, char **argv)
{
    uint64_t start = 0, count = 0;
    if (argc != 4 || !ParseU64(argv[2], &start) || !ParseU64(argv[3], &count)) {
        std::fprintf(stderr, "usage: flash_erase DEVICE START COUNT\n");
        return 1;
    }
    const char *dev = argv[1];
    int fd = ::open(dev, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "flash_erase: %s: %s\n", dev, std::strerror(errno));
        return 1;
    }
    MtdInfo info{};
    if (::ioctl(fd, kMemGetInfo, &info) != 0) {
        std::fprintf(stderr, "flash_erase: %s: MEMGETINFO: %s\n", dev, std::strerror(errno));
        ::close(fd);
        return 1;
    }
    if (info.erasesize == 0 || start % info.erasesize) {
        std::fprintf(stderr, "flash_erase: %s: start 0x%" PRIx64 " is not erase-block aligned\n", dev, start);
        ::close(fd);
        return 1;
    }
    if (count == 0) // to the end of the device
        count = start < info.size ? (info.size - start) / info.erasesize : 0;
    if (start + count * info.erasesize > info.size) {
        std::fprintf(stderr, "flash_erase: %s: range past the end of the device\n", dev);
        ::close(fd);
        return 1;
    }
    for (uint64_t i = 0; i < count; i++) {
        EraseInfo e{uint32_t(start + i * info.erasesize), info.erasesize};
        const int bad = IsBad(fd, info, e.start);
        if (bad < 0) {
            std::fprintf(stderr, "flash_erase: %s: MTD get bad block failed: %s\n", dev, std::strerror(errno));
            ::close(fd);
            return 1;
        }
        if (bad) {
            std::printf("Skipping bad block at %08" PRIx32 "\n", e.start);
            continue;
        }
        if (::ioctl(fd, kMemErase, &e) != 0)
            std::fprintf(stderr, "flash_erase: %s: MTD Erase failure at 0x%08" PRIx32 ": %s\n", dev, e.start,
                         std::strerror(errno));
    }
    std::printf("Erasing %" PRIu32 " Kibyte @ %" PRIx64 " -- 100 %% complete\n", info.erasesize / 1024,
                start + (count ? count - 1 : 0) * info.erasesize);
    if (::close(fd) != 0) {
        std::fprintf(stderr, "flash_erase: %s: %s\n", dev, std::strerror(errno));
        return 1;
    }
    return 0;
}
