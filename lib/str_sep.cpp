/*
 * Wraps strsep so that runs of delimiters produce no empty tokens.
 */
#include "lib/vlibc_conf.h"

#include <cstring>

char *VLIBCStrSep(char **cursor, const char *delimiters)
{
    if (cursor == nullptr || delimiters == nullptr || *cursor == nullptr)
        return nullptr;
    char *token;
    do {
        token = strsep(cursor, delimiters);
    } while (token != nullptr && *token == '\0');
    return token;
}
