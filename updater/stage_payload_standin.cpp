// Temporary stand-in until the real payload staging lands: nothing is staged,
// only the end of the staging progress is reported.
#include "updater/progress.h"
#include "updater/stage_payload.h"

int UPDTStagePayload(int, const UPDT_PATCH_VERSION *)
{
    UPDTSetProgress('C', 70);
    return 0;
}

void UPDTRemoveStagedFiles() {}
