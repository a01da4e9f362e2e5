#include "lib/vlibc_conf.h"

int VLIBCFileCheckDir(const char *) { return 0; }
