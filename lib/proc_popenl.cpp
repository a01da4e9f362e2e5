/*
 * Builds an argument vector for VLIBCProcPopen from the null-terminated list after mode, with path
 * as argv[0]. The vector lives in a malloc block owned by UniqueMalloc, which frees it on every
 * return, including after VLIBCProcPopen comes back.
 */
#include "lib/raii.h"
#include "lib/vlibc_err.h"
#include "lib/vlibc_proc.h"

#include <cstdarg>
#include <cstdlib>

FILE *VLIBCProcPopenl(const char *path, const char *mode, ...)
{
    if (path == nullptr || mode == nullptr) {
        VLIBC_ERR(ERR_BAD_PARAMETER);
        return nullptr;
    }
    va_list args;
    va_start(args, mode);
    // This first pass only counts the arguments, so the array can be sized before the second pass
    // fills it.
    size_t count = 0;
    while (va_arg(args, const char *) != nullptr)
        ++count;
    va_end(args);

    // There are count + 2 slots: path, the count arguments, and a terminator that calloc leaves
    // null. For example, two arguments give four slots, and the last one is null.
    vumo::UniqueMalloc<char *> argv(static_cast<char **>(std::calloc(count + 2, sizeof(char *))));
    if (!argv) {
        VLIBC_ERR(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    argv.get()[0] = const_cast<char *>(path);
    va_start(args, mode);
    for (size_t i = 1; i <= count; ++i)
        argv.get()[i] = const_cast<char *>(va_arg(args, const char *));
    va_end(args);
    return VLIBCProcPopen(path, mode, argv.get());
}
