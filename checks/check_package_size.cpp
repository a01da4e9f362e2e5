#include "checks/capacity.h"

int CheckPackageSize(int, UPDT_PATCH_VERSION *) { return 0; }
