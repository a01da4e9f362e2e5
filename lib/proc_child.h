#pragma once

// Child-side preparation shared by the fork and popen routines.

#include <fcntl.h>
#include <unistd.h>

namespace vumo {

// Puts the standard descriptors selected by mask (bit n = descriptor n) on
// "/dev/null". A descriptor that already is the opened one only loses its
// close-on-exec flag, so that it survives the exec that follows.
inline void ChildStdioToNull(unsigned mask)
{
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    for (int target = 0; target <= 2; ++target) {
        if ((mask & (1u << target)) == 0)
            continue;
        if (fd == target)
            ::fcntl(fd, F_SETFD, 0);
        else
            ::dup2(fd, target);
    }
    if (fd > 2)
        ::close(fd);
}

} // namespace vumo
