#include "lib/vlibc_err.h"
#include "lib/vlibc_proc.h"

#include <cerrno>
#include <cstdio>

char *VLIBCProcFgets(char *buffer, int size, FILE *stream)
{
    if (buffer == nullptr || stream == nullptr || size <= 0) {
        VLIBC_ERR(ERR_BAD_PARAMETER);
        return nullptr;
    }
    const int saved = errno;
    char *line = nullptr;
    // A signal may interrupt the read from a slow child; try again a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        line = std::fgets(buffer, size, stream);
        if (line != nullptr || errno != EINTR)
            break;
        std::clearerr(stream);
    }
    errno = saved;
    return line;
}
