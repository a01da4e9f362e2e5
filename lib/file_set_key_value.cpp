#include "lib/conf_line_reader.h"
#include "lib/raii.h"
#include "lib/vlibc_conf.h"
#include "lib/vlibc_err.h"
#include "lib/vlibc_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Mode of the file that replaces one of another user.
constexpr mode_t kForeignReplacementMode = 0644;

// Removes the temporary file on every way out that did not rename it.
class TempName {
public:
    explicit TempName(const char *name) : name_(name) {}
    ~TempName()
    {
        if (name_ != nullptr) {
            int saved = errno;
            unlink(name_);
            errno = saved;
        }
    }
    TempName(const TempName &) = delete;
    TempName &operator=(const TempName &) = delete;
    void Keep() { name_ = nullptr; }

private:
    const char *name_;
};

// A missing file is simply created with the one line. A failure removes the
// half-written file again, so that a failed call leaves no trace.
int CreateWithLine(const char *path, const char *key, const char *value, const char *format)
{
    // Exclusively: a link that appeared at the name is never followed.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    vumo::UniqueFile file(fd >= 0 ? fdopen(fd, "w") : nullptr);
    if (!file) {
        if (fd >= 0)
            close(fd);
        VLIBC_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    if (std::fprintf(file.get(), format, key, value) < 0 || std::fflush(file.get()) != 0 ||
        fsync(fileno(file.get())) != 0 || std::fclose(file.release()) != 0) {
        VLIBC_ERR(ERR_WRITE_FAILED);
        int saved = errno;
        unlink(path);
        errno = saved;
        return -1;
    }
    return 1;
}

// True when nobody but this process's user can add or replace names in
// the directory of path.
bool OnlyOursWrite(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    char dir[4096];
    if (slash == nullptr)
        std::snprintf(dir, sizeof(dir), ".");
    else
        std::snprintf(dir, sizeof(dir), "%.*s", slash == path ? 1 : static_cast<int>(slash - path), path);
    struct stat st {};
    return stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

int VLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format)
{
    if (path == nullptr || key == nullptr || value == nullptr) {
        VLIBC_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    const char *lineFormat = format != nullptr ? format : "%s=%s\n";

    // The file may lie where others can write (the shared /tmp, a data
    // volume): a link at the name is never followed, and a FIFO, device or
    // directory there is refused without blocking on it.
    struct stat st {};
    const int oldFd = VLIBCFileOpenRegular(path, O_NOFOLLOW, &st);
    vumo::UniqueFile old(oldFd >= 0 ? fdopen(oldFd, "r") : nullptr);
    if (!old) {
        if (oldFd >= 0)
            close(oldFd);
        // Only a file that does not exist may be created from scratch: one we
        // merely cannot read must not be truncated.
        if (errno != ENOENT) {
            VLIBC_ERR(ERR_OPEN_FAILED);
            return -1;
        }
        return CreateWithLine(path, key, value, lineFormat);
    }

    // The new content goes to a file in the same directory, which is renamed
    // over the old one: readers see either the old file or the new one.
    char tempPath[4096];
    const int n = std::snprintf(tempPath, sizeof tempPath, "%s.XXXXXX", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof tempPath) {
        VLIBC_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    const int fd = mkostemp(tempPath, O_CLOEXEC);
    if (fd < 0) {
        VLIBC_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    TempName tempName(tempPath);
    vumo::UniqueFile temp(fdopen(fd, "w"));
    if (!temp) {
        VLIBC_ERR(ERR_OPEN_FAILED);
        vumo::UniqueFd closer(fd);
        return -1;
    }

    vumo::ConfLineReader reader(old.get());
    bool replaced = false;
    bool empty = true;
    bool endsInNewline = true;
    while (reader.Next()) {
        empty = false;
        endsInNewline = reader.Line()[reader.Length() - 1] == '\n';
        const int match = reader.Matches(key);
        if (match < 0) {
            VLIBC_ERR(ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (match == 0) {
            // Byte for byte, NUL bytes included.
            if (std::fwrite(reader.Line(), 1, reader.Length(), temp.get()) != reader.Length()) {
                VLIBC_ERR(ERR_WRITE_FAILED);
                return -1;
            }
        } else if (!replaced) {
            if (std::fprintf(temp.get(), lineFormat, key, value) < 0) {
                VLIBC_ERR(ERR_WRITE_FAILED);
                return -1;
            }
            replaced = true;
        }
        // Later lines of the key are dropped: one line per key remains.
    }
    if (reader.ReadFailed()) {
        VLIBC_ERR(ERR_WRITE_FAILED);
        return -1;
    }
    if (!replaced) {
        if (!empty && !endsInNewline && std::fputc('\n', temp.get()) == EOF) {
            VLIBC_ERR(ERR_WRITE_FAILED);
            return -1;
        }
        if (std::fprintf(temp.get(), lineFormat, key, value) < 0) {
            VLIBC_ERR(ERR_WRITE_FAILED);
            return -1;
        }
    }

    // Owner before mode: changing the owner clears the set-id bits. In a
    // directory only we can write, every file there was put by us: it keeps
    // its owner, group and mode. On shared ground another user's file is
    // replaced by one of ours, and the mode that user chose (open to
    // writing, set-id bits) does not come with it.
    const bool own = st.st_uid == geteuid() || OnlyOursWrite(path);
    if (std::fflush(temp.get()) != 0 || fsync(fd) != 0 || (own && fchown(fd, st.st_uid, st.st_gid) != 0) ||
        fchmod(fd, own ? (st.st_mode & 07777) : kForeignReplacementMode) != 0) {
        VLIBC_ERR(ERR_WRITE_FAILED);
        return -1;
    }
    if (std::fclose(temp.release()) != 0) {
        VLIBC_ERR(ERR_WRITE_FAILED);
        return -1;
    }
    if (rename(tempPath, path) != 0) {
        VLIBC_ERR(ERR_RENAME_FAILED);
        return -1;
    }
    tempName.Keep();
    return 1;
}
