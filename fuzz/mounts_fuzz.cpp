// libFuzzer target for the mount table ("/proc/mounts" format): the path
// enumeration with and without its filters, the per-path records, and the
// volume path parser on every mount point found.
#include "fuzz/recorder.h"
#include "lib/fs_internal.h"
#include "lib/vlibc_fs.h"
#include "lib/vlibc_list.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ForbidShell(true);
    const std::string table = fuzz::ScratchDir() + "/mounts";
    fuzz::Store(table, data, size);

    for (const FS_PATH_ENUM_FILTER &filter :
         {FS_PATH_ENUM_FILTER{"/volume", 0}, FS_PATH_ENUM_FILTER{"/", FS_PATH_ENUM_RW}}) {
        VLIBC_LIST *paths = VLIBCListAlloc(4);
        if (paths == nullptr)
            std::abort();
        if (FSPathEnumFrom(table.c_str(), &filter, &paths) == 0) {
            FS_INFO **records = nullptr;
            const int filled = FSInfoGetAllFrom(table.c_str(), paths, &records);
            if (filled > 0 && records == nullptr)
                std::abort();
            for (int i = 0; records != nullptr && VLIBCListGet(paths, i) != nullptr; ++i)
                FSInfoFree(records[i]);
            std::free(records);
            for (int i = 0; VLIBCListGet(paths, i) != nullptr; ++i) {
                VOLUME_PATH_INFO info{};
                VolumePathParse(VLIBCListGet(paths, i), &info);
            }
        }
        VLIBCListFree(paths);
    }
    FS_INFO *info = nullptr;
    FSInfoGetFrom(table.c_str(), "/volume1", &info);
    FSInfoFree(info);
    return 0;
}
