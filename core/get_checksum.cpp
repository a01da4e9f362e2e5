#include "core/checksum_tool.h"
#include "lib/vlibc_proc.h"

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
    // The tool runs without a shell: the path is one argument, whatever it
    // holds.
    FILE *pipe = VLIBCProcPopenl(program, "r", path != nullptr ? path : "", static_cast<char *>(nullptr));
    if (pipe == nullptr) {
        syslog(LOG_ERR, "Fail to get checksum of %s\n", path != nullptr ? path : "");
        return -1;
    }
    // Both words come from the first line; the caller's buffers bound them.
    char line[512];
    if (std::fgets(line, sizeof(line), pipe) != nullptr) {
        const char *cursor = line;
        if (crc != nullptr && NextWord(&cursor, crc, crcSize) && size != nullptr)
            NextWord(&cursor, size, sizeSize);
    }
    VLIBCProcPclose(pipe);
    return 0;
}

int UPDTGetChecksum(const char *path, char *crc, size_t crcSize, char *size, size_t sizeSize)
{
    return GetChecksumWith(kChecksumProgram, path, crc, crcSize, size, sizeSize);
}
