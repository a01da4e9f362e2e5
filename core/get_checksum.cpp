#include "core/checksum_tool.h"
#include "core/execute.h"

#include <cstdio>
#include <cstring>
#include <syslog.h>

namespace {

// Copies the next blank-separated word of *cursor into out, cut to fit.
bool NextWord(const char **cursor, char *out, size_t outSize)
{
    const char *p = *cursor + std::strspn(*cursor, " \t\r\n\v\f");
    const size_t length = std::strcspn(p, " \t\r\n\v\f");
    if (length == 0)
        return false;
    if (outSize > 0) {
        const size_t n = length < outSize - 1 ? length : outSize - 1;
        std::memcpy(out, p, n);
        out[n] = '\0';
    }
    *cursor = p + length;
    return true;
}

} // namespace

int GetChecksumWith(const char *program, const char *path, char *crc, size_t crcSize, char *size, size_t sizeSize)
{
    char command[256];
    std::snprintf(command, sizeof(command), "%s %s", program, path != nullptr ? path : "");
    struct Words {
        char *crc;
        size_t crcSize;
        char *size;
        size_t sizeSize;
    } words{crc, crcSize, size, sizeSize};
    // Both words come from the first line; the caller's buffers bound them.
    auto firstLine = [](const char *line, void *context) {
        Words &w = *static_cast<Words *>(context);
        const char *cursor = line;
        if (w.crc != nullptr && NextWord(&cursor, w.crc, w.crcSize) && w.size != nullptr)
            NextWord(&cursor, w.size, w.sizeSize);
        return false;
    };
    if (UPDTRunShellLines(command, firstLine, &words, {}, 512) != 0) {
        syslog(LOG_ERR, "Fail to get checksum of %s\n", path != nullptr ? path : "");
        return -1;
    }
    return 0;
}

int UPDTGetChecksum(const char *path, char *crc, size_t crcSize, char *size, size_t sizeSize)
{
    return GetChecksumWith(kChecksumProgram, path, crc, crcSize, size, sizeSize);
}
