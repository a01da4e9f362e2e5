#include "lib/vlibc_fs.h"

int VolumePathParse(const char *, VOLUME_PATH_INFO *) { return 0; }
