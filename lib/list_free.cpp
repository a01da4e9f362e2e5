/*
 * Releases a list, which is one malloc block holding the header, the slots and the strings.
 */
#include "lib/vlibc_list.h"

#include <cstdlib>

void VLIBCListFree(VLIBC_LIST *list) { std::free(list); }
