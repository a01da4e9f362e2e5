// One entry of the FIS directory rewritten and read back, with the attempts
// the partition it describes had: the boot loader follows the entry, so an
// entry left half way (the new length over the old data, or the old one over
// the new) makes an appliance that no longer boots.
#include "flash/flash_update_internal.h"
#include "flash/patch_info.h"
#include "lib/raii.h"
#include "lib/vlog.h"

#include <cstring>
#include <fcntl.h>

namespace {

constexpr int kFisAttempts = 3;

// true when the directory on gszDevMtdPartition holds entry as given: the
// first entry of its name, read through the engine's device calls.
bool FisEntryReadsBack(const MTD_FIS_ENTRY &entry)
{
    vumo::UniqueFd fd(VUMOMTDOps()->open(gszDevMtdPartition, O_RDONLY));
    if (!fd)
        return false;
    FIS_DIR_ENTRY read{};
    while (VUMOMTDOps()->read(fd.get(), &read, sizeof(read)) == static_cast<ssize_t>(sizeof(read))) {
        if (static_cast<unsigned char>(read.name[0]) == 0xFF)
            return false; // the end of the directory
        if (std::strncmp(read.name, entry.name, sizeof(entry.name)) == 0)
            return read.flash_base == entry.flash_base && read.size == entry.size &&
                   read.data_length == entry.data_length;
    }
    return false;
}

} // namespace

int UPDTRewriteFisEntry(const char *op, const MTD_FIS_ENTRY &entry)
{
    for (int attempt = 0; attempt < kFisAttempts; ++attempt) {
        // A request that failed may still have reached the flash, and one
        // that did not fail may not have: only the read-back tells.
        if (VUMOMTDOps()->modifyFISEntry(gszDevMtdPartition, &entry) != 0)
            syslog(LOG_ERR, "%s: VUMOMTDModifyFISEntry() fail", op);
        else if (FisEntryReadsBack(entry))
            return 0;
        else
            syslog(LOG_ERR, "%s: FIS entry [%.16s] reads back wrong", op, entry.name);
        syslog(LOG_ERR, "%s:%d(%s) Try to Rewrite FIS entry [%.16s], [%d/%d] failed", VMODULE, __LINE__, op, entry.name,
               attempt, kFisAttempts);
    }
    return -1;
}
