#include "lib/vlibc_proc.h"

char *VLIBCProcFgets(char *, int, FILE *) { return nullptr; }
