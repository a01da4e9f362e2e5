/*
 * Lists the mount points of a mount table into a list the caller has already allocated. aufs
 * mounts are skipped, and the rest are filtered by path prefix and, on request, by a leading rw
 * option.
 */
#include "lib/fs_internal.h"
#include "lib/raii.h"
#include "lib/vlibc_list.h"
#include "lib/vlog.h"

#include <cstring>
#include <mntent.h>

int FSMountOptionFirstIs(const char *options, const char *word)
{
    if (options == nullptr || word == nullptr)
        return 0;
    size_t len = std::strlen(word);
    // Example: for "rw,relatime" and "rw", len is 2 and options[2] is ',', giving 1; for
    // "rootcontext=x" and "ro", options[2] is 'o', giving 0.
    return std::strncmp(options, word, len) == 0 && (options[len] == '\0' || options[len] == ',') ? 1 : 0;
}

int FSPathEnumFrom(const char *mountTable, const FS_PATH_ENUM_FILTER *filter, VLIBC_LIST **list)
{
    if (mountTable == nullptr || filter == nullptr || list == nullptr || *list == nullptr) {
        VLOG_DEBUG("bad parameter");
        return -1;
    }
    vumo::UniqueMntTable table(setmntent(mountTable, "re"));
    if (!table) {
        VLOG_DEBUG("Failed to open %s, errno=%m", mountTable);
        return -1;
    }
    // A missing prefix matches every mount.
    const char *prefix = filter->szPrefix ? filter->szPrefix : "";
    const size_t prefixLen = std::strlen(prefix);
    struct mntent entry;
    char buffer[4096];
    while (getmntent_r(table.get(), &entry, buffer, sizeof(buffer)) != nullptr) {
        if (std::strcmp(entry.mnt_type, "aufs") == 0)
            continue;
        // The prefix is compared as plain text, so "/mnt" also admits "/mnt2".
        if (std::strncmp(entry.mnt_dir, prefix, prefixLen) != 0)
            continue;
        if ((filter->flags & FS_PATH_ENUM_RW) && !FSMountOptionFirstIs(entry.mnt_opts, "rw"))
            continue;
        // A mount point that does not fit is simply not listed.
        VLIBCListAppend(list, entry.mnt_dir);
    }
    // Appends that failed do not change this result.
    return 0;
}

int FSPathEnum(const FS_PATH_ENUM_FILTER *filter, VLIBC_LIST **list)
{
    return FSPathEnumFrom(kProcMounts, filter, list);
}
