#include "lib/vlibc_err.h"
#include "lib/vlibc_list.h"

#include <cstdlib>

// The slot array starts right after the header; on 32-bit ARM the header is
// 24 bytes, on a 64-bit host 32, and either way a multiple of a pointer.
static_assert(sizeof(VLIBC_LIST) % alignof(char *) == 0, "slot array must be aligned");
static_assert(sizeof(VLIBC_LIST) == 4 * sizeof(uint32_t) + 2 * sizeof(char *), "header layout");

VLIBC_LIST *VLIBCListAlloc(uint32_t size)
{
    if (size < 512)
        size = 512;
    auto *list = static_cast<VLIBC_LIST *>(std::malloc(size));
    if (list == nullptr) {
        VLIBC_ERR(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    char *block = reinterpret_cast<char *>(list);
    list->cbTotal = size;
    list->nCount = 0;
    list->cbFree = size - static_cast<uint32_t>(sizeof(VLIBC_LIST));
    list->sortMode = 0;
    list->pPoolTop = block + size;
    list->pEmpty = block + size - 1;
    *list->pEmpty = '\0';
    return list;
}
