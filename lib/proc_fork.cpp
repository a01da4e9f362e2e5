#include "lib/vlibc_proc.h"

pid_t VLIBCProcFork(unsigned) { return -1; }
