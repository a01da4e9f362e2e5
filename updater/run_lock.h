#pragma once

// One update at a time: two runs would interleave erases and writes on the
// same partitions and share the package's backup tree.

#include "lib/raii.h"

// In a directory only root can write: under the shared /tmp any service
// could create the file first and hold its lock, refusing every update.
inline constexpr const char *kRunLockFile = "/var/run/updater.lock";

// Takes the exclusive lock on path (created when missing) and leaves its
// owner in *owner: 0 taken, 1 held by another run, -1 the lock file could
// not be opened. The lock goes with the descriptor, so a killed run never
// leaves it behind.
int UPDTLockRun(const char *path, vumo::UniqueFd *owner);
