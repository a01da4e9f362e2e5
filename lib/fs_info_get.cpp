#include "lib/vlibc_fs.h"

int FSInfoGet(const char *, FS_INFO **) { return -1; }
