/*
 * Appends timestamped lines to an update log and empties the log once it grows past a fixed size;
 * the plain wrappers aim both at kUpdateLog. Each line is "stamp<TAB>text", built in a heap buffer
 * and handed to VLIBCErrLogAppend. Trimming is a separate call, so the log grows until a caller
 * trims it.
 */
#include "core/progress.h"
#include "core/progress_internal.h"
#include "lib/raii.h"
#include "lib/vlibc_err.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

namespace {

// Kept small: the log survives every update and is never rotated otherwise.
constexpr off_t kUpdateLogLimit = 10000;

} // namespace

void UPDTWriteUpdateLogTo(const char *path, const char *text)
{
    if (text == nullptr)
        return;
    // The 24 extra bytes hold the 19-character "YYYY/MM/DD HH:MM:SS" stamp, the tab and the
    // terminating NUL.
    size_t size = std::strlen(text) + 24;
    vumo::UniqueMalloc<char> line(static_cast<char *>(std::malloc(size)));
    if (!line)
        return;
    char stamp[64];
    // Zeroed so that when localtime_r fails the stamp is empty and the line starts with the tab.
    std::memset(stamp, 0, sizeof(stamp));
    time_t now = std::time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr)
        std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
    std::snprintf(line.get(), size, "%s\t%s", stamp, text);
    VLIBCErrLogAppend(path, line.get());
}

void UPDTTrimUpdateLogAt(const char *path)
{
    struct stat st;
    // The whole file is truncated, not cut to its tail: a 10001-byte log becomes empty, and a
    // missing file is left alone.
    if (stat(path, &st) == 0 && st.st_size > kUpdateLogLimit)
        VLIBCFileTruncate(path);
}

void UPDTWriteUpdateLog(const char *text) { UPDTWriteUpdateLogTo(kUpdateLog, text); }

void UPDTTrimUpdateLog() { UPDTTrimUpdateLogAt(kUpdateLog); }
