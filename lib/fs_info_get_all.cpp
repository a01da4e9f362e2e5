/*
 * Builds one FS_INFO record per requested path by walking a mount table, matching each entry's
 * mount point against the list, and filling the record from the entry and from statfs. The result
 * array has one slot per list index, null where no reported mount matched. The return value counts
 * the filled slots. Records come from calloc and go through FSInfoFree, so the caller frees each
 * one and then the array.
 */
#include "lib/fs_internal.h"
#include "lib/raii.h"
#include "lib/vlibc_err.h"
#include "lib/vlibc_list.h"
#include "lib/vlog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <sys/statfs.h>

namespace {

// File-system type of a mount: the type name first (ext4 carries the ext2/3
// magic), then the statfs magic; -1 for a type that is not reported.
int32_t FsTypeOf(const char *typeName, uint32_t magic)
{
    // Type names are checked first because the magic alone cannot tell ext4 apart.
    if (std::strcmp(typeName, "ext4") == 0)
        return 2;
    if (std::strcmp(typeName, "fuse.glusterfs") == 0)
        return 10;
    switch (magic) {
    case 0x4D44u:
        return 0;
    case 0xEF53u:
    case 0x6969u:
    case 0x01021994u:
        return 1;
    case 0x9123683Eu:
        return 3;
    case 0x2FC12FC1u:
        return 4;
    case 0x5346544Eu:
    case 0x65735546u:
        return 5;
    case 0xFF534D42u:
        return 6;
    case 0x482Bu:
        return 7;
    case 0x9660u:
        return 8;
    case 0x15013346u:
        return 9;
    case 0x24051905u:
        return 11;
    default:
        return -1;
    }
}

// Index of mountPoint among the paths, searching from start and wrapping
// around, or -1.
int FindPath(const VLIBC_LIST *paths, const char *mountPoint, uint32_t start)
{
    const uint32_t n = paths->nCount;
    for (uint32_t k = 0; k < n; ++k) {
        // Example: with three paths and start 2, the indices tried are 2, 0, 1.
        const int index = static_cast<int>((start + k) % n);
        const char *path = VLIBCListGet(paths, index);
        if (path != nullptr && std::strcmp(path, mountPoint) == 0)
            return index;
    }
    return -1;
}

// Unfilled slots are still null from calloc, and FSInfoFree does nothing on them.
void FreeAll(FS_INFO **records, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        FSInfoFree(records[i]);
    std::free(records);
}

} // namespace

int FSInfoGetAllFrom(const char *mountTable, const VLIBC_LIST *paths, FS_INFO ***rgpFSInfo)
{
    if (rgpFSInfo != nullptr)
        *rgpFSInfo = nullptr;
    if (mountTable == nullptr || paths == nullptr || rgpFSInfo == nullptr) {
        VLOG_ERR("null input found in FSInfoGetAll()");
        return -1;
    }
    vumo::UniqueMntTable table(setmntent(mountTable, "re"));
    if (!table) {
        VLOG_ERR("Failed to open %s, errno=%m", mountTable);
        return -1;
    }
    const uint32_t n = paths->nCount;
    // At least one slot, so that an empty list still gets an array back.
    auto **records = static_cast<FS_INFO **>(std::calloc(n ? n : 1, sizeof(FS_INFO *)));
    if (records == nullptr) {
        VLOG_ERR("Failed to calloc for FS_INFO pointer array");
        VLIBC_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }

    int count = 0;
    uint32_t cursor = 0;
    struct mntent entry;
    char buffer[4096];
    // With no paths the table is never read, which also keeps FindPath from taking a modulo by
    // zero; the one-slot array comes back with count 0.
    while (n > 0 && getmntent_r(table.get(), &entry, buffer, sizeof(buffer)) != nullptr) {
        // aufs entries are never matched to a path.
        if (std::strcmp(entry.mnt_type, "aufs") == 0)
            continue;
        const int index = FindPath(paths, entry.mnt_dir, cursor);
        if (index < 0)
            continue;
        // The next search starts at the last hit, so paths given in mount-table order are each
        // found on the first comparison.
        cursor = static_cast<uint32_t>(index);
        const char *path = VLIBCListGet(paths, index);

        auto *info = static_cast<FS_INFO *>(std::calloc(1, sizeof(FS_INFO)));
        if (info == nullptr) {
            VLOG_ERR("Failed to calloc for %s", path);
            VLIBC_ERR(ERR_OUT_OF_MEMORY);
            // Every record built so far is released along with the array.
            FreeAll(records, n);
            return -1;
        }
        std::snprintf(info->szMountPoint, sizeof(info->szMountPoint), "%s", path);
        std::snprintf(info->szDevice, sizeof(info->szDevice), "%s", entry.mnt_fsname);
        // Status is 2 when the first option is exactly ro or the option text contains "corrupt"
        // anywhere, otherwise 1.
        info->status =
            (FSMountOptionFirstIs(entry.mnt_opts, "ro") || std::strstr(entry.mnt_opts, "corrupt") != nullptr) ? 2
                                                                                                                : 1;
        struct statfs st;
        int32_t fsType = -1;
        // A failed statfs leaves fsType at -1, so the record is dropped below.
        if (statfs(path, &st) != 0) {
            VLOG_ERR("Failed to statfs %s", path);
        } else {
            const uint64_t blockSize = static_cast<uint64_t>(st.f_bsize);
            info->ullAvailBytes = blockSize * static_cast<uint64_t>(st.f_bavail);
            info->ullTotalBytes = blockSize * static_cast<uint64_t>(st.f_blocks);
            info->ullFreeInodes = static_cast<uint64_t>(st.f_ffree);
            info->ullTotalInodes = static_cast<uint64_t>(st.f_files);
            fsType = FsTypeOf(entry.mnt_type, static_cast<uint32_t>(st.f_type));
        }
        // A mount of an unreported type gets no record, but it still clears an earlier record at
        // the same path below.
        if (fsType < 0) {
            FSInfoFree(info);
            info = nullptr;
        } else {
            info->fsType = fsType;
        }

        // A mount point listed again was mounted over: the later entry is the
        // one visible at that path, so it replaces the earlier record.
        if (records[index] != nullptr) {
            FSInfoFree(records[index]);
            records[index] = nullptr;
            // count stays equal to the number of non-null slots.
            --count;
        }
        if (info != nullptr) {
            records[index] = info;
            ++count;
        }
    }
    *rgpFSInfo = records;
    return count;
}

int FSInfoGetAll(const VLIBC_LIST *paths, FS_INFO ***rgpFSInfo)
{
    return FSInfoGetAllFrom(kProcMounts, paths, rgpFSInfo);
}
