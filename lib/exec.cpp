#include "lib/vlibc_proc.h"

int VLIBCExec(const char *, const char *, const char *, const char *, const char *) { return -1; }
