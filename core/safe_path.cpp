/*
 * A path passes only when each byte is a letter, a digit or one of "/._-@+,". An empty path has no
 * byte to reject and passes.
 */
#include "core/safe_path.h"

#include <cstring>

bool UPDTIsSafePath(const char *path)
{
    for (const char *p = path; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     (c != '\0' && std::strchr("/._-@+,", c) != nullptr);
        if (!plain)
            return false;
    }
    return true;
}
