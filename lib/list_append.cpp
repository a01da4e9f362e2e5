#include "lib/vlibc_list.h"

int VLIBCListAppend(VLIBC_LIST **, const char *) { return -1; }
