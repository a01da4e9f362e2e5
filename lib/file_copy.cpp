/*
 * Copies all input from one descriptor to another in 64 KiB chunks. Returns 0 at end of input, and
 * -1 on a failed allocation, a read error or a short write.
 */
#include "lib/raii.h"
#include "lib/vlibc_io.h"

#include <cerrno>
#include <cstdlib>

int VLIBCFileCopy(int from, int to)
{
    constexpr size_t kChunk = 64 * 1024;
    vumo::UniqueMalloc<char> buffer(static_cast<char *>(std::malloc(kChunk)));
    if (!buffer) {
        errno = ENOMEM;
        return -1;
    }
    for (;;) {
        const ssize_t n = VLIBCReadFull(from, buffer.get(), kChunk);
        if (n < 0 || (n > 0 && VLIBCWriteFull(to, buffer.get(), static_cast<size_t>(n)) != n))
            return -1;
        // Any read shorter than a chunk ends the copy. For example, 70000 bytes go as 65536, then
        // 4464, then return.
        if (n < static_cast<ssize_t>(kChunk))
            return 0;
    }
}
