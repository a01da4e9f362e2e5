// The flash's fault plan: its words in the grammar it shares with the disks,
// the forms of its own (wear, ecc) and which operations a fault takes.

#include "devsim/mtdsim/model.h"

#include "devsim/common/fire_fault.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

namespace mtdsim {

namespace {

using devsim::ParseCount;

// Write, Erase and SetFisEntry count as mutating here; MarkBad does not, so a "mutating" fault
// never takes a bad-block mark, though CheckFaults treats MarkBad as a change when the power is
// off.
constexpr bool IsMutating(Op op) { return op == Op::Write || op == Op::Erase || op == Op::SetFisEntry; }
// An exact word matches its one Op only and carries that Op's mutating flag into the shared
// grammar.
constexpr devsim::FaultOpWord Exact(const char *name, Op op) { return {name, Fault::Exact, int(op), IsMutating(op)}; }

// Every operation but read has two spellings, its lowercase word and its ioctl's constant name,
// mapping to the same Op. "ioctl", "mutating" and "any" instead select a class of operations
// through their Fault kind.
constexpr devsim::FaultOpWord kOps[] = {
    Exact("read", Op::Read),
    Exact("write", Op::Write),
    Exact("erase", Op::Erase),
    Exact("MEMERASE", Op::Erase),
    Exact("lock", Op::Lock),
    Exact("MEMLOCK", Op::Lock),
    Exact("unlock", Op::Unlock),
    Exact("MEMUNLOCK", Op::Unlock),
    Exact("getinfo", Op::GetInfo),
    Exact("MEMGETINFO", Op::GetInfo),
    Exact("setgeometry", Op::SetGeometry),
    Exact("MEMSETPARTGEOMETRY", Op::SetGeometry),
    Exact("setfisentry", Op::SetFisEntry),
    Exact("MEMSETFISENTRY", Op::SetFisEntry),
    Exact("getbad", Op::GetBad),
    Exact("MEMGETBADBLOCK", Op::GetBad),
    Exact("markbad", Op::MarkBad),
    Exact("MEMSETBADBLOCK", Op::MarkBad),
    {"ioctl", Fault::AnyIoctl, int(Op::Ioctl), false},
    {"mutating", Fault::Mutating, int(Op::Write), false},
    {"any", Fault::Any, int(Op::Read), false},
};
// Only these three actions go through the shared grammar; wear and ecc are caught by ParseFault
// before it.
constexpr Fault::Action kActions[] = {Fault::Fail, Fault::BitFlip, Fault::PowerCut};
constexpr const char *kDevs[] = {"mtd0", "mtd1", "mtd2", "mtd3", "mtd4", "mtd5"};
// Keeps the device words in step with kDevices, so "mtdN" words and device indexes agree.
static_assert(std::size(kDevs) == kDevices);
// wear and ecc have forms of their own (below)
constexpr devsim::FaultWords kWords = {
    kActions,
    {"unknown action '", "' (fail, bitflip, powercut, wear, ecc)"},
    kOps,
    {"unknown operation '", "'"},
    int(Op::Write),
    "powercut applies to write, erase, setfisentry or mutating",
    kDevs,
    "any",
    {"unknown device '", "' (mtd0..mtd5 or any)"},
};

// "mtdN" (0..5) or, where any is allowed, "any" (-1); false for anything else
bool ParseDevice(std::string_view s, bool anyAllowed, int *dev)
{
    // -1 is the "every device" value that EccCorrected accepts for any dev.
    if (anyAllowed && s == "any") {
        *dev = -1;
        return true;
    }
    // Exactly four characters with a digit below kDevices: "mtd5" passes, while "mtd6", "mtd10"
    // and "MTD0" fail.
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
    // The erase form has four fields and the write form five, e.g. "wear:write:mtd2:3:1" gives op
    // Write, dev 2, n 3, page 1.
    if ((!write && f[1] != "erase") || f.size() != (write ? 5u : 4u)) {
        *why = "expected wear:erase:mtdN:K or wear:write:mtdN:K:P";
        return -1;
    }
    r.op = write ? Op::Write : Op::Erase;
    // Wear names one device and never "any", because Worn compares f.dev with dev for equality.
    if (!ParseDevice(f[2], false, &r.dev)) {
        *why = "wear needs a device mtd0..mtd5, not '" + std::string(f[2]) + "'";
        return -1;
    }
    // K is 1-based because Worn computes (n - 1) * erase_size; 0 would wrap that to a huge offset.
    if (!ParseCount(f[3], &r.n) || r.n == 0) {
        *why = "K must be a 1-based erase block";
        return -1;
    }
    // The page is not range-checked here; Worn skips a wear fault whose page lies past the end of
    // its block.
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
    // N is the count of matching reads: EccCorrected reports corrections from the Nth matching
    // read onward.
    if (!ParseCount(f[3], &r.n) || r.n == 0) {
        *why = "N must be a positive count";
        return -1;
    }
    *out = r;
    return 0;
}

} // namespace

// Flash::Log uses this to name the operation in each journal record.
const char *OpName(Op op) { return devsim::FaultOpName(kWords, int(op)); }

int ParseFault(std::string_view spec, Fault *out, std::string *why)
{
    std::vector<std::string_view> f;
    if (!devsim::SplitFault(spec, &f, why))
        return -1;
    // Wear and ecc are dispatched before the shared parser, which knows neither word and would
    // reject them.
    if (f[0] == "wear")
        return ParseWear(f, out, why);
    if (f[0] == "ecc")
        return ParseEcc(f, out, why);
    devsim::ParsedFault parsed;
    if (devsim::ParseFault(f, kWords, &parsed, why) != 0)
        return -1;
    *out = devsim::AsFault<Fault>(parsed);
    return 0;
}

bool FaultMatches(const Fault &f, Op op, int dev)
{
    // The last argument marks every request other than Read and Write as an ioctl, so an "ioctl"
    // fault takes erase, lock, getinfo, the FIS and bad-block requests and unknown commands, but
    // not read or write.
    return devsim::FaultTakes(f, dev, f.op == op, IsMutating(op), op != Op::Read && op != Op::Write);
}

} // namespace mtdsim
