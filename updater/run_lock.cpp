/*
 * Takes a non-blocking exclusive flock on the lock file, retrying when a signal interrupts, and
 * hands the descriptor to the caller only once locked.
 */
#include "updater/run_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

int UPDTLockRun(const char *path, vumo::UniqueFd *owner)
{
    // Never follow a link planted under the shared /tmp.
    vumo::UniqueFd fd(open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return -1;
    int result;
    do {
        result = flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0)
        return errno == EWOULDBLOCK ? 1 : -1;
    *owner = std::move(fd);
    return 0;
}
