/*
 * Calls write repeatedly until all size bytes are written, retrying after EINTR.
 */
#include "lib/vlibc_io.h"

#include <cerrno>
#include <unistd.h>

ssize_t VLIBCWriteFull(int fd, const void *buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, static_cast<const char *>(buffer) + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero return also counts as failure, so the loop can never spin without making
        // progress.
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}
