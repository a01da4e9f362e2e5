#include "core/backup_dir.h"

#include "core/scratch_file.h"
#include "lib/raii.h"
#include "lib/vlog.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool Ours(const struct stat &st) { return st.st_uid == geteuid(); }

// A directory of ours that nobody else can write. What matters is who can
// change it, not its exact mode: a volume with the set-group-ID bit hands it
// to every new directory (02700), and a file system without Unix modes shows
// whatever its mount options say (0755).
bool OursAlone(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && Ours(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The directory at path without following a link, when it is one of ours
// that nobody else can write, in a directory that nobody else can write
// (above that, the target volume's own check has gone up to "/").
vumo::UniqueFd OpenOwnDir(const char *path)
{
    vumo::UniqueFd dir(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    struct stat up {};
    if (!dir || fstat(dir.get(), &st) != 0 || !OursAlone(st) || fstatat(dir.get(), "..", &up, 0) != 0 || !OursAlone(up))
        return vumo::UniqueFd();
    return dir;
}

// true when every entry of the open directory is a regular file of ours.
bool EntriesOurs(int dirFd)
{
    const int fd = dup(dirFd);
    vumo::UniqueHandle<DIR, vumo::closeDir> entries(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!entries) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    rewinddir(entries.get());
    while (const dirent *entry = readdir(entries.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat st {};
        if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || !Ours(st))
            return false;
    }
    return true;
}

// The directory at path when it is a trusted backup directory.
vumo::UniqueFd OpenTrusted(const char *path)
{
    if (path == nullptr)
        return vumo::UniqueFd();
    vumo::UniqueFd dir = OpenOwnDir(path);
    if (!dir || !EntriesOurs(dir.get()))
        return vumo::UniqueFd();
    return dir;
}

bool MarkedAt(int dirFd)
{
    struct stat st {};
    return fstatat(dirFd, kUnfinishedMark, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

bool UPDTBackupDirTrusted(const char *path) { return static_cast<bool>(OpenTrusted(path)); }

bool UPDTBackupDirUnfinished(const char *path)
{
    vumo::UniqueFd dir = OpenTrusted(path);
    return dir && MarkedAt(dir.get());
}

int UPDTBackupDirOpen(const char *path, vumo::UniqueFd *dir)
{
    *dir = OpenTrusted(path);
    if (!*dir)
        return -1;
    return MarkedAt(dir->get()) ? 1 : 0;
}

namespace {

// Moves whatever stands at path to a name of this run in one step, then
// removes it there: another user who keeps writing into a directory of
// theirs at the name would otherwise make its removal fail (a tree that is
// never empty), and no one can swap another tree in at the name between a
// check and the removal. 0 when path is free.
int RemoveAside(const char *path)
{
    char aside[PATH_MAX];
    const int n = std::snprintf(aside, sizeof(aside), "%s.stale.%ld", path, static_cast<long>(getpid()));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(aside)) {
        errno = ENAMETOOLONG;
        VLOG_ERR("fail to remove %s [%m]", path);
        return -1;
    }
    // What an earlier run of the same number left there goes first.
    if (UPDTRemoveName(aside) != 0) {
        VLOG_ERR("fail to remove %s [%m]", aside);
        return -1;
    }
    if (renameat2(AT_FDCWD, path, AT_FDCWD, aside, RENAME_NOREPLACE) != 0) {
        if (errno == ENOENT)
            return 0;
        VLOG_ERR("fail to move %s aside [%m]", path);
        return -1;
    }
    // The name itself goes, never what a link at it points to.
    if (UPDTRemoveName(aside) != 0)
        VLOG_ERR("fail to remove %s [%m]; %s is free all the same", aside, path);
    return 0;
}

// Removes the trees that earlier runs moved aside beside path
// ("NAME.stale.PID") and did not finish removing: a power cut in the
// removal leaves one, and no later run would reach it by its own number.
void RemoveLeftAside(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0')
        return;
    char parent[PATH_MAX], prefix[NAME_MAX + 1];
    const int parentLength = std::snprintf(parent, sizeof(parent), "%.*s", static_cast<int>(slash - path), path);
    const int prefixLength = std::snprintf(prefix, sizeof(prefix), "%s.stale.", slash + 1);
    if (parentLength < 0 || static_cast<size_t>(parentLength) >= sizeof(parent) || prefixLength <= 0 ||
        static_cast<size_t>(prefixLength) >= sizeof(prefix))
        return;
    vumo::UniqueFd parentFd(open(parentLength ? parent : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd)
        return;
    vumo::UniqueFd listFd(fcntl(parentFd.get(), F_DUPFD_CLOEXEC, 0));
    vumo::UniqueDir list(listFd ? fdopendir(listFd.get()) : nullptr);
    if (!list)
        return;
    listFd.release(); // the DIR owns it now
    std::vector<std::string> left;
    while (const struct dirent *entry = readdir(list.get())) {
        const char *pid = entry->d_name + prefixLength;
        if (std::strncmp(entry->d_name, prefix, static_cast<size_t>(prefixLength)) == 0 && *pid != '\0' &&
            std::strspn(pid, "0123456789") == std::strlen(pid))
            left.emplace_back(entry->d_name);
    }
    list.reset();
    for (const std::string &name : left)
        if (UPDTRemoveTreeAt(parentFd.get(), name.c_str()) != 0)
            VLOG_ERR("fail to remove %s/%s [%m]", parent, name.c_str());
}

} // namespace

int UPDTBackupDirPrepareAt(const char *path, vumo::UniqueFd *dir)
{
    RemoveLeftAside(path);
    const int opened = UPDTBackupDirOpen(path, dir);
    if (opened == 1) {
        VLOG_ERR("%s holds the backup of an unfinished update: kept, not taken again", path);
        return 1;
    }
    dir->reset();
    struct stat st {};
    if ((lstat(path, &st) == 0 || errno != ENOENT) && RemoveAside(path) != 0)
        return -1;
    // Made exclusively: whatever appeared at the name meanwhile is refused.
    if (mkdir(path, 0700) != 0) {
        VLOG_ERR("fail to create %s [%m]", path);
        return -1;
    }
    *dir = OpenOwnDir(path);
    if (!*dir || !EntriesOurs(dir->get())) {
        VLOG_ERR("%s is not the directory just made", path);
        dir->reset();
        return -1;
    }
    return 0;
}

int UPDTBackupDirPrepare(const char *path)
{
    vumo::UniqueFd dir;
    return UPDTBackupDirPrepareAt(path, &dir);
}

int UPDTBackupDirMarkAt(int dirFd, const char *path)
{
    // Every copy in the directory is on the disk before the mark says the
    // backup is complete.
    if (syncfs(dirFd) != 0) {
        VLOG_ERR("fail to sync %s [%m]", path);
        return -1;
    }
    vumo::UniqueFd mark(openat(dirFd, kUnfinishedMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!mark || fsync(mark.get()) != 0 || fsync(dirFd) != 0) {
        VLOG_ERR("fail to mark %s [%m]", path);
        return -1;
    }
    return 0;
}

int UPDTBackupDirMark(const char *path)
{
    vumo::UniqueFd dir = OpenOwnDir(path);
    if (!dir) {
        VLOG_ERR("fail to mark %s: not our directory", path);
        return -1;
    }
    return UPDTBackupDirMarkAt(dir.get(), path);
}

int UPDTBackupDirUnmarkAt(int dirFd, const char *path)
{
    if (unlinkat(dirFd, kUnfinishedMark, 0) != 0) {
        if (errno == ENOENT)
            return 0;
        VLOG_ERR("fail to remove %s/%s [%m]", path, kUnfinishedMark);
        return -1;
    }
    fsync(dirFd);
    return 0;
}

int UPDTBackupDirUnmark(const char *path)
{
    // Only our own directory can hold our mark; nothing is removed through
    // a link at the name.
    vumo::UniqueFd dir = OpenOwnDir(path);
    if (!dir)
        return 0;
    return UPDTBackupDirUnmarkAt(dir.get(), path);
}

int UPDTBackupDirRemove(const char *path)
{
    if (UPDTBackupDirUnfinished(path))
        return 1;
    RemoveLeftAside(path);
    return RemoveAside(path);
}
