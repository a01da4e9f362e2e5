#include "lib/vlibc_fs.h"

#include <cstdlib>

void FSInfoFree(FS_INFO *record)
{
    // Records come from calloc; free(nullptr) is a no-op.
    std::free(record);
}
