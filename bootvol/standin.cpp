// Temporary stand-ins for the raw NAND operations of the flash engine until
// they land there. Weak, so that the flash engine's definitions win as soon
// as they exist; this file goes away then.
#include "bootvol/raw_nand_standin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

namespace {

int RunQuiet(const char *command)
{
    int status = std::system(command);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

} // namespace

__attribute__((weak)) int UPDTGetMtdDevPath(const char *name, const char **pDev)
{
    static const char *const kMap[][2] = {{"zImage", "/dev/mtd3"}, {"rd.gz", "/dev/mtd4"}, {"vendor", "/dev/mtd5"}};
    if (name == nullptr || pDev == nullptr)
        return -1;
    *pDev = nullptr;
    for (const auto &entry : kMap) {
        if (std::strcmp(entry[0], name) == 0) {
            *pDev = entry[1];
            break;
        }
    }
    return 0;
}

__attribute__((weak)) int UPDTFlashErase(const char *dev)
{
    char command[256];
    std::snprintf(command, sizeof(command), "/usr/vumo/bin/flash_erase %s 0 0", dev);
    return RunQuiet(command);
}

__attribute__((weak)) int UPDTNandWrite(const char *dev, const char *image)
{
    char command[256];
    std::snprintf(command, sizeof(command), "/usr/vumo/bin/nandwrite -p %s %s", dev, image);
    return RunQuiet(command);
}
