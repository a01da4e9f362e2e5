#include "lib/vlibc_err.h"
#include "lib/vlibc_list.h"

#include <climits>
#include <cstring>

int VLIBCListAppend(VLIBC_LIST **list, const char *string)
{
    if (list == nullptr || *list == nullptr || string == nullptr) {
        VLIBC_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    const size_t length = std::strlen(string) + 1;
    // The block size is a 32-bit word and the index an int: refuse what
    // could never be stored rather than wrap around.
    if (length > UINT32_MAX / 2 || (*list)->nCount >= static_cast<uint32_t>(INT_MAX)) {
        VLIBC_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    const uint32_t needed = static_cast<uint32_t>(length + sizeof(char *));
    while ((*list)->cbFree < needed) {
        VLIBC_LIST *bigger = VLIBCListExpand(*list);
        if (bigger == nullptr) {
            VLIBC_ERR(ERR_OUT_OF_MEMORY);
            return -1;
        }
        *list = bigger;
    }
    VLIBC_LIST *current = *list;
    current->pPoolTop -= length;
    std::memcpy(current->pPoolTop, string, length);
    const uint32_t index = current->nCount;
    VLIBCListSlots(current)[index] = current->pPoolTop;
    current->nCount = index + 1;
    current->cbFree -= needed;
    return static_cast<int>(index);
}
