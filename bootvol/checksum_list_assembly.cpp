#include "bootvol/checksum_list.h"

#include "core/execute.h"
#include "core/scratch_file.h"

#include <cstdio>
#include <cstdlib>

int ChecksumListAssemblyStart()
{
    char command[4096];
    std::snprintf(command, sizeof(command), "/bin/rm -f %s", kChecksumAssemblyFile);
    UPDTRunShell(command, UPDTStatusRead::kExitCode);
    // The appends go through the shell's ">>": the file is ours before the
    // first one.
    return UPDTScratchFileMake(kChecksumAssemblyFile);
}

int ChecksumListAssemblyAppend(const char *name, char *command, size_t commandSize)
{
    std::snprintf(command, commandSize, "/bin/grep -i %s %s >> %s", name, kChecksumListName, kChecksumAssemblyFile);
    return UPDTRunShell(command, UPDTStatusRead::kExitCode);
}
