#pragma once

// Small text and file helpers of `devsim qualify`.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace devsim_qualify {

// Writes name in the directory open at dir (AT_FDCWD: name is a path) as a
// new file: whatever stood at the name, a link to a file elsewhere included,
// is replaced, never written through.
bool WriteFileAt(int dir, const std::string &name, const std::string &data);
bool WriteFile(const std::string &path, const std::string &data);
std::vector<std::string> Lines(const std::string &text);
std::vector<std::string> Words(const std::string &line);
std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string CommandLine(const std::vector<std::string> &argv);
std::string XmlEsc(const std::string &text);
// "42s", "3m05s"
std::string Duration(double sec);

} // namespace devsim_qualify
