#include "lib/cap_internal.h"
#include "lib/vlibc_cap.h"
#include "lib/vlibc_conf.h"

#include <cstring>
#include <strings.h>

// Worker on any configuration file; the device's is fixed below.
int VLIBCConfIsYesIn(const char *confPath, const char *key)
{
    if (key == nullptr)
        return 0;
    // Room for "yes" and a little more: a longer value does not fit and
    // reads as no.
    char value[5];
    std::memset(value, 0, sizeof(value));
    VLIBCFileGetKeyValue(confPath, key, value, sizeof(value), 0);
    return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

int VLIBCConfIsYes(const char *key) { return VLIBCConfIsYesIn(kVumoInfoConf, key); }
