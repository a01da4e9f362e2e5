#include "bootvol/checksum_list.h"

#include "core/execute.h"
#include "core/scratch_file.h"

#include <cstdio>
#include <cstdlib>

int ChecksumListAssemblyStart()
{
    char command[4096];
    std::snprintf(command, sizeof(command), "/bin/rm -f /tmp/%s.tmp", kChecksumListName);
    UPDTRunShell(command, UPDTStatusRead::kExitCode);
    // The appends go through the shell's ">>", which would follow whatever
    // another user put at the name: the file is ours before the first one.
    return UPDTScratchFileMake(kChecksumAssemblyFile);
}

int ChecksumListAssemblyAppend(const char *name, char *command, size_t commandSize)
{
    std::snprintf(command, commandSize, "/bin/grep -i %s %s >> /tmp/%s.tmp", name, kChecksumListName,
                  kChecksumListName);
    return UPDTRunShell(command, UPDTStatusRead::kExitCode);
}
