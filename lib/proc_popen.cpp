#include "lib/proc_child.h"
#include "lib/proc_popen_list.h"
#include "lib/raii.h"
#include "lib/vlibc_err.h"
#include "lib/vlibc_proc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

VLIBC_POPEN_RECORD *gpPopenList = nullptr;
std::atomic<int> gPopenListLock{0};

namespace {

[[noreturn]] void RunChild(const char *path, char *const argv[], int writeFd)
{
    if (writeFd == STDOUT_FILENO)
        fcntl(writeFd, F_SETFD, 0);
    else
        dup2(writeFd, STDOUT_FILENO);
    // Only the output is wanted: nothing to read, error messages discarded.
    vumo::ChildStdioToNull(0x1 | 0x4);
    // Streams of earlier popen calls must not stay open in this child. The
    // standard descriptors have been replaced above and are ours now.
    for (VLIBC_POPEN_RECORD *record = gpPopenList; record != nullptr; record = record->pNext) {
        const int fd = fileno_unlocked(record->pStream);
        if (fd > STDERR_FILENO)
            close(fd);
    }
    execv(path, argv);
    _exit(127);
}

} // namespace

FILE *VLIBCProcPopen(const char *path, const char *mode, char *const argv[])
{
    // Only reading from the child is supported.
    if (path == nullptr || mode == nullptr || argv == nullptr || mode[0] != 'r' || std::strchr(mode, '+') != nullptr) {
        VLIBC_ERR(ERR_BAD_PARAMETER);
        return nullptr;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        VLIBC_ERR(ERR_SYSTEM_CALL_FAILED);
        return nullptr;
    }
    vumo::UniqueFd readEnd(ends[0]);
    vumo::UniqueFd writeEnd(ends[1]);
    vumo::UniqueMalloc<VLIBC_POPEN_RECORD> record(
        static_cast<VLIBC_POPEN_RECORD *>(std::calloc(1, sizeof(VLIBC_POPEN_RECORD))));
    if (!record) {
        VLIBC_ERR(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    const pid_t pid = fork();
    if (pid == 0)
        RunChild(path, argv, writeEnd.get());
    writeEnd.reset();
    if (pid < 0) {
        VLIBC_ERR(ERR_FORK_FAILED);
        return nullptr;
    }
    // The read end keeps its close-on-exec flag: other children of this
    // process (shell commands, VLIBCExec) must not hold the pipe open.
    FILE *stream = fdopen(readEnd.get(), "r");
    if (stream == nullptr) {
        VLIBC_ERR(ERR_OPEN_FAILED);
        readEnd.reset();
        // Reap the child: with the pipe closed it ends at its first write.
        int saved = errno;
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        errno = saved;
        return nullptr;
    }
    readEnd.release();
    record.get()->pStream = stream;
    record.get()->pid = pid;
    VLIBCPopenListLock();
    record.get()->pNext = gpPopenList;
    gpPopenList = record.release();
    VLIBCPopenListUnlock();
    return stream;
}
