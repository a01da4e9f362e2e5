#include "core/scratch_file.h"

#include "lib/raii.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

namespace {

// Past this depth a directory is moved up beside the tree and taken apart
// from there, so that a tree of any depth goes with a bounded number of
// open descriptors.
constexpr int kMaxDepth = 64;

// Which mount the name in dirfd belongs to. A bind mount of the same volume
// has the same device number, so the device alone cannot tell it; the mount
// id can. Kernels without it in statx give it through a file handle; where
// neither works, the device has to do. An empty name stands for dirfd.
uint64_t MountOf(int dirfd, const char *name, const struct stat &st)
{
    const int empty = name[0] == '\0' ? AT_EMPTY_PATH : 0;
    struct statx sx {};
    if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW | empty, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0)
        return sx.stx_mnt_id;
    alignas(struct file_handle) unsigned char buffer[sizeof(struct file_handle) + MAX_HANDLE_SZ] = {};
    auto *handle = reinterpret_cast<struct file_handle *>(buffer);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    if (name_to_handle_at(dirfd, name, handle, &mountId, empty) == 0)
        return static_cast<uint64_t>(static_cast<unsigned>(mountId)) | (uint64_t{1} << 63);
    return static_cast<uint64_t>(st.st_dev) | (uint64_t{1} << 62);
}

struct Removal {
    int topFd; // the directory the tree lies in; deep directories move here
    uint64_t mount; // the mount the tree belongs to
    int hoisted; // directories moved up so far
};

void HoistName(char *buffer, size_t size, int index)
{
    std::snprintf(buffer, size, ".updater-removed.%d.deep.%d", static_cast<int>(getpid()), index);
}

int RemoveAt(int dirfd, const char *name, Removal *removal, int depth)
{
    struct stat st {};
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode))
        return unlinkat(dirfd, name, 0) == 0 || errno == ENOENT ? 0 : -1;
    // Another file system, or another mount of the same one, inside the
    // tree is not emptied.
    if (MountOf(dirfd, name, st) != removal->mount) {
        errno = EBUSY;
        return -1;
    }
    if (depth >= kMaxDepth) {
        char up[64];
        HoistName(up, sizeof(up), removal->hoisted);
        if (renameat2(dirfd, name, removal->topFd, up, RENAME_NOREPLACE) != 0)
            return -1;
        ++removal->hoisted;
        return 0;
    }
    const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    int result = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        if (RemoveAt(fd, entry->d_name, removal, depth + 1) != 0)
            result = -1;
    }
    const int saved = errno;
    closedir(dir);
    errno = saved;
    if (result != 0)
        return -1;
    return unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
}

} // namespace

int UPDTRemoveTreeAt(int dirfd, const char *name)
{
    struct stat parent {};
    if (fstat(dirfd, &parent) != 0)
        return -1;
    Removal removal{dirfd, MountOf(dirfd, "", parent), 0};
    if (RemoveAt(dirfd, name, &removal, 0) != 0)
        return -1;
    // What was moved up is removed in turn (and may move up more).
    for (int done = 0; done < removal.hoisted; ++done) {
        char up[64];
        HoistName(up, sizeof(up), done);
        if (RemoveAt(dirfd, up, &removal, 0) != 0)
            return -1;
    }
    return 0;
}

int UPDTRemoveTreeAside(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    if (path[0] != '/' || slash == nullptr || slash[1] == '\0') {
        errno = EINVAL;
        return -1;
    }
    char parentPath[4096];
    std::snprintf(parentPath, sizeof(parentPath), "%.*s", slash == path ? 1 : static_cast<int>(slash - path), path);
    vumo::UniqueFd parent(open(parentPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent)
        return -1;
    // One rename takes the tree off its name, then it is removed under a
    // name nobody else uses: whatever appears at the old name meanwhile is
    // not touched.
    char aside[64];
    for (int attempt = 0;; ++attempt) {
        std::snprintf(aside, sizeof(aside), ".updater-removed.%d.%d", static_cast<int>(getpid()), attempt);
        if (renameat2(parent.get(), slash + 1, parent.get(), aside, RENAME_NOREPLACE) == 0)
            break;
        if (errno != EEXIST || attempt >= 16)
            return errno == ENOENT ? 0 : -1;
    }
    return UPDTRemoveTreeAt(parent.get(), aside);
}
