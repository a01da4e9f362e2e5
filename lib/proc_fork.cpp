#include "lib/proc_child.h"
#include "lib/vlibc_err.h"
#include "lib/vlibc_proc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Only PATH survives, so the child finds its tools but inherits nothing else.
void KeepOnlyPath()
{
    const char *path = std::getenv("PATH");
    char *saved = path != nullptr ? strdup(path) : nullptr;
    clearenv();
    if (saved != nullptr) {
        setenv("PATH", saved, 1);
        std::free(saved);
    }
}

} // namespace

pid_t VLIBCProcFork(unsigned flags)
{
    // Unflushed output would otherwise be written twice, once by each process.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        VLIBC_ERR(ERR_FORK_FAILED);
        return -1;
    }
    if (pid > 0)
        return pid;

    // The child: each step is best effort.
    if (flags & PROC_FORK_RESET_PRIORITY)
        setpriority(PRIO_PROCESS, 0, 0);
    if (flags & PROC_FORK_CLEAN_ENV)
        KeepOnlyPath();
    if (flags & PROC_FORK_NULL_STDIO)
        vumo::ChildStdioToNull(0x7);
    if (flags & PROC_FORK_SETSID)
        setsid();
    if (flags & PROC_FORK_CHDIR_ROOT) {
        if (chdir("/") != 0) {
            // ignored: the child runs on in its inherited directory
        }
    }
    return 0;
}
