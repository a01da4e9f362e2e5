#include "bootvol/checksum_list.h"

#include "core/execute.h"

#include <cstdio>
#include <cstdlib>

void ChecksumListAssemblyStart()
{
    char command[4096];
    std::snprintf(command, sizeof(command), "/bin/rm -f /tmp/%s.tmp", kChecksumListName);
    UPDTRunShell(command, UPDTStatusRead::kExitCode);
}

int ChecksumListAssemblyAppend(const char *name, char *command, size_t commandSize)
{
    std::snprintf(command, commandSize, "/bin/grep -i %s %s >> /tmp/%s.tmp", name, kChecksumListName,
                  kChecksumListName);
    return UPDTRunShell(command, UPDTStatusRead::kExitCode);
}
