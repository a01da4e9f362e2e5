#pragma once

// Workers behind the mount routines, reading the given mount table instead of
// "/proc/mounts" (and, for the root partition, mounting on the given
// directory instead of "/tmpRoot"), so that tests can drive them.

int UPDTMountVolumeWith(const char *mountTable, const char *device, const char *directory, int ubifs);
int UPDTMountRootPartitionWith(const char *mountTable, const char *device, const char *directory);
