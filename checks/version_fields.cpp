#include "checks/checks_internal.h"
#include "lib/vlibc_conf.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

// strtoll saturates on overflow, so a value too long for the field stays at
// the field's limit instead of wrapping into a small or negative number.
int32_t UPDTVersionNumber(const char *text)
{
    long long value = std::strtoll(text, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

int64_t UPDTVersionSize(const char *text) { return static_cast<int64_t>(std::strtoll(text, nullptr, 10)); }

int32_t UPDTCompositeVersion(int32_t major, int32_t minor)
{
    // Major has at most four characters in its buffer, so this cannot overflow.
    return major * 100 + minor % 100;
}

bool UPDTReadVersionKey(const char *path, const char *key, char *buffer, int32_t size)
{
    // -1 (for instance a value longer than the buffer) counts as not read.
    return VLIBCFileGetKeyValue(path, key, buffer, size, 0) > 0;
}

int UPDTReadVersionTexts(const char *path, UPDT_VERSION_TEXTS *texts)
{
    struct Field {
        const char *key;
        char *buffer;
        int32_t size;
    };
    const Field fields[] = {
        {"majorversion", texts->szMajor, sizeof(texts->szMajor)},
        {"minorversion", texts->szMinor, sizeof(texts->szMinor)},
        {"buildphase", texts->szBuildPhase, sizeof(texts->szBuildPhase)},
        {"buildnumber", texts->szBuildNumber, sizeof(texts->szBuildNumber)},
    };
    for (int i = 0; i < 4; ++i)
        if (!UPDTReadVersionKey(path, fields[i].key, fields[i].buffer, fields[i].size))
            return i;
    return -1;
}
