/*
 * Runs path with up to four arguments through VLIBCProcExecl, with PROC_FORK_ALL.
 */
#include "lib/vlibc_proc.h"

int VLIBCExec(const char *path, const char *arg1, const char *arg2, const char *arg3, const char *arg4)
{
    return VLIBCProcExecl(path, PROC_FORK_ALL, arg1, arg2, arg3, arg4, static_cast<const char *>(nullptr));
}
