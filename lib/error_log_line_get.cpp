/*
 * Returns the line kept by the last VLIBCErrSet, or 0 before any call.
 */
#include "lib/vlibc_err.h"

extern int32_t g_vlibcErrLine;

int32_t VLIBCErrLineGet() { return g_vlibcErrLine; }
