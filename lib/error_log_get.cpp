/*
 * Returns the code kept by the last VLIBCErrSet, or 0 before any call.
 */
#include "lib/vlibc_err.h"

extern uint32_t g_vlibcErrCode;

uint32_t VLIBCErrGet() { return g_vlibcErrCode; }
