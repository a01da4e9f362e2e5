/*
 * Replaces a file by copying it to a hidden ".NAME.part" beside it, syncing that copy and renaming
 * it over the name, and compares two files chunk by chunk. Each entry point ends in one worker,
 * and the entry points differ only in whether the directory is synced after the rename.
 */
#include "core/replace_file.h"

#include "lib/raii.h"
#include "lib/vlibc_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kChunk = 0x10000;

} // namespace

int UPDTReplaceFile(const char *src, int dirFd, const char *name, mode_t mode)
{
    if (src == nullptr) {
        errno = EINVAL;
        return -1;
    }
    vumo::UniqueFd from(VLIBCFileOpenRegular(src, 0, nullptr));
    if (!from)
        return -1;
    return UPDTReplaceFileFromFd(from.get(), dirFd, name, mode);
}

namespace {

// UPDTReplaceFileFromFd; the directory synced after the rename when syncDir.
int ReplaceFromFd(int srcFd, int dirFd, const char *name, mode_t mode, bool syncDir)
{
    char part[512];
    // snprintf returns the full length. A name whose temporary needs 512 characters or more is
    // refused with EINVAL rather than copied under a cut name.
    if (name == nullptr || std::snprintf(part, sizeof(part), ".%s.part", name) >= static_cast<int>(sizeof(part))) {
        errno = EINVAL;
        return -1;
    }
    // The source is rewound so the copy starts at byte 0, whatever the caller read before. A
    // source that cannot seek fails here.
    if (lseek(srcFd, 0, SEEK_SET) != 0)
        return -1;
    // A copy that an interrupted run left behind goes first.
    if (unlinkat(dirFd, part, 0) != 0 && errno != ENOENT)
        return -1;
    // O_EXCL right after the unlink means the temporary is a new file. A name that reappears in
    // between makes the open fail instead of being written through.
    vumo::UniqueFd to(openat(dirFd, part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!to)
        return -1;
    // release takes the descriptor from the guard so that close's own result is checked and the
    // guard does not close it again.
    if (VLIBCFileCopy(srcFd, to.get()) != 0 || fsync(to.get()) != 0 || close(to.release()) != 0 ||
        renameat(dirFd, part, dirFd, name) != 0) {
        const int saved = errno;
        unlinkat(dirFd, part, 0);
        errno = saved;
        return -1;
    }
    return !syncDir || fsync(dirFd) == 0 ? 0 : -1;
}

} // namespace

int UPDTReplaceFileFromFd(int srcFd, int dirFd, const char *name, mode_t mode)
{
    return ReplaceFromFd(srcFd, dirFd, name, mode, true);
}

int UPDTReplaceFileFromFdDirUnsynced(int srcFd, int dirFd, const char *name, mode_t mode)
{
    return ReplaceFromFd(srcFd, dirFd, name, mode, false);
}

int UPDTReplaceFileIn(const char *src, const char *dir, const char *name, mode_t mode)
{
    vumo::UniqueFd dirFd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd)
        return -1;
    return UPDTReplaceFile(src, dirFd.get(), name, mode);
}

int UPDTSameContents(const char *a, const char *b)
{
    vumo::UniqueFd fa(open(a, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    vumo::UniqueFd fb(open(b, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fa || !fb)
        return -1;
    posix_fadvise(fb.get(), 0, 0, POSIX_FADV_DONTNEED);
    vumo::UniqueMalloc<char> ba(static_cast<char *>(std::malloc(kChunk)));
    vumo::UniqueMalloc<char> bb(static_cast<char *>(std::malloc(kChunk)));
    if (!ba || !bb)
        return -1;
    for (;;) {
        const ssize_t na = VLIBCReadFull(fa.get(), ba.get(), kChunk);
        const ssize_t nb = VLIBCReadFull(fb.get(), bb.get(), kChunk);
        if (na < 0 || nb < 0)
            return -1;
        // Reads fill whole chunks until the end, so unequal lengths mean one file ended first.
        if (na != nb || std::memcmp(ba.get(), bb.get(), static_cast<size_t>(na)) != 0)
            return 0;
        // Both reads came back empty together, so every chunk matched.
        if (na == 0)
            return 1;
    }
}
