#include "core/progress.h"
#include "core/progress_internal.h"

#include <cstdio>

void UPDTFormatProgress(char *buffer, int size, char letter, int value)
{
    // Percentages never go past 100; negative values are failure statuses
    // and are written as they are.
    if (value > 100)
        value = 100;
    std::snprintf(buffer, static_cast<size_t>(size), "%c:%d:      ", letter, value);
}

int UPDTSetProgress(char letter, int value)
{
    char record[32];
    UPDTFormatProgress(record, sizeof(record), letter, value);
    return UPDTWriteStatusFile(kProgressFile, record);
}
