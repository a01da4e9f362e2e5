/*
 * Opens a path read-only as a regular file. The open is non-blocking so that a FIFO or device
 * cannot stall it, and the descriptor is set back to blocking once fstat shows a regular file.
 */
#include "lib/vlibc_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int VLIBCFileOpenRegular(const char *path, int extraFlags, struct stat *st)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | extraFlags);
    if (fd < 0)
        return -1;
    struct stat own {};
    struct stat &status = st != nullptr ? *st : own;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
        // A directory reports EISDIR, a regular file whose fcntl failed keeps that errno, and any
        // other mode reports EINVAL.
        const int saved = S_ISDIR(status.st_mode) ? EISDIR : (S_ISREG(status.st_mode) ? errno : EINVAL);
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}
