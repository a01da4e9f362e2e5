#include "lib/vlibc_list.h"

VLIBC_LIST *VLIBCListExpand(VLIBC_LIST *) { return nullptr; }
