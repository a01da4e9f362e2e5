#pragma once

// devsim's one whole-file reader.

#include <cstddef>
#include <cstdint>
#include <string>

namespace devsim {

// The whole file, or its first limit bytes; false when it cannot be read.
bool ReadFile(const std::string &path, std::string *out, size_t limit = SIZE_MAX);

} // namespace devsim
