#include "lib/vlibc_fs.h"

#include <cstdio>

int DiskSysDevicePathGet(char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return -1;
    std::snprintf(buffer, size, "%s", "/dev/sda1");
    return 0;
}
