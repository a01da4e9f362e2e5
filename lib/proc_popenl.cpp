#include "lib/vlibc_proc.h"

FILE *VLIBCProcPopenl(const char *, const char *, ...) { return nullptr; }
