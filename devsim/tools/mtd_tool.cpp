#include "devsim/tools/mtd_tool.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace mtdtool {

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
