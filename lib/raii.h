/*
 * UniqueFd owns a descriptor, with -1 meaning empty. UniqueHandle owns a pointer and closes it
 * with the function given as its template argument; the aliases bind it to fclose, closedir,
 * endmntent and free. A move hands ownership over and leaves the source empty. release gives up
 * ownership without closing.
 */
#pragma once

// Small owners so that every early return closes what it opened. Closing
// keeps errno, so a caller can still report the failure that made it leave.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <mntent.h>
#include <unistd.h>
#include <utility>

namespace vumo {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept
    {
        // Without the self check, reset would close the descriptor and then take back the -1 it
        // had just stored, losing the descriptor.
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // reset closes the held descriptor before taking fd. Passing the held value, as in
    // reset(get()), would keep a number that is already closed.
    void reset(int fd = -1)
    {
        // Any negative value counts as empty, so a -1 from a failed open is never passed to close.
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Generic owner of a C handle with a closing function.
template <typename T, auto Close>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(T *p) : p_(p) {}
    UniqueHandle(const UniqueHandle &) = delete;
    UniqueHandle &operator=(const UniqueHandle &) = delete;
    UniqueHandle(UniqueHandle &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    UniqueHandle &operator=(UniqueHandle &&o) noexcept
    {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~UniqueHandle() { reset(); }
    T *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T *release() { return std::exchange(p_, nullptr); }
    void reset(T *p = nullptr)
    {
        // A null pointer counts as empty, so Close is never called with null.
        if (p_) {
            int saved = errno;
            Close(p_);
            errno = saved;
        }
        p_ = p;
    }

private:
    T *p_ = nullptr;
};

// These adapters give each close routine the plain signature that the Close parameter is called
// with. Their return values are dropped.
inline void closeFile(FILE *f) { std::fclose(f); }
inline void closeDir(DIR *d) { ::closedir(d); }
inline void closeMnt(FILE *f) { ::endmntent(f); }
inline void freeMem(void *p) { std::free(p); }

using UniqueFile = UniqueHandle<FILE, closeFile>;
using UniqueDir = UniqueHandle<DIR, closeDir>;
using UniqueMntTable = UniqueHandle<FILE, closeMnt>;
// T is the element type, so UniqueMalloc<char *> holds a char ** and frees it with free.
template <typename T>
using UniqueMalloc = UniqueHandle<T, freeMem>;

} // namespace vumo
