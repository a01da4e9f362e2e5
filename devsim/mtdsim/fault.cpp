// The fault plan given to "mtdsim serve" and the errno names it and the
// journal use.

#include "devsim/mtdsim/model.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace mtdsim {

namespace {

using devsim::ParseCount;

struct OpEntry {
    const char *name;
    Fault::Filter filter;
    Op op;
};
constexpr OpEntry kOps[] = {
    {"read", Fault::Exact, Op::Read},
    {"write", Fault::Exact, Op::Write},
    {"erase", Fault::Exact, Op::Erase},
    {"MEMERASE", Fault::Exact, Op::Erase},
    {"lock", Fault::Exact, Op::Lock},
    {"MEMLOCK", Fault::Exact, Op::Lock},
    {"unlock", Fault::Exact, Op::Unlock},
    {"MEMUNLOCK", Fault::Exact, Op::Unlock},
    {"getinfo", Fault::Exact, Op::GetInfo},
    {"MEMGETINFO", Fault::Exact, Op::GetInfo},
    {"setgeometry", Fault::Exact, Op::SetGeometry},
    {"MEMSETPARTGEOMETRY", Fault::Exact, Op::SetGeometry},
    {"setfisentry", Fault::Exact, Op::SetFisEntry},
    {"MEMSETFISENTRY", Fault::Exact, Op::SetFisEntry},
    {"getbad", Fault::Exact, Op::GetBad},
    {"MEMGETBADBLOCK", Fault::Exact, Op::GetBad},
    {"markbad", Fault::Exact, Op::MarkBad},
    {"MEMSETBADBLOCK", Fault::Exact, Op::MarkBad},
    {"ioctl", Fault::AnyIoctl, Op::Ioctl},
    {"mutating", Fault::Mutating, Op::Write},
    {"any", Fault::Any, Op::Read},
};

// "mtdN" (0..5) or, where any is allowed, "any" (-1); false for anything else
bool ParseDevice(std::string_view s, bool anyAllowed, int *dev)
{
    if (anyAllowed && s == "any") {
        *dev = -1;
        return true;
    }
    if (s.size() != 4 || s.substr(0, 3) != "mtd" || s[3] < '0' || s[3] >= '0' + kDevices)
        return false;
    *dev = s[3] - '0';
    return true;
}

// wear:erase:mtdN:K or wear:write:mtdN:K:P
int ParseWear(const std::vector<std::string_view> &f, Fault *out, std::string *why)
{
    Fault r;
    r.action = Fault::Wear;
    const bool write = f[1] == "write";
    if ((!write && f[1] != "erase") || f.size() != (write ? 5u : 4u)) {
        *why = "expected wear:erase:mtdN:K or wear:write:mtdN:K:P";
        return -1;
    }
    r.op = write ? Op::Write : Op::Erase;
    if (!ParseDevice(f[2], false, &r.dev)) {
        *why = "wear needs a device mtd0..mtd5, not '" + std::string(f[2]) + "'";
        return -1;
    }
    if (!ParseCount(f[3], &r.n) || r.n == 0) {
        *why = "K must be a 1-based erase block";
        return -1;
    }
    if (write && !ParseCount(f[4], &r.page)) {
        *why = "P must be a 0-based page of the block";
        return -1;
    }
    *out = r;
    return 0;
}

// ecc:read:DEV:N
int ParseEcc(const std::vector<std::string_view> &f, Fault *out, std::string *why)
{
    Fault r;
    r.action = Fault::Ecc;
    r.op = Op::Read;
    if (f[1] != "read" || f.size() != 4) {
        *why = "expected ecc:read:DEV:N";
        return -1;
    }
    if (!ParseDevice(f[2], true, &r.dev)) {
        *why = "ecc needs a device mtd0..mtd5 or any, not '" + std::string(f[2]) + "'";
        return -1;
    }
    if (!ParseCount(f[3], &r.n) || r.n == 0) {
        *why = "N must be a positive count";
        return -1;
    }
    *out = r;
    return 0;
}

bool IsMutating(Op op) { return op == Op::Write || op == Op::Erase || op == Op::SetFisEntry; }

} // namespace

const char *OpName(Op op)
{
    switch (op) {
    case Op::Read:
        return "read";
    case Op::Write:
        return "write";
    case Op::Erase:
        return "erase";
    case Op::Lock:
        return "lock";
    case Op::Unlock:
        return "unlock";
    case Op::GetInfo:
        return "getinfo";
    case Op::SetGeometry:
        return "setgeometry";
    case Op::SetFisEntry:
        return "setfisentry";
    case Op::GetBad:
        return "getbad";
    case Op::MarkBad:
        return "markbad";
    case Op::Ioctl:
        return "ioctl";
    }
    return "?";
}

int ParseFault(std::string_view spec, Fault *out, std::string *why)
{
    const std::vector<std::string_view> f = devsim::FaultFields(spec);
    if (f.size() < 4 || f.size() > 5) {
        *why = "expected ACTION:OP:DEV:N[:ARG]";
        return -1;
    }
    Fault r;
    if (f[0] == "wear")
        return ParseWear(f, out, why);
    if (f[0] == "ecc")
        return ParseEcc(f, out, why);
    if (f[0] == "fail")
        r.action = Fault::Fail;
    else if (f[0] == "bitflip")
        r.action = Fault::BitFlip;
    else if (f[0] == "powercut")
        r.action = Fault::PowerCut;
    else {
        *why = "unknown action '" + std::string(f[0]) + "' (fail, bitflip, powercut, wear, ecc)";
        return -1;
    }
    const OpEntry *op = nullptr;
    for (const OpEntry &o : kOps)
        if (f[1] == o.name)
            op = &o;
    if (!op) {
        *why = "unknown operation '" + std::string(f[1]) + "'";
        return -1;
    }
    r.filter = op->filter;
    r.op = op->op;
    if (r.action == Fault::BitFlip && !(r.filter == Fault::Exact && r.op == Op::Write)) {
        *why = "bitflip applies to write only";
        return -1;
    }
    if (r.action == Fault::PowerCut &&
        !(r.filter == Fault::Mutating || (r.filter == Fault::Exact && IsMutating(r.op)))) {
        *why = "powercut applies to write, erase, setfisentry or mutating";
        return -1;
    }
    if (!ParseDevice(f[2], true, &r.dev)) {
        *why = "unknown device '" + std::string(f[2]) + "' (mtd0..mtd5 or any)";
        return -1;
    }
    if (!ParseCount(f[3], &r.n) || r.n == 0) {
        *why = "N must be a positive count";
        return -1;
    }
    if (f.size() == 5) {
        if (r.action == Fault::Fail) {
            r.err = ErrnoFromName(f[4]);
            if (r.err < 0) {
                *why = "unknown errno '" + std::string(f[4]) + "'";
                return -1;
            }
        } else if (r.action == Fault::BitFlip) {
            uint64_t b;
            if (!ParseCount(f[4], &b)) {
                *why = "bit index must be a number";
                return -1;
            }
            r.bit = int64_t(b);
        } else {
            *why = "powercut takes no argument";
            return -1;
        }
    }
    *out = r;
    return 0;
}

bool FaultMatches(const Fault &f, Op op, int dev)
{
    if (f.dev >= 0 && f.dev != dev)
        return false;
    switch (f.filter) {
    case Fault::Exact:
        return f.op == op;
    case Fault::AnyIoctl:
        return op != Op::Read && op != Op::Write;
    case Fault::Mutating:
        return IsMutating(op);
    case Fault::Any:
        return true;
    }
    return false;
}

} // namespace mtdsim
