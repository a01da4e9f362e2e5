#include "lib/vlibc_conf.h"

int VLIBCStrTrimSpace(char *, char *) { return -1; }
