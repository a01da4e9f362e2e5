#include "lib/vlibc_err.h"
#include "lib/vlibc_list.h"

#include <cstdlib>
#include <cstring>

VLIBC_LIST *VLIBCListExpand(VLIBC_LIST *list)
{
    if (list == nullptr) {
        VLIBC_ERR(ERR_BAD_PARAMETER);
        return nullptr;
    }
    // The size is a 32-bit word: doubling must not wrap around.
    if (list->cbTotal > UINT32_MAX / 2) {
        VLIBC_ERR(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    VLIBC_LIST *bigger = VLIBCListAlloc(list->cbTotal * 2);
    if (bigger == nullptr)
        return nullptr;
    bigger->nCount = list->nCount;
    bigger->sortMode = list->sortMode;
    char **from = VLIBCListSlots(list);
    char **to = VLIBCListSlots(bigger);
    // Slot by slot, so that every string keeps its index.
    for (uint32_t i = 0; i < list->nCount; ++i) {
        const size_t length = std::strlen(from[i]) + 1;
        bigger->pPoolTop -= length;
        std::memcpy(bigger->pPoolTop, from[i], length);
        to[i] = bigger->pPoolTop;
        bigger->cbFree -= static_cast<uint32_t>(length + sizeof(char *));
    }
    std::free(list);
    return bigger;
}
