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

// Copies what is left to read of from into to, to the end of file: 0, or -1
// with errno set.
int VLIBCFileCopy(int from, int to);

struct stat;

// Opens path for reading only when it is a regular file. The open itself
// never waits (O_NONBLOCK: a FIFO without a writer, a device), and what it
// opened is refused unless fstat shows a regular file: -1 with errno EISDIR
// for a directory, EINVAL for anything else that is not a regular file.
// extraFlags adds open flags (O_NOFOLLOW refuses a link with ELOOP). st,
// when given, receives the file's status. The descriptor is close-on-exec
// and back in blocking mode.
int VLIBCFileOpenRegular(const char *path, int extraFlags, struct stat *st);
