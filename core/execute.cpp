// The command runner. Every shell command of the program passes here: the
// names composed into it are checked, the command runs, and its wait status
// is read the way the caller asks.
#include "core/execute.h"
#include "core/execute_internal.h"
#include "core/plain_name.h"
#include "core/safe_path.h"
#include "lib/raii.h"
#include "lib/vlog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

namespace {

int SystemShell(const char *command) { return std::system(command); }

UPDTShell gShell = SystemShell;

// True when every name may go to the shell; the first one that may not is
// logged.
bool NamesArePlain(std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        if (name != nullptr && UPDTIsSafePath(name) && name[0] != '-')
            continue;
        char shown[256];
        UPDTEscapeName(name != nullptr ? name : "(null)", shown, sizeof(shown));
        VLOG_ERR("refused to run a command with the name [%s]", shown);
        return false;
    }
    return true;
}

// UPDTExecute's reading: 0, or -1 with the failure logged.
int ReadAsExecute(const char *command, int status)
{
    if (status == -1) {
        VLOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, command, -1);
        return -1;
    }
    // A dd, cp or xz killed half-way has not done its work: a signal is a
    // failure even though its wait status is below 256.
    if (WIFSIGNALED(status)) {
        VLOG_ERR("%s(%d): failed to execute cmd=[%s], killed by signal %d", "UPDTExecute", __LINE__, command,
                 WTERMSIG(status));
        return -1;
    }
    int ret = status / 256;
    if (ret != 0) {
        VLOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, command, ret);
        return -1;
    }
    return 0;
}

} // namespace

UPDTShell UPDTSetShell(UPDTShell shell)
{
    UPDTShell before = gShell;
    gShell = shell != nullptr ? shell : SystemShell;
    return before;
}

int UPDTShellExitCode(int status)
{
    if (status != -1 && WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return (status >> 8) & 0xFF;
}

int UPDTRunShell(const char *command, UPDTStatusRead read, std::initializer_list<const char *> names)
{
    int status = NamesArePlain(names) ? gShell(command) : -1;
    switch (read) {
    case UPDTStatusRead::kExitCode:
        return UPDTShellExitCode(status);
    case UPDTStatusRead::kExecute:
        return ReadAsExecute(command, status);
    case UPDTStatusRead::kRaw:
        break;
    }
    return status;
}

int UPDTRunShellLines(const char *command, bool (*onLine)(const char *line, void *context), void *context,
                      std::initializer_list<const char *> names, int lineSize)
{
    if (!NamesArePlain(names) || lineSize < 2)
        return -1;
    vumo::UniqueMalloc<char> line(static_cast<char *>(std::malloc(static_cast<size_t>(lineSize))));
    if (!line)
        return -1;
    FILE *pipe = popen(command, "re");
    if (pipe == nullptr)
        return -1;
    while (std::fgets(line.get(), lineSize, pipe) != nullptr) {
        if (!onLine(line.get(), context))
            break;
    }
    pclose(pipe);
    return 0;
}

int UPDTExecute(const char *command)
{
    if (command == nullptr)
        return -1;
    return UPDTRunShell(command, UPDTStatusRead::kExecute);
}

int UPDTUmount(const char *directory)
{
    char command[1024];
    std::snprintf(command, sizeof(command), "/bin/umount -f %s", directory);
    return UPDTRunShell(command, UPDTStatusRead::kExitCode);
}
