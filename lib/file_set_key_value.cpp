#include "lib/vlibc_conf.h"
#include "lib/vlibc_err.h"

int VLIBCFileSetKeyValue(const char *, const char *, const char *, const char *)
{
    VLIBC_ERR(ERR_BAD_PARAMETER);
    return -1;
}
