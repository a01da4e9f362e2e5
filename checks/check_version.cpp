#include "checks/version.h"

int UPDTCheckVersion(const UPDT_SYS_VERSION *, const UPDT_PATCH_VERSION *, int, int, int *) { return 0; }
