#include "lib/raii.h"
#include "lib/cap_internal.h"
#include "lib/vlibc_cap.h"
#include "lib/vlibc_proc.h"
#include "lib/vlog.h"

#include <cstdio>
#include <strings.h>

namespace {

void ClosePipe(FILE *stream) { VLIBCProcPclose(stream); }
using UniquePipe = vumo::UniqueHandle<FILE, ClosePipe>;

} // namespace

// Asks program (the device's key reader) for key of confPath, once per cache
// (asked flag, answer): yes when the first line starts with "yes" in any
// case. Any failure is a cached no. lineSize is the fgets size of the query.
int VLIBCCapProgramIsYes(int *asked, int *answer, const char *program, const char *confPath, const char *key,
                         int lineSize, int logFailure)
{
    if (*asked)
        return *answer;
    *asked = 1;
    *answer = 0;
    UniquePipe pipe(VLIBCProcPopenl(program, "r", confPath, key, static_cast<const char *>(nullptr)));
    if (!pipe) {
        if (logFailure)
            VLOG_ERR("Failed to popen cmd = '%s %s %s', errno=%m", program, confPath, key);
        return 0;
    }
    char line[128] = {};
    if (lineSize > static_cast<int>(sizeof(line)))
        lineSize = sizeof(line);
    if (std::fgets(line, lineSize, pipe.get()) != nullptr && strncasecmp(line, "yes", 3) == 0)
        *answer = 1;
    return *answer;
}

int VLIBCSupportRaid()
{
    static int asked = 0;
    static int answer = 0;
    return VLIBCCapProgramIsYes(&asked, &answer, kGetKeyValueProgram, kVumoInfoConf, "supportraid", 8,
                                1);
}
