#include "lib/vlibc_fs.h"

uint64_t FSGetFsAvailSize(const char *) { return 0; }
