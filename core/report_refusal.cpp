#include "core/progress.h"

#include "lib/vlog.h"

void UPDTReportRefusal(const char *text)
{
    // The watcher shows the message file and the user reads the update log;
    // the system log alone would leave them with a bare status.
    VLOG_ERR("%s", text);
    UPDTWriteUpdateLog(text);
    UPDTSetExtraMessage(text);
}
