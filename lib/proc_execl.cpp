/*
 * Runs a program in a child made by VLIBCProcFork, passing a null-terminated variadic argument
 * list, and waits for it. The result is the child's exit status; a failed exec shows as 255. It is
 * 0 when the child was already reaped elsewhere, and -1 when forking or waiting fails or the child
 * died of a signal. Automatic SIGCHLD reaping is switched off around the call so that waitpid can
 * see the status.
 */
#include "lib/vlibc_err.h"
#include "lib/vlibc_proc.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// While SIGCHLD is set to reap children automatically (SA_NOCLDWAIT, or
// ignored, which Linux treats the same), waitpid could never report our
// child's status. The setting is suspended for the call and restored after.
struct ChildReaping {
    // These record what Suspend changed, so that Restore puts back exactly that and nothing else.
    bool flagRemoved = false;
    bool ignoreRemoved = false;

    void Suspend()
    {
        struct sigaction current {};
        if (sigaction(SIGCHLD, nullptr, &current) != 0)
            return;
        struct sigaction changed = current;
        if (current.sa_flags & SA_NOCLDWAIT) {
            changed.sa_flags &= ~SA_NOCLDWAIT;
            flagRemoved = true;
        }
        // With SA_SIGINFO set the handler lives in sa_sigaction, so sa_handler is compared only
        // when that flag is clear.
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) {
            changed.sa_handler = SIG_DFL;
            ignoreRemoved = true;
        }
        // If the change cannot be made, both marks are cleared and Restore does nothing.
        if ((flagRemoved || ignoreRemoved) && sigaction(SIGCHLD, &changed, nullptr) != 0)
            flagRemoved = ignoreRemoved = false;
    }

    void Restore() const
    {
        if (!flagRemoved && !ignoreRemoved)
            return;
        struct sigaction current {};
        // The current action is read again, so a handler installed meanwhile is kept and only the
        // removed settings return.
        if (sigaction(SIGCHLD, nullptr, &current) != 0)
            return;
        if (flagRemoved)
            current.sa_flags |= SA_NOCLDWAIT;
        if (ignoreRemoved)
            current.sa_handler = SIG_IGN;
        sigaction(SIGCHLD, &current, nullptr);
    }
};

[[noreturn]] void ExecChild(const char *path, va_list args)
{
    va_list counting;
    // Counting consumes the list, so it walks a copy and args still starts at the first argument.
    va_copy(counting, args);
    size_t count = 0;
    while (va_arg(counting, const char *) != nullptr)
        ++count;
    va_end(counting);

    // Example: two arguments give four slots: path as argv[0], the two arguments, and the null end
    // that calloc already wrote.
    char **argv = static_cast<char **>(std::calloc(count + 2, sizeof(char *)));
    if (argv != nullptr) {
        argv[0] = const_cast<char *>(path);
        for (size_t i = 1; i <= count; ++i)
            argv[i] = const_cast<char *>(va_arg(args, const char *));
        execv(path, argv);
        std::free(argv);
    }
    // Never back into the caller's code, and no exit handlers of the parent.
    _exit(255);
}

int WaitForChild(pid_t pid)
{
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0)
        return errno == ECHILD ? 0 : -1;
    if (WIFSIGNALED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

int VLIBCProcExecl(const char *path, unsigned flags, ...)
{
    if (path == nullptr) {
        VLIBC_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    ChildReaping reaping;
    reaping.Suspend();

    int result = -1;
    const pid_t pid = VLIBCProcFork(flags);
    if (pid == 0) {
        va_list args;
        va_start(args, flags);
        ExecChild(path, args);
    }
    if (pid > 0)
        result = WaitForChild(pid);

    reaping.Restore();
    if (result == -1)
        VLIBC_ERR(ERR_EXEC_FAILED);
    return result;
}
