#pragma once

// The command runner, the one place where the program hands a command line
// to the shell, and the mounts of the disk's root and the boot volume.

#include <initializer_list>

inline constexpr const char *kRootMount = "/tmpRoot";
inline constexpr const char *kBootMount = "/var/run/updater/bootmnt";

// How the caller reads the wait status of its command.
enum class UPDTStatusRead {
    kExitCode, // UPDTShellExitCode of the status
    kExecute, // 0 or -1 as UPDTExecute, the failure logged
    kRaw, // the wait status itself, -1 when no shell started
};

// Runs command through the shell and waits for it. names are the operands
// composed into the command that come from outside the program (package
// contents, the command line): when one of them is not a plain path
// (UPDTIsSafePath) the command is not run, the refusal is logged with the
// name shown safely, and the result is that of a shell that did not start.
int UPDTRunShell(const char *command, UPDTStatusRead read, std::initializer_list<const char *> names = {});
// Runs command through the shell and hands each line of its standard output
// (at most lineSize - 1 characters a piece, newline kept) to onLine until it
// returns false. 0 once the command ran (its own status is not looked at),
// -1 when it is refused or cannot be started. names as for UPDTRunShell.
int UPDTRunShellLines(const char *command, bool (*onLine)(const char *line, void *context), void *context,
                      std::initializer_list<const char *> names = {}, int lineSize = 512);

// Exit code of a shell call's wait status, (status >> 8) & 0xFF; a shell that
// did not start gives 255 and a command killed by a signal 128 + the signal,
// so that neither can pass for success.
int UPDTShellExitCode(int status);
// 0 when the command ran and succeeded, -1 otherwise (logged).
int UPDTExecute(const char *command);
// Exit code of "/bin/umount -f DIR".
int UPDTUmount(const char *directory);
// 0 mounted (or already mounted there), else the failing command's exit code.
int UPDTMountVolume(const char *device, const char *directory, int ubifs);
int UPDTMountRootPartition(const char *device);

// Undoes a mount with the forced unmount when it goes out of scope, so that
// every early return of a flow that mounted the boot volume leaves it
// unmounted. Unmount() does it earlier, where the order of the steps shows.
class UPDTMountGuard {
public:
    explicit UPDTMountGuard(const char *directory) : directory_(directory) {}
    ~UPDTMountGuard() { Unmount(); }
    UPDTMountGuard(const UPDTMountGuard &) = delete;
    UPDTMountGuard &operator=(const UPDTMountGuard &) = delete;
    void Unmount()
    {
        if (directory_ != nullptr)
            UPDTUmount(directory_);
        directory_ = nullptr;
    }

private:
    const char *directory_;
};
