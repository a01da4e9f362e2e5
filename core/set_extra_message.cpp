#include "core/progress.h"
#include "core/scratch_file.h"
#include "lib/raii.h"
#include "lib/vlibc_conf.h"
#include "lib/vlibc_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A message file is a few lines; a larger one is replaced as it is.
constexpr size_t kKeptBytes = 16384;

// The message file lies in the shared /tmp and another user may have made
// it (the watcher, or a tool run as that user); its other keys stay. Its
// bytes are read through the descriptor that was checked (a regular file of
// that user's, with no other name: nothing of root's or of a third user
// is read) and written into a file of ours that takes its place.
void AdoptForeignFile(const char *path)
{
    vumo::UniqueFd in(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!in || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid == geteuid() || st.st_nlink != 1)
        return;
    char bytes[kKeptBytes];
    const ssize_t n = VLIBCReadFull(in.get(), bytes, sizeof(bytes));
    if (n < 0 || static_cast<size_t>(n) == sizeof(bytes))
        return;
    vumo::UniqueFd out(UPDTScratchFileCreate(path, 0644));
    if (out)
        VLIBCWriteFull(out.get(), bytes, static_cast<size_t>(n));
}

} // namespace

int UPDTSetMessageKeyAt(const char *path, const char *text)
{
    AdoptForeignFile(path);
    // What another user put at the name otherwise (a link, a FIFO, a file
    // with other names) is replaced, never read or written through.
    if (UPDTScratchNameClaim(path) != 0)
        return -1;
    return VLIBCFileSetKeyValue(path, kMessageKey, text, kMessageLineFormat);
}

int UPDTSetExtraMessage(const char *text) { return UPDTSetMessageKeyAt(kMessageFile, text); }
