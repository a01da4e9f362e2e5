#include "core/progress.h"
#include "core/scratch_file.h"
#include "lib/raii.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The watcher holds its shared lock only for a quick read; wait a little for
// it but never stall the flash programming that writes these records.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockPauseMicros = 337;

bool LockExclusive(int fd)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    for (int i = 0; i < kLockRetries; ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        usleep(kLockPauseMicros);
    }
    return false;
}

// The file at path if it is a regular file of ours with no other name;
// otherwise (a link, another user's file) a new one, which the watcher may
// read, takes its place.
int OpenOwnFile(const char *path)
{
    if (UPDTScratchNameClaim(path) != 0)
        return -1;
    const int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    return UPDTScratchFileCreate(path, 0644);
}

} // namespace

int UPDTWriteStatusFile(const char *path, const char *record)
{
    if (path == nullptr || record == nullptr)
        return -1;
    // Never truncate an existing file: the record is written over its start,
    // so the watcher never sees it empty.
    vumo::UniqueFd own(OpenOwnFile(path));
    if (!own)
        return -1;
    vumo::UniqueFile file(fdopen(own.get(), "w"));
    if (!file)
        return -1;
    own.release();
    int fd = fileno(file.get());
    if (!LockExclusive(fd))
        return -2;
    size_t length = std::strlen(record);
    bool written = std::fseek(file.get(), 0, SEEK_SET) == 0 &&
                   std::fwrite(record, 1, length, file.get()) == length && std::fflush(file.get()) == 0;
    flock(fd, LOCK_UN);
    return written ? 0 : -3;
}
