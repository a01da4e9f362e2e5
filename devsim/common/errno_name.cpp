// Errno names of the fault plans and the journal.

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
    const std::string digits(name);
    if (!digits.empty() && digits.size() < 5 && digits.find_first_not_of("0123456789") == std::string::npos) {
        const int v = std::atoi(digits.c_str());
        if (v > 0 && v < 4096)
            return v;
    }
    return -1;
}

const char *ErrnoName(int err)
{
    for (const ErrnoEntry &e : kErrnos)
        if (err == e.value)
            return e.name;
    static thread_local char buf[16];
    std::snprintf(buf, sizeof buf, "E%d", err);
    return buf;
}

} // namespace devsim
