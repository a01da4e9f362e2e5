/*
 * Gives 1 when path names an existing directory and 0 otherwise. A null path, a relative path or
 * "/" alone is refused as a bad parameter.
 */
#include "lib/vlibc_conf.h"
#include "lib/vlibc_err.h"
#include "lib/vlog.h"

#include <sys/stat.h>

int VLIBCFileCheckDir(const char *path)
{
    if (path == nullptr || path[0] != '/' || path[1] == '\0') {
        VLIBC_ERR(ERR_BAD_PARAMETER);
        VLOG_ERR("Parameters error. [0x%04X %s:%d]", VLIBCErrGet(), VLIBCErrFileGet(), VLIBCErrLineGet());
        return 0;
    }
    struct stat st;
    // stat follows symbolic links, so a link to a directory also gives 1.
    if (stat(path, &st) != 0)
        return 0;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}
