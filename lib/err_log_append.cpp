#include "lib/raii.h"
#include "lib/vlibc_err.h"

#include <cstdio>
#include <unistd.h>

int VLIBCErrLogAppend(const char *path, const char *text)
{
    if (path == nullptr || text == nullptr) {
        VLIBC_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    vumo::UniqueFile file(std::fopen(path, "a+e"));
    if (!file) {
        VLIBC_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    if (std::fprintf(file.get(), "%s", text) < 0 || std::fputs("\n", file.get()) < 0) {
        VLIBC_ERR(ERR_WRITE_FAILED);
        return -1;
    }
    // The log must survive a power cut right after the update: push it to disk.
    std::fflush(file.get());
    fsync(fileno(file.get()));
    return 0;
}
