/*
 * The returned string lies inside the list block and is gone after VLIBCListFree or an append that
 * expands the list.
 */
#include "lib/vlibc_err.h"
#include "lib/vlibc_list.h"

const char *VLIBCListGet(const VLIBC_LIST *list, int index)
{
    if (list == nullptr || index < 0 || static_cast<uint32_t>(index) >= list->nCount) {
        VLIBC_ERR(ERR_BAD_PARAMETER);
        return nullptr;
    }
    return VLIBCListSlots(const_cast<VLIBC_LIST *>(list))[index];
}
