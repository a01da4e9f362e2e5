/*
 * Tells whether a configuration line's key, the text before its first '=' with spaces trimmed,
 * equals key exactly. The line is split in place, so callers pass a copy.
 */
#include "lib/raii.h"
#include "lib/vlibc_conf.h"
#include "lib/vlibc_err.h"

#include <cstdlib>
#include <cstring>

int VLIBCFileLineKeyMatch(char *line, const char *key)
{
    if (line == nullptr || key == nullptr) {
        VLIBC_ERR(ERR_BAD_PARAMETER);
        return 0;
    }
    // work receives the trimmed name. Sizing it to the whole line is always enough.
    vumo::UniqueMalloc<char> work(static_cast<char *>(std::malloc(std::strlen(line) + 1)));
    if (!work)
        return 0;
    // Comments only count when the marker is the very first character.
    if (line[0] == ';' || line[0] == '#')
        return 0;
    char *cursor = line;
    char *name = VLIBCStrSep(&cursor, "=");
    if (name == nullptr)
        return 0;
    if (VLIBCStrTrimSpace(name, work.get()) < 0)
        return 0;
    // The compare is case-sensitive: "Key" does not match "key".
    return std::strcmp(work.get(), key) == 0 ? 1 : 0;
}
