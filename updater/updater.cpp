#include "updater/updater.h"

#include <cstdio>
#include <cstring>

// Temporary entry until the run sequence lands: only -h is served.
int UPDTMain(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0) {
            std::puts("updater [-h] [[-g][-v vol][-x]] [[-c rootfs_ready|volume_ready|share_ready][-t upgrade|migrate|restore][-p version file]] [-d vol]");
            return 0;
        }
    }
    return 0;
}
