#include "lib/vlibc_list.h"

const char *VLIBCListGet(const VLIBC_LIST *, int) { return nullptr; }
