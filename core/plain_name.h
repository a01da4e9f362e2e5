#pragma once

// Names taken from package content (checksum lists, directory listings, the
// flash directory) before they may become part of a command line.

#include <cstddef>

// True for a plain file name: letters, digits and "._-@+," only, not starting
// with '-', not "." or "..", not empty. Such a name is one shell word, never
// an option and never leaves its directory.
bool UPDTIsPlainName(const char *name);
// Copies name into out (size bytes, always terminated, cut to fit) with
// control characters, backslashes and bytes above 0x7E written as "\xHH", so
// that a log line shows a hostile name without being broken by it.
void UPDTEscapeName(const char *name, char *out, size_t size);
