#pragma once

// key=value configuration files ("/etc.defaults/vumoinfo.conf", VERSION files,
// the message file) and the line-level routines they share.

#include <cstdint>

// Value of key: length of the value plus one when found, 0 when absent, -1 on
// error (also when the file cannot be read, e.g. it is a directory). A null
// buffer with size 0 is a pure length query; a buffer too small for the value
// is left untouched (-1, ERR_BUFFER_TOO_SMALL).
int32_t VLIBCFileGetKeyValue(const char *path, const char *key, char *buffer, int32_t size, int32_t flags);
// Replaces (or adds) the line of key, atomically: 1 or -1. format takes key
// and value; null means "%s=%s\n". Later lines of the same key are dropped,
// owner, group and mode are kept. A failure leaves the file as it was and no
// temporary file behind; only a missing file is created from scratch.
int VLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format);
// 1 if line holds key. Splits line in place: pass a copy.
int VLIBCFileLineKeyMatch(char *line, const char *key);
// Trims blanks and one pair of double quotes; destination null or equal to
// source trims in place. Length of the result, or -1.
int VLIBCStrTrimSpace(char *source, char *destination);
// Next non-empty token, as strsep.
char *VLIBCStrSep(char **cursor, const char *delimiters);
// 1 if the absolute path names an existing directory.
int VLIBCFileCheckDir(const char *path);
