#include "lib/vlibc_cap.h"

int VLIBCCapProgramIsYes(int *asked, int *answer, const char *program, const char *confPath, const char *key,
                         int lineSize, int logFailure);

int VLIBCSupportUbifsVolume()
{
    static int asked = 0;
    static int answer = 0;
    // Unlike the RAID query, a missing key reader is not worth a log line.
    return VLIBCCapProgramIsYes(&asked, &answer, "/bin/get_key_value", "/etc.defaults/vumoinfo.conf",
                                "support_ubifs_volume", 128, 0);
}
