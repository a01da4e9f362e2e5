#pragma once

// Names the updater owns in places other users can write: the fixed scratch
// names under the shared /tmp and the staged, partial and post-action names
// on the target volume. Whatever another user put at such a name (a symbolic
// link, a hard link, a file or directory of theirs, a FIFO) is removed,
// never followed, read or written through.

#include <sys/types.h>

// Removes what stands at path itself: a link, not what it points to; a
// directory with all it holds, without following a link inside it. A
// mount point is not emptied (-1, EBUSY). 0 when nothing stands there any
// more, -1 with errno set otherwise.
int UPDTRemoveName(const char *path);
// Removes the tree at name in dirfd through descriptors: never through a
// link, never into another file system mounted inside (-1, EBUSY). 0 when
// nothing stands there any more, -1 with errno set otherwise.
int UPDTRemoveTreeAt(int dirfd, const char *name);
// Moves the tree at the absolute path aside in one rename, to a name of its
// directory nobody else uses, and only then removes it (UPDTRemoveTreeAt).
int UPDTRemoveTreeAside(const char *path);
// Removes what stands at path (UPDTRemoveName; a directory of ours that no
// other user can write is left alone: -1, EISDIR) and creates an empty
// regular file there exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, mode). Returns the open
// descriptor (write-only, close-on-exec), or -1 with errno set.
int UPDTScratchFileCreate(const char *path, mode_t mode = 0600);
// Keeps what stands at path only when it is a regular file of ours with no
// other name; anything else (a link, another user's file, a hard link, a
// directory of another user or open to others) is removed. 0, or -1 when it
// cannot be removed (EISDIR: our own closed directory).
int UPDTScratchNameClaim(const char *path);
// UPDTScratchFileCreate, closing the descriptor: 0 or -1.
int UPDTScratchFileMake(const char *path);
// Makes path a directory of ours (mode 0700) that no other user can write.
// One of ours that is already so is kept as it is (a mount point may be);
// anything else at the name (another user's directory, one of ours open to
// others, a link or file) is removed first. 0, or -1 with errno set.
int UPDTScratchDirMake(const char *path);
