// libFuzzer target for the RedBoot FIS directory as read from flash: the
// patch-table fill, the size adjustment and the backup's commands. Entry
// names come from the flash and may be anything; none that is not plain may
// reach a shell unless it is one of the device's own partition names.
#include "flash/flash_update.h"
#include "flash/patch_info.h"
#include "flash/patch_info_internal.h"
#include "fuzz/recorder.h"
#include "core/progress_internal.h"
#include "updater/run_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Progress records stay in the process: the target never writes /tmp.
int UPDTSetProgress(char, int) { return 0; }
void UPDTFormatProgress(char *buffer, int size, char letter, int value)
{
    std::snprintf(buffer, static_cast<size_t>(size), "%c:%d:      ", letter, value);
}

namespace {

void Prepare()
{
    static const bool done = [] {
        const std::string dir = fuzz::ScratchDir() + "/update";
        mkdir(dir.c_str(), 0700);
        if (chdir(dir.c_str()) != 0)
            std::abort();
        std::string image(70000, 'k');
        fuzz::Store("zImage", image.data(), image.size());
        fuzz::Store("rd.bin", image.data(), 50000);
        fuzz::Store("vendor", image.data(), 300);
        std::snprintf(gszUpdateDir, sizeof(gszUpdateDir), "%s", dir.c_str());
        std::vector<std::string> fixed;
        for (const PATCHINFO &record : gRedBootPatchInfo)
            fixed.emplace_back(record.part);
        fuzz::AllowFixed(fixed);
        return true;
    }();
    (void)done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Prepare();
    const size_t count = size / sizeof(FIS_DIR_ENTRY);
    if (count == 0 || count > 16)
        return 0;
    std::vector<FIS_DIR_ENTRY> dir(count);
    std::memcpy(dir.data(), data, count * sizeof(FIS_DIR_ENTRY));
    fuzz::ClearTaint();
    fuzz::ForbidShell(false);
    for (const FIS_DIR_ENTRY &entry : dir)
        fuzz::Taint(std::string(entry.name, strnlen(entry.name, sizeof(entry.name))), "mtd_", "\"");

    std::memcpy(gPatchInfo, gRedBootPatchInfo, sizeof(gRedBootPatchInfo));
    gPatchInfoCount = kRedBootPatchCount;
    std::memcpy(gMtdDeviceMap, gRedBootDeviceMap, sizeof(gRedBootDeviceMap));
    gEraseBlockSize = 0x10000;
    if (UPDTFillPatchInfo(dir.data(), static_cast<int>(count)) == 0)
        ErrUPDTAdjustPartitionSize(gPatchInfo, gPatchInfoCount);
    UPDTBackupOldPartition(dir.data(), static_cast<int>(count));
    return 0;
}
