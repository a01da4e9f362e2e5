/*
 * Finds the record of one path by wrapping it in a one-entry list for FSInfoGetAllFrom. *info goes
 * to the caller, who releases it with FSInfoFree; the array that held it is freed here.
 */
#include "lib/fs_internal.h"
#include "lib/vlibc_list.h"
#include "lib/vlog.h"

#include <cstdlib>

int FSInfoGetFrom(const char *mountTable, const char *path, FS_INFO **info)
{
    if (path == nullptr || info == nullptr) {
        VLOG_ERR("bad parameter");
        return -1;
    }
    *info = nullptr;
    VLIBC_LIST *paths = VLIBCListAlloc(1024);
    if (paths == nullptr || VLIBCListAppend(&paths, path) < 0) {
        VLIBCListFree(paths);
        return -1;
    }
    FS_INFO **records = nullptr;
    const int count = FSInfoGetAllFrom(mountTable, paths, &records);
    // Slot 0 stays null when the path is no reported mount point.
    if (records != nullptr)
        *info = records[0];
    else
        VLOG_ERR("FSInfoGetAll(): rgpFSInfo is NULL");
    VLIBCListFree(paths);
    std::free(records);
    return count;
}

int FSInfoGet(const char *path, FS_INFO **info) { return FSInfoGetFrom(kProcMounts, path, info); }
