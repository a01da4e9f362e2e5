// A FUSE daemon of devsim going to the background once its mount is in place.

#include "devsim/common/daemonize.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace devsim {

bool WritePidFile(const std::string &pidfile)
{
    const std::string text = std::to_string(::getpid()) + "\n";
    int fd = ::open(pidfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // The write is retried on EINTR; a short write still counts as failure through the length
    // check below.
    ssize_t n;
    do
        n = ::write(fd, text.data(), text.size());
    while (n < 0 && errno == EINTR);
    return (::close(fd) == 0) && n == ssize_t(text.size());
}

int Daemonize(const std::string &pidfile)
{
    // The parent blocks on this pipe until the child reports that it is set up.
    int sync[2];
    if (::pipe2(sync, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(sync[0]);
        ::close(sync[1]);
        return -1;
    }
    // The parent exits 0 only when it reads the byte 1; if the child dies first, the read sees end
    // of file (n == 0) and the parent exits 1.
    if (pid > 0) {
        ::close(sync[1]);
        char ok = 0;
        ssize_t n;
        do
            n = ::read(sync[0], &ok, 1);
        while (n < 0 && errno == EINTR);
        ::_exit(n == 1 && ok == 1 ? 0 : 1);
    }
    ::close(sync[0]);
    ::setsid();
    // The pid file is written before the parent is released, so it already exists when the
    // parent's exit returns control to the caller.
    if (!pidfile.empty())
        WritePidFile(pidfile);
    if (::chdir("/") != 0)
        return -1;
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        // Null is kept open only when it already is one of descriptors 0 to 2.
        if (null > STDERR_FILENO)
            ::close(null);
    }
    // Sending the byte 1 releases the parent to exit 0.
    char ok = 1;
    ssize_t n = ::write(sync[1], &ok, 1);
    ::close(sync[1]);
    return n == 1 ? 0 : -1;
}

} // namespace devsim
