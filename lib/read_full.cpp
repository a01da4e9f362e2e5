/*
 * Calls read repeatedly until size bytes have arrived, end of file is reached, or an error other
 * than EINTR occurs.
 */
#include "lib/vlibc_io.h"

#include <cerrno>
#include <unistd.h>

ssize_t VLIBCReadFull(int fd, void *buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, static_cast<char *>(buffer) + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // End of file ends the loop early. For example, asking for 100 bytes of a 60-byte file
        // returns 60.
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}
