#include "core/progress.h"
#include "lib/vlibc_conf.h"

int UPDTSetExtraMessage(const char *text)
{
    return VLIBCFileSetKeyValue(kMessageFile, kMessageKey, text, kMessageLineFormat);
}
