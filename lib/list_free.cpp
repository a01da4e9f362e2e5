#include "lib/vlibc_list.h"

void VLIBCListFree(VLIBC_LIST *) {}
