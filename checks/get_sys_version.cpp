#include "checks/version.h"

int UPDTGetSysVersion(const char *, UPDT_SYS_VERSION *, int *error)
{
    if (error)
        *error = 6;
    return -1;
}
