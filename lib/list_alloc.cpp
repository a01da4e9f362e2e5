#include "lib/vlibc_list.h"

VLIBC_LIST *VLIBCListAlloc(uint32_t) { return nullptr; }
