/*
 * Makes scratch files and private directories at a given path, clearing whatever stands there
 * first, so that each file is newly created by this process; an existing directory is kept only
 * when owned by this user and not writable by group or others.
 */
#include "updater/scratch_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int UPDTScratchFileCreate(const char *path, mode_t mode)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct stat st {};
    if (lstat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        if (unlink(path) != 0)
            return -1;
    } else if (errno != ENOENT) {
        return -1;
    }
    // If something reappears at the name between unlink and open, O_EXCL makes the open fail with
    // EEXIST instead of using it.
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct stat st {};
    if (lstat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            if (st.st_uid != geteuid()) {
                errno = EPERM;
                return -1;
            }
            // Kept as it is, together with whatever it holds.
            if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
                return 0;
            // Open to others and not empty: what is inside cannot be trusted.
            if (rmdir(path) != 0)
                return -1;
        } else if (unlink(path) != 0) {
            return -1;
        }
    } else if (errno != ENOENT) {
        return -1;
    }
    // Mode 0700 keeps the new directory private to this user.
    return mkdir(path, 0700);
}
