/*
 * Checks whether a name from package content can stand as one shell word, and copies any name into
 * a bounded buffer with unprintable bytes and backslashes escaped for a log line.
 */
#include "core/plain_name.h"

#include <cstdio>
#include <cstring>

bool UPDTIsPlainName(const char *name)
{
    if (name == nullptr || *name == '\0' || *name == '-' || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0)
        return false;
    for (const char *p = name; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::strchr("._-@+,", c) != nullptr;
        if (!plain)
            return false;
    }
    return true;
}

void UPDTEscapeName(const char *name, char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return;
    size_t used = 0;
    for (const char *p = name != nullptr ? name : ""; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // A newline, byte 0x0A, becomes the four characters "\x0A". piece holds those four plus
        // the terminator, and a printable byte stays a one-character piece.
        char piece[5] = {static_cast<char>(c), '\0'};
        if (c < 0x20 || c > 0x7E || c == '\\')
            std::snprintf(piece, sizeof(piece), "\\x%02X", c);
        const size_t n = std::strlen(piece);
        // A piece is never cut in half: the log shows whole escapes only.
        if (used + n >= size)
            break;
        std::memcpy(out + used, piece, n);
        used += n;
    }
    // used stays below size, so the terminator always fits, even for an empty or null name.
    out[used] = '\0';
}
