#include "core/scratch_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 1 when something stands at path (its link status in *st), 0 when nothing
// does, -1 with errno set on any other failure.
int Standing(const char *path, struct stat *st)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (lstat(path, st) == 0)
        return 1;
    return errno == ENOENT ? 0 : -1;
}

// True when the directory at path (status st) has a file system of its own
// mounted on it: emptying it would empty that file system.
bool IsMountPoint(const char *path, const struct stat &st)
{
    char parent[4096];
    const int n = std::snprintf(parent, sizeof(parent), "%s/..", path);
    struct stat up {};
    if (n < 0 || static_cast<size_t>(n) >= sizeof(parent) || stat(parent, &up) != 0)
        return true; // cannot tell: treat it as one
    return up.st_dev != st.st_dev;
}

// Removes the directory tree at path: moved off its name in one step, then
// taken apart through descriptors, never through a link.
int RemoveTree(const char *path)
{
    if (path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    if (UPDTRemoveTreeAside(path) != 0)
        return -1;
    struct stat st {};
    if (lstat(path, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return 0;
}

// A directory of ours that no other user can write: nobody else can have
// put it or anything in it there.
bool OwnClosedDir(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Makes room at a file's name: a directory of ours closed to others is
// left alone (EISDIR); anything else goes.
int ClearFileName(const char *path)
{
    struct stat st {};
    const int standing = Standing(path, &st);
    if (standing <= 0)
        return standing;
    if (OwnClosedDir(st)) {
        errno = EISDIR;
        return -1;
    }
    return UPDTRemoveName(path);
}

} // namespace

int UPDTRemoveName(const char *path)
{
    struct stat st {};
    const int standing = Standing(path, &st);
    if (standing <= 0)
        return standing;
    if (!S_ISDIR(st.st_mode))
        return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
    if (IsMountPoint(path, st)) {
        errno = EBUSY;
        return -1;
    }
    return RemoveTree(path);
}

int UPDTScratchFileCreate(const char *path, mode_t mode)
{
    if (ClearFileName(path) != 0)
        return -1;
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

int UPDTScratchNameClaim(const char *path)
{
    struct stat st {};
    const int standing = Standing(path, &st);
    if (standing <= 0)
        return standing;
    if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1)
        return 0;
    return ClearFileName(path);
}

int UPDTScratchFileMake(const char *path)
{
    const int fd = UPDTScratchFileCreate(path);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

int UPDTScratchDirMake(const char *path)
{
    struct stat st {};
    const int standing = Standing(path, &st);
    if (standing < 0)
        return -1;
    // Ours and closed to others: nobody else can have put anything inside.
    if (standing == 1 && OwnClosedDir(st))
        return 0;
    if (standing == 1 && UPDTRemoveName(path) != 0)
        return -1;
    return mkdir(path, 0700);
}
