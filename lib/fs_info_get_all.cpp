#include "lib/vlibc_fs.h"

int FSInfoGetAll(const VLIBC_LIST *, FS_INFO ***rgpFSInfo)
{
    if (rgpFSInfo)
        *rgpFSInfo = nullptr;
    return -1;
}
