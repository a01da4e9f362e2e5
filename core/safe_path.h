#pragma once

// Paths and names that end up in shell command lines.

// True when every character is a letter, a digit or one of "/._-@+,", so that
// the shell reads the path as one plain word.
bool UPDTIsSafePath(const char *path);
// True when path may receive the staged payload and the boot image backups:
// absolute, without ".." components, and not a directory that every user
// may write (world-writable with the sticky bit, as /tmp): names the run
// makes there would be shared ground for every local user. A path that does
// not exist passes here; the stages report it.
bool UPDTIsSafeTargetVolume(const char *path);
