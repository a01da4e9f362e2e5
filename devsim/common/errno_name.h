#pragma once

#include <string_view>

namespace devsim {

// The errno names the fault plans and the journal use ("EIO"): a name or a
// decimal number; -1 when unknown.
int ErrnoFromName(std::string_view name);
// "EIO", or "E<number>" for one without a name here.
const char *ErrnoName(int err);

} // namespace devsim
