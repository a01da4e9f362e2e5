#pragma once

// Starting other programs without a shell.

#include <cstdio>
#include <sys/types.h>

enum : unsigned {
    PROC_FORK_RESET_PRIORITY = 0x01,
    PROC_FORK_CLEAN_ENV = 0x02,
    PROC_FORK_NULL_STDIO = 0x04,
    PROC_FORK_SETSID = 0x08,
    PROC_FORK_CHDIR_ROOT = 0x10,
    PROC_FORK_ALL = 0x1F,
};

pid_t VLIBCProcFork(unsigned flags);
pid_t VLIBCProcForkCloseIo();
// Runs path with the arguments (null-terminated list) and waits: the exit
// status 0..255, or -1 (also when the child was killed by a signal). 255 means
// the program could not be executed. Automatic reaping of children (SIGCHLD
// with SA_NOCLDWAIT or ignored) is suspended during the call.
int VLIBCProcExecl(const char *path, unsigned flags, ...);
// VLIBCProcExecl with every fork flag and up to four arguments (null when
// not needed).
int VLIBCExec(const char *path, const char *arg1, const char *arg2, const char *arg3, const char *arg4);
// Reads the standard output of path (mode "r" only); its standard input and
// error are on "/dev/null", 127 is its status when it cannot be executed. The
// stream is close-on-exec. Close it with VLIBCProcPclose only.
FILE *VLIBCProcPopen(const char *path, const char *mode, char *const argv[]);
// Arguments after mode are the program's arguments, null-terminated.
FILE *VLIBCProcPopenl(const char *path, const char *mode, ...);
// The child's raw wait status, or -1.
int VLIBCProcPclose(FILE *stream);
char *VLIBCProcFgets(char *buffer, int size, FILE *stream);
