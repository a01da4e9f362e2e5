#include "core/progress.h"
#include "core/progress_internal.h"

#include <cstdio>
#include <cstring>

void UPDTFormatProgress(char *buffer, int size, char letter, int value)
{
    // Percentages never go past 100; negative values are failure statuses
    // and are written as they are.
    if (value > 100)
        value = 100;
    std::snprintf(buffer, static_cast<size_t>(size), "%c:%d:      ", letter, value);
}

int UPDTSetProgressAt(const char *path, char letter, int value)
{
    // The flash engine reports after every chunk, but the value changes only
    // a few dozen times: a record the reader already has is not written again.
    static char lastPath[256];
    static char lastRecord[32];
    char record[32];
    UPDTFormatProgress(record, sizeof(record), letter, value);
    if (path != nullptr && std::strcmp(path, lastPath) == 0 && std::strcmp(record, lastRecord) == 0)
        return 0;
    const int result = UPDTWriteStatusFile(path, record);
    // Only a record known to be in the file may be skipped next time.
    lastPath[0] = '\0';
    if (result == 0 && std::strlen(path) < sizeof(lastPath)) {
        std::snprintf(lastPath, sizeof(lastPath), "%s", path);
        std::snprintf(lastRecord, sizeof(lastRecord), "%s", record);
    }
    return result;
}

int UPDTSetProgress(char letter, int value) { return UPDTSetProgressAt(kProgressFile, letter, value); }
