#include "core/safe_path.h"

#include <cstring>
#include <sys/stat.h>

bool UPDTIsSafeTargetVolume(const char *path)
{
    if (path == nullptr || path[0] != '/')
        return false;
    for (const char *p = path; (p = std::strstr(p, "..")) != nullptr; p += 2) {
        const bool starts = p[-1] == '/';
        const bool ends = p[2] == '/' || p[2] == '\0';
        if (starts && ends)
            return false;
    }
    struct stat st {};
    if (stat(path, &st) != 0)
        return true;
    return !(S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH) && (st.st_mode & S_ISVTX));
}
