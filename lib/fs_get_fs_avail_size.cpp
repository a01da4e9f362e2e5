/*
 * Bytes free for unprivileged use on path's file system, as block size times available blocks; 0
 * on a null path or a statfs failure.
 */
#include "lib/vlibc_fs.h"
#include "lib/vlog.h"

#include <sys/statfs.h>

uint64_t FSGetFsAvailSize(const char *path)
{
    if (path == nullptr) {
        syslog(LOG_ERR, "%s(%d)bad parameter", VMODULE, __LINE__);
        return 0;
    }
    struct statfs st;
    if (statfs(path, &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bavail);
}
