#include "lib/vlibc_conf.h"
#include "updater/progress.h"

int UPDTSetExtraMessage(const char *text)
{
    return VLIBCFileSetKeyValue(kMessageFile, kMessageKey, text, kMessageLineFormat);
}
