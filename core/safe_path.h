#pragma once

// Paths and names that end up in shell command lines.

// True when every character is a letter, a digit or one of "/._-@+,", so that
// the shell reads the path as one plain word.
bool UPDTIsSafePath(const char *path);
// True when path may receive the staged payload and the boot image backups:
// absolute, without ".." components, and not a directory that anyone but
// root can write (another owner, group or other write permission, sticky or
// not), nor one in a directory where others could rename it: names the run
// makes, reads and removes there would be shared ground. A refusal for the
// owner or mode is logged with them. A path that does not exist passes here;
// the stages report it.
bool UPDTIsSafeTargetVolume(const char *path);
// True when nobody but root can write the directory at the absolute path,
// nor rename it or one of its ancestors; a refusal is logged with what
// ("target volume", "update directory"), the owner and the mode. A path that
// does not exist passes.
bool UPDTOnlyRootWrites(const char *path, const char *what);
// UPDTOnlyRootWrites for a directory the run holds open: the directory
// itself is checked through dirFd (what a later rename of path cannot
// change), its ancestors through path, the name it was found at.
bool UPDTOnlyRootWritesDir(int dirFd, const char *path, const char *what);
