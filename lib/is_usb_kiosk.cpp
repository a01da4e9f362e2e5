#include "lib/cap_internal.h"
#include "lib/vlibc_cap.h"


// Worker with its cache (asked flag, answer) and configuration file handed
// in. The first answer, also a failed read, stays for the rest of the process.
int VLIBCIsUsbKioskIn(int *asked, int *answer, const char *confPath)
{
    if (!*asked) {
        *answer = VLIBCConfIsYesIn(confPath, "usbkiosk");
        *asked = 1;
    }
    return *answer;
}

int VLIBCIsUsbKiosk()
{
    static int asked = 0;
    static int answer = 0;
    return VLIBCIsUsbKioskIn(&asked, &answer, kVumoInfoConf);
}
