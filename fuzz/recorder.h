#pragma once

// Shared by the fuzz targets: a scratch directory, file helpers, and the
// recorder that stands in for command execution. Every command line the code
// under test would hand to a shell comes to RecordCommand instead of running;
// a name taken from the fuzz input (registered with Taint) that is not a plain
// file name and turns up in a command aborts the run, as does any shell
// command where none is allowed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// A private directory, made once per process.
const std::string &ScratchDir();
void Store(const std::string &path, const void *data, size_t size);

// Names that came from outside data, for the current input, with the text
// that stands around them where the code would paste them into a command
// (so that a one-character name is not found all over a fixed command).
void ClearTaint();
void Taint(const std::string &name, const std::string &before = "", const std::string &after = "");
// When set, any shell command aborts.
void ForbidShell(bool forbid);
// Names the code may pass on although they are not plain (compile-time
// constants of the product that the input can only select, not shape).
void AllowFixed(const std::vector<std::string> &names);
// Checks a command against the tainted names; aborts on a leak.
void RecordCommand(const char *command);
// Commands recorded since ClearTaint.
const std::vector<std::string> &Commands();

} // namespace fuzz
