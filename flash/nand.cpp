// The raw NAND copies of the boot images on UBIFS devices, written and
// restored with the device's MTD tools.
#include "flash/nand.h"
#include "core/execute.h"
#include "core/run_paths.h"
#include "flash/patch_info.h"
#include "lib/vlog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr const char *kFlashEraseTool = "/usr/vumo/bin/flash_erase";
constexpr const char *kNandWriteTool = "/usr/vumo/bin/nandwrite";

struct NandImageDevice {
    const char *name;
    const char *device;
};
constexpr NandImageDevice kNandImageDevices[] = {
    {"zImage", "/dev/mtd3"},
    {"rd.gz", "/dev/mtd4"},
    {"vendor", "/dev/mtd5"},
};

} // namespace

int UPDTGetMtdDevPath(const char *name, const char **pDev)
{
    if (name == nullptr || pDev == nullptr) {
        VLOG_ERR("Bad parameters");
        return -1;
    }
    *pDev = nullptr;
    for (const NandImageDevice &entry : kNandImageDevices) {
        if (std::strcmp(entry.name, name) == 0) {
            *pDev = entry.device;
            break;
        }
    }
    return 0;
}

int UPDTFlashErase(const char *dev)
{
    if (dev == nullptr) {
        VLOG_ERR("Bad parameter");
        return -1;
    }
    char command[256];
    std::snprintf(command, sizeof(command), "%s %s 0 0", kFlashEraseTool, dev);
    if (UPDTRunShell(command, UPDTStatusRead::kExitCode) != 0) {
        syslog(LOG_ERR, "Fail to do command [%s]", command);
        return -1;
    }
    return 0;
}

int UPDTNandWrite(const char *dev, const char *image)
{
    if (dev == nullptr || image == nullptr) {
        VLOG_ERR("Bad parameters");
        return -1;
    }
    char command[1024];
    // -m: a block that fails to program is erased and marked bad by the
    // tool, which goes on in the next block. Unmarked, the block would read
    // back erased and fail the read-back, and the restore after it, alike.
    std::snprintf(command, sizeof(command), "%s -m -p %s %s", kNandWriteTool, dev, image);
    if (UPDTRunShell(command, UPDTStatusRead::kExitCode) != 0) {
        VLOG_ERR("Failed do command [%s]", command);
        return -1;
    }
    return 0;
}

int UPDTIsNandImage(const char *part)
{
    if (part == nullptr)
        return 0;
    for (const NandImageDevice &entry : kNandImageDevices) {
        if (std::strcmp(entry.name, part) == 0)
            return 1;
    }
    return 0;
}

namespace {

// Erases the raw partition of part and writes image to it, after the fit
// check when checkFit.
int EraseAndWrite(const char *part, const char *image, bool checkFit)
{
    const char *device = nullptr;
    if (UPDTGetMtdDevPath(part, &device) != 0 || device == nullptr) {
        VLOG_ERR("Fail to get MTD device path of partition [%s]", part);
        return -1;
    }
    if (checkFit && UPDTNandImageFits(part, image) != 0)
        return -1;
    if (UPDTFlashErase(device) != 0) {
        VLOG_ERR("Fail to erase MTD [%s]", device);
        return -1;
    }
    if (UPDTNandWrite(device, image) != 0) {
        VLOG_ERR("Fail to write [%s] to MTD [%s]", image, device);
        return -1;
    }
    return 0;
}

} // namespace

int UPDTProgramNandImage(const char *part, const char *image) { return EraseAndWrite(part, image, true); }

int UPDTProgramFittedNandImage(const char *part, const char *image) { return EraseAndWrite(part, image, false); }
