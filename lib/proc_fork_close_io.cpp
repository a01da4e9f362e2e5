#include "lib/vlibc_proc.h"

pid_t VLIBCProcForkCloseIo() { return -1; }
