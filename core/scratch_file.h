#pragma once

// Fixed scratch names under /tmp, which is shared with unprivileged
// services: whatever another user put at the name (a symbolic link, a hard
// link, a file of theirs) is removed, never followed or written through.

#include <sys/types.h>

// Removes what stands at path (not a directory) and creates an empty regular
// file there exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, mode). Returns the open
// descriptor (write-only, close-on-exec), or -1 with errno set.
int UPDTScratchFileCreate(const char *path, mode_t mode = 0600);
// Keeps what stands at path only when it is a regular file of ours with no
// other name; anything else (a link, another user's file, a hard link) is
// removed. 0, or -1 when it cannot be removed.
int UPDTScratchNameClaim(const char *path);
// UPDTScratchFileCreate, closing the descriptor: 0 or -1.
int UPDTScratchFileMake(const char *path);
// Makes path a directory of ours (mode 0700) that no other user can write.
// One of ours that is already so is kept as it is (a mount point may be); an empty one of
// ours is made anew; anything else that is not a directory is removed first.
// A directory of another user, or one of ours that is not empty and open to
// others, cannot be made safe: -1 with errno set. 0 on success.
int UPDTScratchDirMake(const char *path);
