#pragma once

// Files replaced whole: a copy goes to a temporary name in the same
// directory, is synced and renamed over the old name, so that a power cut
// leaves the old file or the new one, never half of one. And the read-back
// that tells whether a copy holds what it should.

#include <sys/types.h>

// Copies the file src to name in the directory dirFd (mode for a new file):
// the temporary ".NAME.part" is created exclusively without following a
// link. 0, or -1 with errno set (the temporary is removed again).
int UPDTReplaceFile(const char *src, int dirFd, const char *name, mode_t mode);
// The same from the open file srcFd (read from its start).
int UPDTReplaceFileFromFd(int srcFd, int dirFd, const char *name, mode_t mode);
// The same with the copy's data synced but not yet the directory's new name,
// for a caller that syncs the whole file system once after all its copies
// and before anything relies on their names (one flush, not one per copy).
int UPDTReplaceFileFromFdDirUnsynced(int srcFd, int dirFd, const char *name, mode_t mode);
// The same for the directory at dir (opened without following a link).
int UPDTReplaceFileIn(const char *src, const char *dir, const char *name, mode_t mode);
// 1 when the files a and b hold the same bytes, 0 when they differ, -1 when
// one cannot be read. b is read from the medium, not from what the cache
// still holds of the write.
int UPDTSameContents(const char *a, const char *b);
