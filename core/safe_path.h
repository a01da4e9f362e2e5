#pragma once

#include <cstddef>

// Paths and names that end up in shell command lines.

// True when every character is a letter, a digit or one of "/._-@+,", so that
// the shell reads the path as one plain word.
bool UPDTIsSafePath(const char *path);
// True when path may receive the staged payload and the boot image backups:
// absolute, without ".." components, and not a directory that anyone but
// root can write (another owner, group or other write permission, sticky or
// not), nor one in a directory where others could rename it: names the run
// makes, reads and removes there would be shared ground. A refusal for the
// owner or mode is logged with them, and its reason ("can be written by
// others than root (owner 0, mode 0777)") is left in why when given. A
// path that does not exist passes here; the stages report it.
bool UPDTIsSafeTargetVolume(const char *path, char *why = nullptr, size_t size = 0);
// True when nobody but root can write the directory at the absolute path,
// nor rename it or one of its ancestors; a refusal is logged with what
// ("target volume", "run directory's parent"), the owner and the mode, its
// reason left in why when given. A path that does not exist passes.
bool UPDTOnlyRootWrites(const char *path, const char *what, char *why = nullptr, size_t size = 0);
// The same for a directory the run holds open, without logging: the
// directory itself is checked through dirFd (what a later rename of path
// cannot change), its ancestors through path, the name it was found at.
// False with the reason in why.
bool UPDTOnlyRootWritesDir(int dirFd, const char *path, char *why, size_t size);
