#pragma once

// devsim's one whole-file reader.

#include <cstddef>
#include <cstdint>
#include <string>

namespace devsim {

// The whole file, or its first limit bytes; false when it cannot be read.
bool ReadFile(const std::string &path, std::string *out, size_t limit = SIZE_MAX);
// A file of an appliance, read from the host: path is resolved inside root
// as if root were "/" (a link in the appliance never leads out of it), only
// a regular file is read, and at most limit bytes of it.
bool ReadFileInRoot(const std::string &root, const std::string &path, std::string *out, size_t limit);
// The same resolution for a reader that needs the descriptor itself (a
// lock, the time stamp): a regular file's read-only descriptor (the caller
// closes it), or -1 with errno set.
int OpenFileInRoot(const std::string &root, const std::string &path);

} // namespace devsim
