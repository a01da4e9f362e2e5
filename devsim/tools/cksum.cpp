// cksum [-o 3] [FILE]...: without options the POSIX CRC as GNU cksum prints
// it ("CRC SIZE NAME"); with "-o 3" the 32-bit Ethernet CRC (zlib's crc32) in
// decimal, then size and name. No file, or "-", reads standard input and
// prints no name.

#include "devsim/mtdsim/crc.h"
#include "devsim/tools/mtd_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int Sum(const char *name, bool ethernet)
{
    bool is_stdin = !name || std::strcmp(name, "-") == 0;
    int fd = is_stdin ? STDIN_FILENO : ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "cksum: %s: %s\n", name, std::strerror(errno));
        return 1;
    }
    std::vector<uint8_t> buf(1 << 16);
    uint64_t total = 0;
    uint32_t crc32 = 0;
    mtdsim::PosixCksum posix;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::fprintf(stderr, "cksum: %s: %s\n", is_stdin ? "-" : name, std::strerror(errno));
            if (!is_stdin)
                ::close(fd);
            return 1;
        }
        if (n == 0)
            break;
        if (ethernet)
            crc32 = mtdsim::Crc32(crc32, buf.data(), size_t(n));
        else
            posix.Update(buf.data(), size_t(n));
        total += uint64_t(n);
    }
    if (!is_stdin)
        ::close(fd);
    uint32_t crc = ethernet ? crc32 : posix.Final(total);
    if (is_stdin)
        std::printf("%" PRIu32 " %" PRIu64 "\n", crc, total);
    else
        std::printf("%" PRIu32 " %" PRIu64 " %s\n", crc, total, name);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    bool ethernet = false;
    int opt;
    while ((opt = ::getopt(argc, argv, "o:")) != -1) {
        if (opt == 'o' && std::strcmp(optarg, "3") == 0) {
            ethernet = true;
        } else {
            std::fprintf(stderr, "usage: cksum [-o 3] [FILE]...\n");
            return 1;
        }
    }
    int rc = 0;
    if (optind == argc)
        rc = Sum(nullptr, ethernet);
    for (int i = optind; i < argc; i++)
        rc |= Sum(argv[i], ethernet);
    if (std::fflush(stdout) != 0)
        rc = 1;
    return rc;
}
