#include "lib/vlibc_fs.h"

int FSPathEnum(const FS_PATH_ENUM_FILTER *, VLIBC_LIST **) { return -1; }
