/*
 * Helpers shared by the MTD tools: a strict unsigned number parser, and wrappers that turn the
 * bad-block ioctl results into -1, 0 or 1.
 */
#include "devsim/tools/mtd_tool.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace mtdtool {

bool ParseU64(const char *s, uint64_t *out)
{
    // A leading '-' is refused because strtoull would accept it and negate the value.
    if (!s || !*s || *s == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 0);
    if (errno || *end)
        return false;
    *out = v;
    return true;
}

int IsBad(int fd, const MtdInfo &info, uint64_t off)
{
    if (info.type != kMtdNandFlash)
        return 0;
    int64_t at = int64_t(off);
    const int r = ::ioctl(fd, kMemGetBadBlock, &at);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int MarkBad(int fd, uint64_t off)
{
    int64_t at = int64_t(off);
    return ::ioctl(fd, kMemSetBadBlock, &at) < 0 ? -1 : 0;
}

} // namespace mtdtool
