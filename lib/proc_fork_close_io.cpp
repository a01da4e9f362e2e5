/*
 * Forks without flushing stdio first; the child's standard descriptors all go to /dev/null.
 */
#include "lib/proc_child.h"
#include "lib/vlibc_proc.h"
#include "lib/vlog.h"

#include <unistd.h>

pid_t VLIBCProcForkCloseIo()
{
    const pid_t pid = fork();
    if (pid < 0) {
        VLOG_ERR("fork error, errno=%m");
        return -1;
    }
    if (pid == 0)
        vumo::ChildStdioToNull(0x7);
    return pid;
}
