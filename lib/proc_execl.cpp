#include "lib/vlibc_proc.h"

int VLIBCProcExecl(const char *, unsigned, ...) { return -1; }
