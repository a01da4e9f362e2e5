#include "lib/vlibc_fs.h"

#include <cstdlib>

void FSInfoFree(FS_INFO *record) { std::free(record); }
