#include "lib/cap_internal.h"
#include "lib/vlibc_cap.h"


int VLIBCSupportUbifsVolume()
{
    static int asked = 0;
    static int answer = 0;
    // Unlike the RAID query, a missing key reader is not worth a log line.
    return VLIBCCapProgramIsYes(&asked, &answer, kGetKeyValueProgram, kVumoInfoConf,
                                "support_ubifs_volume", 128, 0);
}
