#pragma once

// Backup directories ("vumob@ckup" on the target volume, "b@ckup" in the
// update directory). Both lie on a volume that other services share, so a
// backup is used only when this program made it: a directory of ours (the
// program runs as root) that nobody else can write, in a directory nobody
// else can write, no link, every entry a regular file of ours. A backup
// stays marked as unfinished from the moment it is complete until the run
// it protects has ended well; a later run that finds the mark keeps that
// backup instead of copying the possibly broken current images over it.

#include "lib/raii.h"

#include <cstddef>

// Name of the mark inside a backup directory.
inline constexpr const char *kUnfinishedMark = ".unfinished";

// true when path is a backup directory this program made (see above).
bool UPDTBackupDirTrusted(const char *path);
// true when path is trusted and carries the mark of an unfinished update.
bool UPDTBackupDirUnfinished(const char *path);
// Readies path for a backup: 1 when it holds the marked backup of an
// unfinished update, which is kept as it is (logged); 0 when whatever stood
// at the name was removed (the name itself, never what a link points to) and
// an empty directory of ours (made 0700) was made in its place; -1 (logged)
// when that was not possible.
int UPDTBackupDirPrepare(const char *path);
// Marks the complete backup at path as the one of an unfinished update: the
// mark is created exclusively, without following a link, and synced. 0 or -1.
int UPDTBackupDirMark(const char *path);
// Removes the mark: 0, also when there was none; -1 (logged) otherwise.
int UPDTBackupDirUnmark(const char *path);

// The same through one descriptor, so that a rename of the directory or of
// a component above it after the check cannot redirect what is read or
// written: every file inside is then reached relative to *dir.
// Opens path (O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC) and checks it through the
// descriptor: 1 trusted and marked, 0 trusted, -1 not trusted or absent.
int UPDTBackupDirOpen(const char *path, vumo::UniqueFd *dir);
// UPDTBackupDirPrepare leaving the kept (1) or new (0) directory in *dir.
int UPDTBackupDirPrepareAt(const char *path, vumo::UniqueFd *dir);
// Mark and unmark through the directory's descriptor (path for the log).
int UPDTBackupDirMarkAt(int dirFd, const char *path);
int UPDTBackupDirUnmarkAt(int dirFd, const char *path);
// Removes the tree at path unless it holds an unfinished update's backup:
// moved aside in one step to a name only this run uses, then removed there
// (never followed through a link). 1 kept, 0 gone, -1 (logged) otherwise.
int UPDTBackupDirRemove(const char *path);
