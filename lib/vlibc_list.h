#pragma once

// The string list: one heap block holding a header, a slot array growing up
// from the header and the strings packed down from the end of the block.
// Appending may replace the block, so callers hold the list through a pointer
// that VLIBCListAppend updates.

#include <cstdint>

struct VLIBC_LIST {
    uint32_t cbTotal; // size of the whole block in bytes
    uint32_t nCount; // slots in use
    uint32_t cbFree; // bytes between the slot array and the lowest string
    uint32_t sortMode; // always 0: strings stay in order of appending
    char *pPoolTop; // lowest byte used by stored strings
    char *pEmpty; // the block's last byte, always 0
    // the slot array (char *) follows directly
};

inline char **VLIBCListSlots(VLIBC_LIST *list) { return reinterpret_cast<char **>(list + 1); }

VLIBC_LIST *VLIBCListAlloc(uint32_t size);
void VLIBCListFree(VLIBC_LIST *list);
const char *VLIBCListGet(const VLIBC_LIST *list, int index);
int VLIBCListAppend(VLIBC_LIST **list, const char *string);
VLIBC_LIST *VLIBCListExpand(VLIBC_LIST *list);
