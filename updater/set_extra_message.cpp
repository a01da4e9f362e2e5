#include "lib/vlibc_conf.h"
#include "updater/progress.h"

#include <sys/stat.h>
#include <unistd.h>

int UPDTSetExtraMessage(const char *text)
{
    // The message file lies in the shared /tmp: anything at its name that is
    // not a plain file of ours (a link, another user's file) is replaced, not
    // read or written through.
    struct stat st {};
    if (lstat(kMessageFile, &st) == 0 &&
        (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1))
        unlink(kMessageFile);
    return VLIBCFileSetKeyValue(kMessageFile, kMessageKey, text, kMessageLineFormat);
}
