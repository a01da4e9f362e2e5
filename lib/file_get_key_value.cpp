#include "lib/vlibc_conf.h"
#include "lib/vlibc_err.h"

int32_t VLIBCFileGetKeyValue(const char *, const char *, char *, int32_t, int32_t)
{
    VLIBC_ERR(ERR_NOT_FOUND);
    return -1;
}
