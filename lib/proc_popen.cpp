#include "lib/vlibc_proc.h"

FILE *VLIBCProcPopen(const char *, const char *, char *const[]) { return nullptr; }
