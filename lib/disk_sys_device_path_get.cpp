/*
 * Writes the system device path into buffer: /dev/md0 when RAID is supported, otherwise /dev/sda1.
 * A null buffer or zero size gives -1.
 */
#include "lib/vlibc_cap.h"
#include "lib/vlibc_fs.h"
#include "lib/vlog.h"

#include <cstdio>

int DiskSysDevicePathGet(char *buffer, size_t size)
{
    const int raid = VLIBCSupportRaid();
    if (buffer == nullptr || size == 0) {
        VLOG_ERR("out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    if (raid)
        std::snprintf(buffer, size, "%s", "/dev/md0");
    else
        std::snprintf(buffer, size, "%s/%sa1", "/dev", "sd");
    return 0;
}
