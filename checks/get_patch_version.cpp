#include "checks/version.h"

int UPDTGetPatchVersion(const char *, UPDT_PATCH_VERSION *, int *error)
{
    if (error)
        *error = 7;
    return -1;
}
