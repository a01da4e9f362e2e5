#include "lib/vlibc_conf.h"
#include "lib/vlibc_err.h"

#include <cstring>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace

int VLIBCStrTrimSpace(char *source, char *destination)
{
    if (source == nullptr) {
        VLIBC_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    const size_t length = std::strlen(source);
    if (destination == nullptr)
        destination = source;
    // Writing into the source behind its first byte would overwrite text
    // that is still to be read.
    if (destination > source && destination < source + length + 1) {
        VLIBC_ERR(ERR_BAD_PARAMETER);
        return -1;
    }

    const char *first = source;
    while (*first != '\0' && IsBlank(*first))
        ++first;
    if (*first == '\0') {
        destination[0] = '\0';
        return 0;
    }
    const char *last = source + length - 1;
    while (last > first && IsBlank(*last))
        --last;
    // One pair of double quotes around the value is dropped; a lone quote is
    // kept.
    if (last > first && *first == '"' && *last == '"') {
        ++first;
        --last;
    }
    const size_t kept = static_cast<size_t>(last - first + 1);
    std::memmove(destination, first, kept);
    destination[kept] = '\0';
    return static_cast<int>(kept);
}
