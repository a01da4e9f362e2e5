#pragma once

// Whole reads and writes on descriptors: a read or write may move fewer bytes
// than asked (pipes, FUSE, signals), and flash images must move whole.

#include <cstddef>
#include <sys/types.h>

// Reads until size bytes or end of file: the count read (less than size only
// at end of file), or -1 on error. EINTR is retried.
ssize_t VLIBCReadFull(int fd, void *buffer, size_t size);
// Writes all size bytes: size, or -1 on error. EINTR is retried.
ssize_t VLIBCWriteFull(int fd, const void *buffer, size_t size);
