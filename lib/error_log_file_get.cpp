/*
 * Returns the module name kept by the last VLIBCErrSet, or null before any call.
 */
#include "lib/vlibc_err.h"

extern const char *g_vlibcErrModule;

const char *VLIBCErrFileGet() { return g_vlibcErrModule; }
