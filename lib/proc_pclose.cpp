/*
 * Closes a stream from VLIBCProcPopen and unlinks its record under the lock. It then waits for the
 * child outside the lock and returns the raw wait status.
 */
#include "lib/proc_popen_list.h"
#include "lib/vlibc_err.h"
#include "lib/vlibc_proc.h"

#include <cerrno>
#include <cstdlib>
#include <sys/wait.h>

int VLIBCProcPclose(FILE *stream)
{
    if (stream == nullptr) {
        VLIBC_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    pid_t pid = -1;
    VLIBCPopenListLock();
    // Walking links rather than records unlinks the head the same way as any later record.
    for (VLIBC_POPEN_RECORD **link = &gpPopenList; *link != nullptr; link = &(*link)->pNext) {
        VLIBC_POPEN_RECORD *record = *link;
        if (record->pStream != stream)
            continue;
        std::fclose(stream);
        *link = record->pNext;
        pid = record->pid;
        std::free(record);
        break;
    }
    VLIBCPopenListUnlock();
    // A stream this module did not open is left alone.
    if (pid < 0) {
        VLIBC_ERR(ERR_WAIT_FAILED);
        return -1;
    }

    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited >= 0)
        return status;
    // ECHILD means the child was already reaped elsewhere; this is reported as 0.
    if (errno == ECHILD)
        return 0;
    VLIBC_ERR(ERR_WAIT_FAILED);
    return -1;
}
