// A fault string of a plan, in one simulator's words.

#include "devsim/common/parse_fault.h"

#include "devsim/common/errno_name.h"

#include <algorithm>

namespace devsim {

namespace {

// Indexed by FaultBase::Action, so the order must follow the enum's.
constexpr const char *kActionNames[] = {"fail", "bitflip", "powercut", "wear", "ecc"}; // by FaultBase::Action

// Returns -1 so a caller can return its result directly; the message reads BEFORE, then the word,
// then AFTER.
int Complain(const FaultComplaint &c, std::string_view word, std::string *why)
{
    *why = c.before;
    *why += word;
    *why += c.after;
    return -1;
}

int Refuse(const char *reason, std::string *why)
{
    *why = reason;
    return -1;
}

} // namespace

bool SplitFault(std::string_view spec, std::vector<std::string_view> *fields, std::string *why)
{
    *fields = FaultFields(spec);
    if (fields->size() >= 4 && fields->size() <= 5)
        return true;
    *why = "expected ACTION:OP:DEV:N[:ARG]";
    return false;
}

// Expects the 4 or 5 fields SplitFault accepts; f[0] to f[3] are read without a size check. The
// fields are checked in order and the first that is wrong gives the complaint; out is written only
// when every check passes.
int ParseFault(std::span<const std::string_view> f, const FaultWords &words, ParsedFault *out, std::string *why)
{
    ParsedFault r;
    auto action = std::find_if(words.actions.begin(), words.actions.end(),
                               [&](FaultBase::Action a) { return f[0] == kActionNames[a]; });
    if (action == words.actions.end())
        return Complain(words.badAction, f[0], why);
    r.action = *action;
    auto op = std::find_if(words.ops.begin(), words.ops.end(), [&](const FaultOpWord &o) { return f[1] == o.name; });
    if (op == words.ops.end())
        return Complain(words.badOp, f[1], why);
    r.filter = op->filter;
    r.op = op->op;
    const bool exact = r.filter == FaultBase::Exact;
    // A bitflip must name exactly the simulator's bitflipOp; a powercut needs the Mutating filter
    // or an exact operation marked mutating.
    if (r.action == FaultBase::BitFlip && !(exact && r.op == words.bitflipOp))
        return Refuse("bitflip applies to write only", why);
    if (r.action == FaultBase::PowerCut && !(r.filter == FaultBase::Mutating || (exact && op->mutating)))
        return Refuse(words.powercutOps, why);
    // A listed device becomes its index in words.devs; the any-device word leaves dev at -1.
    auto dev = std::find(words.devs.begin(), words.devs.end(), f[2]);
    if (dev != words.devs.end())
        r.dev = int(dev - words.devs.begin());
    else if (f[2] != words.anyDev)
        return Complain(words.badDev, f[2], why);
    if (!ParseCount(f[3], &r.n) || r.n == 0)
        return Refuse("N must be a positive count", why);
    // The fifth field is an errno name for fail and a bit index for bitflip; any other action
    // refuses it.
    if (f.size() == 5) {
        if (r.action == FaultBase::Fail) {
            r.err = ErrnoFromName(f[4]);
            if (r.err < 0)
                return Complain({"unknown errno '", "'"}, f[4], why);
        } else if (r.action == FaultBase::BitFlip) {
            uint64_t b;
            if (!ParseCount(f[4], &b))
                return Refuse("bit index must be a number", why);
            r.bit = int64_t(b);
        } else {
            return Refuse("powercut takes no argument", why);
        }
    }
    *out = r;
    return 0;
}

} // namespace devsim
