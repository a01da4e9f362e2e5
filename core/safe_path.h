#pragma once

// Paths and names that end up in shell command lines.

// True when every character is a letter, a digit or one of "/._-@+,", so that
// the shell reads the path as one plain word.
bool UPDTIsSafePath(const char *path);
