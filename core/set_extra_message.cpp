#include "core/progress.h"
#include "core/scratch_file.h"
#include "lib/vlibc_conf.h"

int UPDTSetExtraMessage(const char *text)
{
    // The message file lies in the shared /tmp: what another user put at its
    // name is replaced, never read or written through.
    UPDTScratchNameClaim(kMessageFile);
    return VLIBCFileSetKeyValue(kMessageFile, kMessageKey, text, kMessageLineFormat);
}
