#include "core/safe_path.h"

#include "lib/vlog.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

// Nobody but root can add, remove or rename names in the directory.
bool OnlyRootWrites(const struct stat &st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// An ancestor of the volume is sound when only root can rename the next
// component in it; in a sticky directory of root's (/tmp) others may add
// names but not move one of root's.
bool SoundAncestor(const struct stat &st) { return st.st_uid == 0 && ((st.st_mode & S_ISVTX) || OnlyRootWrites(st)); }

// The checks of UPDTOnlyRootWrites on the directory's status st; false with
// the reason in why (size bytes).
bool OnlyRootWritesWith(const struct stat &st, const char *path, char *why, size_t size)
{
    // Another user who can write it could rename a tree of root's to a name
    // the run removes, or swap a directory of the run's for one of theirs
    // between a check and its use.
    if (S_ISDIR(st.st_mode) && !OnlyRootWrites(st)) {
        std::snprintf(why, size, "can be written by others than root (owner %u, mode %04o)",
                      static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    char ancestor[4096];
    std::snprintf(ancestor, sizeof(ancestor), "%s", path);
    for (char *slash = std::strrchr(ancestor, '/'); slash != nullptr; slash = std::strrchr(ancestor, '/')) {
        slash[slash == ancestor ? 1 : 0] = '\0';
        struct stat up {};
        if (stat(ancestor, &up) == 0 && !SoundAncestor(up)) {
            std::snprintf(why, size, "lies in [%s], which others than root can write (owner %u, mode %04o)", ancestor,
                          static_cast<unsigned>(up.st_uid), static_cast<unsigned>(up.st_mode & 07777));
            return false;
        }
        if (slash == ancestor)
            break;
    }
    return true;
}

} // namespace

bool UPDTOnlyRootWrites(const char *path, const char *what, char *why, size_t size)
{
    struct stat st {};
    if (stat(path, &st) != 0)
        return true;
    char reason[4200];
    if (OnlyRootWritesWith(st, path, reason, sizeof(reason)))
        return true;
    VLOG_ERR("%s [%s] %s, refused", what, path, reason);
    if (why != nullptr && size > 0)
        std::snprintf(why, size, "%s", reason);
    return false;
}

bool UPDTOnlyRootWritesDir(int dirFd, const char *path, char *why, size_t size)
{
    struct stat st {};
    if (fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::snprintf(why, size, "is no directory that can be checked");
        return false;
    }
    return OnlyRootWritesWith(st, path, why, size);
}

bool UPDTIsSafeTargetVolume(const char *path, char *why, size_t size)
{
    if (path == nullptr || path[0] != '/')
        return false;
    for (const char *p = path; (p = std::strstr(p, "..")) != nullptr; p += 2) {
        const bool starts = p[-1] == '/';
        const bool ends = p[2] == '/' || p[2] == '\0';
        if (starts && ends)
            return false;
    }
    return UPDTOnlyRootWrites(path, "target volume", why, size);
}
