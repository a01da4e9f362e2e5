#pragma once

// The fault grammar the flash and the disks share: ACTION:OP:DEV:N[:ARG].
// Each simulator names the actions, operations and devices it takes
// (FaultWords); the parse, its complaints and the counting (fire_fault.h)
// are one for all of them.

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace devsim {

// What every simulator's fault holds beside its operation, which is of the
// simulator's own type.
struct FaultBase {
    enum Action { Fail, BitFlip, PowerCut, Wear, Ecc } action = Fail;
    // Which operations OP names: one (Exact), any request but a read or a
    // write (AnyIoctl), any change of the medium (Mutating) or every one.
    enum Filter { Exact, AnyIoctl, Mutating, Any } filter = Exact;
    int dev = -1; // the simulator's device number; -1 any
    uint64_t n = 1; // the Nth operation the fault takes fires it, once
    int err = EIO; // fail
    int64_t bit = -1; // bitflip; -1 none given
    uint64_t page = 0; // wear:write
    // the counting (fire_fault.h)
    uint64_t seen = 0;
    bool fired = false;
};

// A fault as parsed, its operation as the simulator's number.
struct ParsedFault : FaultBase {
    int op = 0; // for Exact
};

// An operation's name in a fault.
struct FaultOpWord {
    const char *name;
    FaultBase::Filter filter;
    int op; // the simulator's operation (for Mutating and Any: a default)
    bool mutating; // Exact: the operation changes the medium (a cut can tear it)
};

// A complaint about one word: BEFORE, the word, AFTER.
struct FaultComplaint {
    const char *before, *after;
};

// One simulator's words.
struct FaultWords {
    std::span<const FaultBase::Action> actions; // of fail, bitflip, powercut
    FaultComplaint badAction;
    std::span<const FaultOpWord> ops;
    FaultComplaint badOp;
    int bitflipOp; // the one operation a bitflip may name
    const char *powercutOps; // the complaint of a powercut that names no change
    std::span<const char *const> devs; // by device number
    const char *anyDev; // the word for any device
    FaultComplaint badDev;
};

// The first name WORDS have for operation OP: the journal's name of it too.
inline const char *FaultOpName(const FaultWords &words, int op)
{
    for (const FaultOpWord &w : words.ops)
        if (w.op == op)
            return w.name;
    return "?";
}

// A simulator's fault (a FaultBase with an `op` of its own type) as parsed.
template <class Fault>
Fault AsFault(const ParsedFault &parsed)
{
    Fault f;
    static_cast<FaultBase &>(f) = parsed;
    f.op = decltype(f.op)(parsed.op);
    return f;
}

// The fields of SPEC, split at ':'; false with a reason unless there are 4
// or 5 of them.
bool SplitFault(std::string_view spec, std::vector<std::string_view> *fields, std::string *why);
// FIELDS (as SplitFault leaves them) in WORDS' terms: 0, or -1 with the
// complaint about the first word that is wrong.
int ParseFault(std::span<const std::string_view> fields, const FaultWords &words, ParsedFault *out, std::string *why);

} // namespace devsim
