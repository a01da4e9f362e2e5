#include "core/scratch_file.h"

#include <cerrno>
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

} // namespace

int UPDTScratchFileCreate(const char *path, mode_t mode)
{
    struct stat st {};
    const int standing = Standing(path, &st);
    if (standing < 0)
        return -1;
    if (standing == 1) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        if (unlink(path) != 0)
            return -1;
    }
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
    return unlink(path);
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
    if (standing == 1) {
        if (S_ISDIR(st.st_mode)) {
            if (st.st_uid != geteuid()) {
                errno = EPERM;
                return -1;
            }
            if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
                return 0;
            // Open to others: what is inside cannot be trusted, so only an
            // empty one is made anew (rmdir refuses any other).
            if (rmdir(path) != 0)
                return -1;
        } else if (unlink(path) != 0) {
            return -1;
        }
    }
    return mkdir(path, 0700);
}
