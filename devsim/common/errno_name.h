#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace devsim {

// The fault grammar's shared pieces.

// The errno names the fault plans and the journal use ("EIO"): a name or a
// decimal number; -1 when unknown.
int ErrnoFromName(std::string_view name);
// "EIO", or "E<number>" for one without a name here.
const char *ErrnoName(int err);

// The fields of a fault ACTION:OP:DEV:N[:ARG], split at ':' (the flash's and
// the disks' faults share the grammar).
std::vector<std::string_view> FaultFields(std::string_view spec);
// A decimal count, nothing else; false on junk.
bool ParseCount(std::string_view s, uint64_t *out);

} // namespace devsim
