// Errno names of the fault plans and the journal, and the fields of a fault.

#include "devsim/common/errno_name.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace devsim {

namespace {

struct ErrnoEntry {
    const char *name;
    int value;
};
// The same table is searched in both directions, and the first matching entry wins each time.
constexpr ErrnoEntry kErrnos[] = {
    {"EPERM", EPERM},     {"ENOENT", ENOENT},       {"EINTR", EINTR},           {"EIO", EIO},
    {"ENXIO", ENXIO},     {"EBADF", EBADF},         {"EAGAIN", EAGAIN},         {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},   {"EFAULT", EFAULT},       {"EBUSY", EBUSY},           {"ENODEV", ENODEV},
    {"EINVAL", EINVAL},   {"ENOTTY", ENOTTY},       {"EFBIG", EFBIG},           {"ENOSPC", ENOSPC},
    {"EROFS", EROFS},     {"ETIMEDOUT", ETIMEDOUT}, {"EOPNOTSUPP", EOPNOTSUPP}, {"EBADMSG", EBADMSG},
    {"EUCLEAN", EUCLEAN}, {"ENOSYS", ENOSYS},
};

} // namespace

int ErrnoFromName(std::string_view name)
{
    for (const ErrnoEntry &e : kErrnos)
        if (name == e.name)
            return e.value;
    uint64_t v;
    // A decimal number is accepted when a name fails: "5" gives 5, while "0" and "4096" give -1.
    if (ParseCount(name, &v) && v > 0 && v < 4096)
        return int(v);
    return -1;
}

const char *ErrnoName(int err)
{
    for (const ErrnoEntry &e : kErrnos)
        if (err == e.value)
            return e.name;
    // The buffer is per thread and is overwritten by that thread's next call for an unnamed errno;
    // "E" plus any int fits in 16 bytes.
    static thread_local char buf[16];
    std::snprintf(buf, sizeof buf, "E%d", err);
    return buf;
}

std::vector<std::string_view> FaultFields(std::string_view spec)
{
    std::vector<std::string_view> f;
    // Empty fields are kept: "fail::sda:3" gives "fail", "", "sda", "3"; a spec with no ':' gives
    // one field, and an empty spec gives one empty field.
    for (;;) {
        size_t p = spec.find(':');
        f.push_back(spec.substr(0, p));
        if (p == std::string_view::npos)
            return f;
        spec.remove_prefix(p + 1);
    }
}

bool ParseCount(std::string_view s, uint64_t *out)
{
    // At most 19 digits keeps the value below 10^19, which is under 2^64, so the loop cannot
    // overflow; *out is left untouched on rejection.
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    *out = 0;
    for (char c : s)
        *out = *out * 10 + uint64_t(c - '0');
    return true;
}

} // namespace devsim
