/*
 * Empties the file at path through fopen "w" and syncs it to disk; every failure is silently
 * ignored.
 */
#include "lib/raii.h"
#include "lib/vlibc_err.h"

#include <cstdio>
#include <unistd.h>

void VLIBCFileTruncate(const char *path)
{
    if (path == nullptr)
        return;
    vumo::UniqueFile file(std::fopen(path, "we"));
    if (!file)
        return;
    std::fflush(file.get());
    fsync(fileno(file.get()));
}
