#include "lib/vlibc_conf.h"

int VLIBCFileLineKeyMatch(char *, const char *) { return 0; }
