#include "devsim/tools/mtd_tool.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace mtdtool {

ssize_t ReadFull(int fd, void *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::read(fd, static_cast<char *>(buf) + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += size_t(n);
    }
    return ssize_t(done);
}

ssize_t WriteFull(int fd, const void *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, static_cast<const char *>(buf) + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += size_t(n);
    }
    return ssize_t(done);
}

bool ParseU64(const char *s, uint64_t *out)
{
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

} // namespace mtdtool
