#pragma once

// Workers behind the volume routines that are bound to "/proc/mounts": the
// same code, reading any mount table in the format of setmntent(3), so that
// tests can drive it on a table of their own.

#include "lib/vlibc_fs.h"

inline constexpr const char *kProcMounts = "/proc/mounts";

int FSPathEnumFrom(const char *mountTable, const FS_PATH_ENUM_FILTER *filter, VLIBC_LIST **list);
int FSInfoGetAllFrom(const char *mountTable, const VLIBC_LIST *paths, FS_INFO ***rgpFSInfo);
int FSInfoGetFrom(const char *mountTable, const char *path, FS_INFO **info);

// 1 when the first option of a mount's option string is exactly word ("rw",
// "ro"): "rootcontext=..." is not read-only.
int FSMountOptionFirstIs(const char *options, const char *word);
