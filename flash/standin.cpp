// Temporary stand-in until the real flash update engine lands: every routine
// succeeds without touching a device, and the FIS directory reads as empty.
#include "flash/flash_update.h"
#include "flash/patch_info.h"

int VUMOMTDGetPartitionInfo(const char *, void *, int, uint32_t *pBytes)
{
    if (pBytes != nullptr)
        *pBytes = 0;
    return 0;
}

int UPDTInitPatchInfo(const FIS_DIR_ENTRY *, int) { return 0; }
int UPDTBackupOldPartition(const FIS_DIR_ENTRY *, int) { return 0; }
int UPDTDoPatch(const FIS_DIR_ENTRY *, int) { return 0; }
int UPDTRollBack(const FIS_DIR_ENTRY *, int) { return 0; }
int UPDTRestoreBootImages() { return 0; }

int VUMOSystemPatchFileGet(const char *, char *, int, int *pCount)
{
    if (pCount != nullptr)
        *pCount = 0;
    return 0;
}
