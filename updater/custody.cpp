#include "updater/custody.h"

#include "core/exit_status.h"
#include "core/progress.h"
#include "core/scratch_file.h"
#include "lib/vlibc_io.h"
#include "lib/vlog.h"
#include "updater/run_state.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

constexpr const char *kCustodyPrefix = ".updater-custody.";
constexpr const char *kRemovedPrefix = ".updater-removed.";
// Two descriptors per level stay open while a tree is copied.
constexpr int kMaxDepth = 128;

struct Walk {
    uint64_t block = 4096; // the volume's block size
    uint64_t bytes = 0; // what the copy takes on the volume
    char refused[256] = {}; // a file that can be neither copied nor stood in for
};

int CopyEntries(int from, int to, int depth, Walk *walk);

// What is neither a regular file, a directory nor a link (a FIFO, a device)
// stays no regular file in the copy: a FIFO stands in for it, so that the
// package checks refuse it as they would have refused the original.
int StandIn(int to, const char *name, Walk *walk)
{
    if (to < 0 || mkfifoat(to, name, 0600) == 0)
        return 0;
    std::snprintf(walk->refused, sizeof(walk->refused), "%s", name);
    return -1;
}

int CopyLink(int from, int to, const char *name, Walk *walk)
{
    if (to < 0)
        return 0;
    // The link's text is copied, not followed: the checks judge it in the
    // copy, where it leads inside the copy or is refused.
    char text[PATH_MAX];
    const ssize_t n = readlinkat(from, name, text, sizeof(text) - 1);
    if (n < 0)
        return -1;
    text[n] = '\0';
    if (symlinkat(text, to, name) == 0)
        return 0;
    std::snprintf(walk->refused, sizeof(walk->refused), "%s", name);
    return -1;
}

int CopyDir(int from, int to, const char *name, mode_t mode, int depth, Walk *walk)
{
    if (depth >= kMaxDepth) {
        errno = ELOOP;
        return -1;
    }
    vumo::UniqueFd sub(openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub)
        return -1;
    if (to < 0)
        return CopyEntries(sub.get(), -1, depth + 1, walk);
    if (mkdirat(to, name, 0700) != 0)
        return -1;
    vumo::UniqueFd made(openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made || CopyEntries(sub.get(), made.get(), depth + 1, walk) != 0)
        return -1;
    // Nobody but root may write the copy; a file system without modes keeps
    // its own.
    fchmod(made.get(), mode & 0755);
    return 0;
}

int CopyFile(int from, int to, const char *name, Walk *walk)
{
    // Opened without following a link or waiting on a FIFO, and judged by
    // what was opened, not by what stood at the name a moment before.
    vumo::UniqueFd in(openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!in || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return StandIn(to, name, walk);
    // A file of root's with another name elsewhere was linked here by
    // someone else: its contents are not theirs to hand to the update.
    if (st.st_uid == 0 && st.st_nlink > 1) {
        VLOG_ERR("package file [%s] is a file of root's with other names, not copied", name);
        return StandIn(to, name, walk);
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    walk->bytes += (size + walk->block - 1) / walk->block * walk->block;
    if (to < 0)
        return 0;
    if (fcntl(in.get(), F_SETFL, 0) != 0)
        return -1;
    vumo::UniqueFd out(
        openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(st.st_mode & 0755)));
    if (!out || VLIBCFileCopy(in.get(), out.get()) != 0)
        return -1;
    return 0;
}

int CopyEntry(int from, int to, const char *name, int depth, Walk *walk)
{
    struct stat st {};
    if (fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    if (S_ISLNK(st.st_mode))
        return CopyLink(from, to, name, walk);
    if (S_ISDIR(st.st_mode))
        return CopyDir(from, to, name, st.st_mode, depth, walk);
    if (S_ISREG(st.st_mode))
        return CopyFile(from, to, name, walk);
    return StandIn(to, name, walk);
}

// Sizes (to -1) or copies every entry of the directory from. 0, or -1 with
// errno set.
int CopyEntries(int from, int to, int depth, Walk *walk)
{
    const int fd = dup(from);
    vumo::UniqueDir entries(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!entries) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    rewinddir(entries.get());
    while (const dirent *entry = readdir(entries.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        if (CopyEntry(from, to, entry->d_name, depth, walk) != 0)
            return -1;
    }
    return 0;
}

int Refuse(int status, const char *text)
{
    UPDTReportRefusal(text);
    return status;
}

// A directory of root's that nobody else can write (a file system without
// modes shows root's 0755).
bool RootsOnly(int dirFd)
{
    struct stat st {};
    return fstat(dirFd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

void UPDTSweepLeftovers()
{
    vumo::UniqueFd volume(open(gszTargetVolume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int fd = volume ? dup(volume.get()) : -1;
    vumo::UniqueDir entries(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!entries) {
        if (fd >= 0)
            close(fd);
        return;
    }
    while (const dirent *entry = readdir(entries.get())) {
        const char *name = entry->d_name;
        if (std::strncmp(name, kCustodyPrefix, std::strlen(kCustodyPrefix)) != 0 &&
            std::strncmp(name, kRemovedPrefix, std::strlen(kRemovedPrefix)) != 0)
            continue;
        if (UPDTRemoveTreeAt(volume.get(), name) == 0)
            VLOG_ERR("removed %s/%s, left by an earlier run", gszTargetVolume, name);
        else
            VLOG_ERR("fail to remove %s/%s, left by an earlier run [%m]", gszTargetVolume, name);
    }
}

int UPDTTakeIntoCustody(int packageDir, const char *shown, UPDTCustody *custody, vumo::UniqueFd *copy, char *dir,
                        size_t size)
{
    char text[512];
    custody->volume.reset(open(gszTargetVolume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct statfs fs {};
    Walk walk;
    if (!custody->volume || fstatfs(custody->volume.get(), &fs) != 0) {
        std::snprintf(text, sizeof(text), "The update package cannot be copied to %s: %s.", gszTargetVolume,
                      std::strerror(errno));
        return Refuse(kStatusEnterUpdateDir, text);
    }
    walk.block = fs.f_bsize > 0 ? static_cast<uint64_t>(fs.f_bsize) : 4096;
    if (CopyEntries(packageDir, -1, 0, &walk) != 0) {
        std::snprintf(text, sizeof(text), "The update package in %s cannot be read: %s.", shown, std::strerror(errno));
        return Refuse(kStatusEnterUpdateDir, text);
    }
    const uint64_t freeBytes = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
    if (walk.bytes > freeBytes) {
        std::snprintf(text, sizeof(text),
                      "Not enough space on %s for a copy of the update package: %llu KB needed, %llu KB free.",
                      gszTargetVolume, static_cast<unsigned long long>(walk.bytes / 1024),
                      static_cast<unsigned long long>(freeBytes / 1024));
        return Refuse(kStatusNoSpace, text);
    }
    std::snprintf(custody->name, sizeof(custody->name), "%s%ld", kCustodyPrefix, static_cast<long>(getpid()));
    if (mkdirat(custody->volume.get(), custody->name, 0700) == 0)
        copy->reset(openat(custody->volume.get(), custody->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    walk.bytes = 0;
    if (!*copy || !RootsOnly(copy->get()) || CopyEntries(packageDir, copy->get(), 0, &walk) != 0 ||
        syncfs(copy->get()) != 0) {
        const int saved = errno;
        copy->reset();
        UPDTReleaseCustody(custody);
        if (saved == ENOSPC) {
            std::snprintf(text, sizeof(text), "Not enough space on %s for a copy of the update package.",
                          gszTargetVolume);
            return Refuse(kStatusNoSpace, text);
        }
        if (walk.refused[0] != '\0')
            std::snprintf(text, sizeof(text), "The update package file %s/%s is not a regular file.", shown,
                          walk.refused);
        else
            std::snprintf(text, sizeof(text), "The update package cannot be copied to %s: %s.", gszTargetVolume,
                          std::strerror(saved));
        return Refuse(kStatusEnterUpdateDir, text);
    }
    std::snprintf(dir, size, "%s/%s", gszTargetVolume, custody->name);
    VLOG_ERR("update directory [%s] taken into custody in [%s]", shown, dir);
    return 0;
}

void UPDTReleaseCustody(UPDTCustody *custody)
{
    if (custody->name[0] == '\0' || !custody->volume)
        return;
    if (UPDTRemoveTreeAt(custody->volume.get(), custody->name) != 0)
        VLOG_ERR("fail to remove %s/%s [%m]", gszTargetVolume, custody->name);
    custody->name[0] = '\0';
}
