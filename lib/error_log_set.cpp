#include "lib/vlibc_err.h"

// The record itself. Plain globals: the program is single-threaded and a
// forked child inherits a copy.
uint32_t g_vlibcErrCode = 0;
const char *g_vlibcErrModule = nullptr;
int32_t g_vlibcErrLine = 0;

void VLIBCErrSet(uint32_t code, const char *module, int32_t line)
{
    g_vlibcErrCode = code;
    g_vlibcErrModule = module;
    g_vlibcErrLine = line;
}
