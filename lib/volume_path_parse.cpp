#include "lib/vlibc_err.h"
#include "lib/vlibc_fs.h"
#include "lib/vlog.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

struct VolumePrefix {
    const char *prefix;
    int32_t type;
    bool digitsOnly; // the number must be followed by the end or "/"
};

// "/volume" is a prefix of all the others, so it comes last.
constexpr VolumePrefix kPrefixes[] = {
    {"/volumeX", VOLUME_TYPE_X, true},
    {"/volumeUSB", VOLUME_TYPE_USB, false},
    {"/volumeSATA", VOLUME_TYPE_SATA, false},
    {"/volumeGluster", VOLUME_TYPE_GLUSTER, false},
    {"/volume", VOLUME_TYPE_INTERNAL, true},
};

// Leading decimal digits, 0 without any; clamped instead of wrapping when the
// digits do not fit an int.
int32_t LeadingNumber(const char *text)
{
    errno = 0;
    long long value = std::strtoll(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int32_t>(value);
}

} // namespace

int VolumePathParse(const char *path, VOLUME_PATH_INFO *result)
{
    if (path == nullptr || result == nullptr) {
        VLIBC_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    for (const VolumePrefix &p : kPrefixes) {
        size_t len = std::strlen(p.prefix);
        if (std::strncmp(path, p.prefix, len) != 0)
            continue;
        const char *rest = path + len;
        if (p.digitsOnly) {
            const char *c = rest;
            while (*c >= '0' && *c <= '9')
                ++c;
            if (*c != '\0' && *c != '/')
                break;
        }
        result->number = LeadingNumber(rest);
        result->type = p.type;
        return 1;
    }
    VLOG_DEBUG("NOT supported volume path: %s", path);
    return 0;
}
