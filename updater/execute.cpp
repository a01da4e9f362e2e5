#include "lib/vlog.h"
#include "updater/execute.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

int UPDTShellExitCode(int status)
{
    if (status != -1 && WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return (status >> 8) & 0xFF;
}

int UPDTExecute(const char *command)
{
    if (command == nullptr)
        return -1;
    int status = std::system(command);
    if (status == -1) {
        VLOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, command, -1);
        return -1;
    }
    // A dd, cp or xz killed half-way has not done its work: a signal is a
    // failure even though its wait status is below 256.
    if (WIFSIGNALED(status)) {
        VLOG_ERR("%s(%d): failed to execute cmd=[%s], killed by signal %d", "UPDTExecute", __LINE__, command,
                 WTERMSIG(status));
        return -1;
    }
    int ret = status / 256;
    if (ret != 0) {
        VLOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, command, ret);
        return -1;
    }
    return 0;
}

int UPDTUmount(const char *directory)
{
    char command[1024];
    std::snprintf(command, sizeof(command), "/bin/umount -f %s", directory);
    return UPDTShellExitCode(std::system(command));
}
