#pragma once

// Shell commands and the mounts of the disk's root and the boot volume.

inline constexpr const char *kRootMount = "/tmpRoot";
inline constexpr const char *kBootMount = "/tmp/bootmnt";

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
