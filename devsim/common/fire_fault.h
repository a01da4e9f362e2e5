#pragma once

// The counting of a fault plan, one for the flash and the disks: each fault
// counts the operations it takes and fires at its Nth, once.

#include "devsim/common/parse_fault.h"

#include <vector>

namespace devsim {

// Whether fault F takes an operation on device DEV: SAME when it is F's own
// operation, MUTATING when it changes the medium, IOCTL when it is a request
// other than a read or a write.
inline bool FaultTakes(const FaultBase &f, int dev, bool same, bool mutating, bool ioctl)
{
    if (f.dev >= 0 && f.dev != dev)
        return false;
    switch (f.filter) {
    case FaultBase::Exact:
        return same;
    case FaultBase::AnyIoctl:
        return ioctl;
    case FaultBase::Mutating:
        return mutating;
    case FaultBase::Any:
        return true;
    }
    return false;
}

// One operation against PLAN: every fault that TAKES it (a predicate on the
// fault) counts it. When several reach their N at once, the first listed
// acts and the others are spent: one fault per operation. The fault that
// acts, or nullptr.
template <class Fault, class Takes>
Fault *FireFault(std::vector<Fault> &plan, Takes takes)
{
    Fault *acts = nullptr;
    for (Fault &f : plan) {
        if (f.fired || !takes(f) || ++f.seen != f.n)
            continue;
        f.fired = true;
        if (!acts)
            acts = &f;
    }
    return acts;
}

} // namespace devsim
