#include "lib/vlibc_conf.h"

char *VLIBCStrSep(char **, const char *) { return nullptr; }
