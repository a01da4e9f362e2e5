#include "core/scratch_file.h"

#include "lib/raii.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Deeper trees are not the updater's: refused rather than exhausting the
// descriptors.
constexpr int kMaxDepth = 64;

int RemoveAt(int dirfd, const char *name, dev_t device, int depth)
{
    struct stat st {};
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode))
        return unlinkat(dirfd, name, 0) == 0 || errno == ENOENT ? 0 : -1;
    // Another file system mounted inside is not emptied.
    if (st.st_dev != device) {
        errno = EBUSY;
        return -1;
    }
    if (depth >= kMaxDepth) {
        errno = ELOOP;
        return -1;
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
        if (RemoveAt(fd, entry->d_name, device, depth + 1) != 0)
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
    return RemoveAt(dirfd, name, parent.st_dev, 0);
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
