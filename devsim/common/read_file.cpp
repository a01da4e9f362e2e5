// devsim's one whole-file reader: the flash state, the appliance's files and
// the qualification's reports are all read through it.
#include "devsim/common/read_file.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace devsim {

namespace {

// Declared ahead because the readers above use it and it is defined below them.
bool ReadOpen(int fd, std::string *out, size_t limit);

} // namespace

bool ReadFile(const std::string &path, std::string *out, size_t limit)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    return ReadOpen(fd, out, limit);
}

int OpenFileInRoot(const std::string &root, const std::string &path)
{
    const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    // O_NONBLOCK: a FIFO planted at the name must not hold the reader.
    struct open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    // RESOLVE_IN_ROOT treats dir as "/" for absolute paths, ".." and links; RESOLVE_NO_MAGICLINKS
    // refuses /proc-style links and RESOLVE_NO_XDEV refuses to cross a mount.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    const int fd = static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
    // errno is kept across close(dir) so the caller sees openat2's error.
    const int saved = errno;
    ::close(dir);
    if (fd < 0) {
        errno = saved;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool ReadFileInRoot(const std::string &root, const std::string &path, std::string *out, size_t limit)
{
    const int fd = OpenFileInRoot(root, path);
    // ReadOpen closes fd on every path.
    return fd >= 0 && ReadOpen(fd, out, limit);
}

namespace {

// Reads in 64 KiB chunks until end of file or until limit is reached, so it can overshoot by up to
// one chunk, which is cut back below: limit 100 with a first read of 4096 bytes leaves 100. False
// only on a read error other than EINTR, with that errno kept across close.
bool ReadOpen(int fd, std::string *out, size_t limit)
{
    out->clear();
    char buf[65536];
    ssize_t got = 0;
    while (out->size() < limit && (got = ::read(fd, buf, sizeof buf)) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        out->append(buf, static_cast<size_t>(got));
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (out->size() > limit)
        out->resize(limit);
    return got >= 0;
}

} // namespace

} // namespace devsim
