#pragma once

// The run's private directory: the scratch files and mount points that no
// watcher or peer reads (checksum scratch files, NAND dumps, the boot
// volume's mount point) live here, where only root can make names, so that
// no other user can plant one and make the update fail. The names a watcher
// reads (progress, message, update log) stay where they are.

inline constexpr const char *kRunDirParent = "/var/run";
inline constexpr const char *kRunDirName = "updater";
inline constexpr const char *kRunDir = "/var/run/updater";

// Makes kRunDir a directory of root's, mode 0700, in a parent only root can
// write. One left by a run that was cut off is kept (only root could have
// put anything in it; a boot volume it left mounted there still counts as
// mounted); anything else at the name is removed first. 0, or -1 (logged).
int UPDTRunDirMake();
// Removes the run's directory at the end; a file system still mounted in it
// keeps it (and what is mounted) in place.
void UPDTRunDirRemove();
