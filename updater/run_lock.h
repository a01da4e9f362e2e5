#pragma once

// One update at a time: two runs would interleave erases and writes on the
// same partitions and share the package's backup tree.

#include "lib/raii.h"

inline constexpr const char *kRunLockFile = "/tmp/updater.lock";

// Takes the exclusive lock on path (created when missing) and leaves its
// owner in *owner: 0 taken, 1 held by another run, -1 the lock file could
// not be opened. The lock goes with the descriptor, so a killed run never
// leaves it behind.
int UPDTLockRun(const char *path, vumo::UniqueFd *owner);
