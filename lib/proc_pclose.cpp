#include "lib/vlibc_proc.h"

int VLIBCProcPclose(FILE *) { return -1; }
