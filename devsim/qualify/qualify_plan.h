#pragma once

// The fault plan and the verdict of one trial of `devsim qualify`, apart
// from the appliances so that they can be tested on their own.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace devsim_qualify {

// bad: a factory bad block in a raw NAND partition; wear: a worn page
enum class Kind { Clean, Fail, Bitflip, Powercut, Bad, Wear };
inline const char *KindName(Kind kind)
{
    switch (kind) {
    case Kind::Clean:
        return "clean";
    case Kind::Fail:
        return "fail";
    case Kind::Bitflip:
        return "bitflip";
    case Kind::Powercut:
        return "powercut";
    case Kind::Bad:
        return "bad";
    case Kind::Wear:
        return "wear";
    }
    return "?";
}

// Every kind, in the order the reports show them; bad and wear (UBIFS only)
// are shown where a profile has such trials.
inline constexpr Kind kKinds[] = {Kind::Clean, Kind::Fail, Kind::Bitflip, Kind::Powercut, Kind::Bad, Kind::Wear};
inline bool NandKind(Kind kind) { return kind == Kind::Bad || kind == Kind::Wear; }

enum class Outcome { New, Safe, Mixed, FalseSuccess, Bricked, Hang, Error };
constexpr int kOutcomes = 7;
struct OutcomeInfo {
    const char *name; // in the JSON
    const char *words; // for people
    const char *colour; // of its mark in the picture
    char mark; // in the text picture
    int severity; // which one a text column shows when several fall on it
};
inline const OutcomeInfo kOutcomeInfo[kOutcomes] = {
    {"new", "ended with the new images", "#2e7d32", '=', 0},
    {"safe", "failed safely, old images", "#1e88e5", 'o', 1},
    {"mixed", "failed, bootable, not all old", "#f9a825", '~', 2},
    {"false-success", "false success", "#8e24aa", '!', 5},
    {"bricked", "bricked", "#d32f2f", 'X', 4},
    {"hang", "hung, killed", "#424242", 'H', 3},
    {"error", "appliance could not be set up", "#9e9e9e", '?', 1},
};
inline const OutcomeInfo &Info(Outcome outcome) { return kOutcomeInfo[static_cast<int>(outcome)]; }

// A mutating operation of the clean run: on the flash (mtdN: write, erase,
// setfisentry) or on a disk the update writes (sda4, the boot volume, the
// target volume: write or flush).
struct FlashOp {
    int index = 0; // 1-based among the mutating operations of the clean run
    int writeIndex = 0; // 1-based among its flash writes (0: not one)
    std::string dev, operation, offset, part; // part: the partition, or the disk's storage
    uint64_t length = 0;
    // 1-based among the flash's mutating operations (what `mutating:any:N`
    // counts), or among the disk's operations of the same kind
    int devIndex = 0;
};

inline bool IsDiskOp(const FlashOp &op) { return op.dev.compare(0, 3, "mtd") != 0; }

// The storage a device is: the raw flash, or the disk by what the update
// keeps on it.
inline std::string StorageOf(const std::string &dev, bool ubifs)
{
    if (dev.compare(0, 3, "mtd") == 0)
        return ubifs ? "NAND" : "NOR";
    if (dev == "sda4")
        return "eMMC boot partition";
    if (dev.find("patch") != std::string::npos)
        return "UBIFS boot volume";
    if (dev == "sda3")
        return "target volume";
    return dev;
}

// Image tag per partition or boot file ("zImage", "boot:rd.gz"), as
// images/known names them; "" is no complete known image.
using Tags = std::map<std::string, std::string>;

// Every image the appliance boots from (the keys of oldTag) holds the one
// wanted: want's tag where it names one, the old one otherwise (a partition
// the package does not ship stays as it was). A damaged image never counts.
inline bool AllHold(const Tags &images, const Tags &oldTag, const Tags &want)
{
    for (const auto &[key, tag] : oldTag) {
        auto held = images.find(key);
        auto wanted = want.find(key);
        const std::string &expect = wanted != want.end() ? wanted->second : tag;
        if (held == images.end() || held->second != expect || expect.empty())
            return false;
    }
    return true;
}

inline Outcome ClassifyRun(bool hung, int status, bool bootable, const Tags &images, const Tags &oldTag,
                           const Tags &newTag)
{
    if (hung)
        return Outcome::Hang;
    if (status == 0)
        return bootable && AllHold(images, oldTag, newTag) ? Outcome::New : Outcome::FalseSuccess;
    if (!bootable)
        return Outcome::Bricked;
    return AllHold(images, oldTag, oldTag) ? Outcome::Safe : Outcome::Mixed;
}

// After an earlier package's run (with its fault), the verdicts a package's
// own run may get: it installed its images, or it failed and left every old
// one (the images from before the earlier run), bootable. The earlier
// package's images, or a mix, are no rescue unless they are this package's.
inline bool AcceptableAfter(Outcome outcome) { return outcome == Outcome::New || outcome == Outcome::Safe; }

// A few places on each disk that stand for all of its flushes: the middle
// and the last flush of its first and of its last burst (its flushes
// between two of the flash's operations). A cut at a flush loses what the
// file system wrote since the one before and tears what it writes back.
inline void DiskSamplePoints(const std::vector<FlashOp> &ops, std::set<int> &points)
{
    std::map<std::string, std::vector<std::vector<const FlashOp *>>> bursts;
    std::map<std::string, bool> open; // the disk's last burst takes more
    for (const auto &op : ops) {
        if (!IsDiskOp(op)) {
            for (auto &[dev, isOpen] : open)
                isOpen = false;
            continue;
        }
        if (!open[op.dev])
            bursts[op.dev].emplace_back();
        open[op.dev] = true;
        bursts[op.dev].back().push_back(&op);
    }
    for (const auto &[dev, list] : bursts) {
        for (const auto *burst : {&list.front(), &list.back()}) {
            points.insert((*burst)[burst->size() / 2]->index);
            points.insert(burst->back()->index);
        }
    }
}

// Where the trials go: quick, ten points spread over the flash's operations,
// every FIS-entry rewrite (the riskiest moments of a RedBoot update) and a
// few on each disk; full, every mutating operation. Indexes are
// FlashOp::index.
inline std::vector<int> SamplePoints(const std::vector<FlashOp> &ops, bool full)
{
    std::set<int> points;
    std::vector<int> flash;
    for (const auto &flashOp : ops)
        if (!IsDiskOp(flashOp))
            flash.push_back(flashOp.index);
    const int opCount = static_cast<int>(flash.size());
    if (full) {
        for (const auto &flashOp : ops)
            points.insert(flashOp.index);
        return {points.begin(), points.end()};
    }
    if (opCount <= 10) {
        points.insert(flash.begin(), flash.end());
    } else {
        for (int i = 0; i < 10; ++i)
            points.insert(flash[(2 * i + 1) * opCount / 20]);
        for (const auto &flashOp : ops)
            if (flashOp.operation == "setfisentry")
                points.insert(flashOp.index);
    }
    DiskSamplePoints(ops, points);
    return {points.begin(), points.end()};
}

// true for a fault placed on a disk (its DEV is neither the flash's nor any).
inline bool IsDiskFault(const std::string &fault)
{
    const size_t first = fault.find(':'), second = fault.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return false;
    const std::string dev = fault.substr(second + 1, fault.find(':', second + 1) - second - 1);
    return dev != "any" && dev.compare(0, 3, "mtd") != 0;
}

// The fault that a fail (EIO) or power-cut trial injects at an operation:
// on the flash by its place among the flash's mutating operations, on a
// disk by its place among the disk's operations of its kind.
inline std::string PlaceFault(const char *action, const FlashOp &op)
{
    std::string fault = std::string(action) + ":";
    if (IsDiskOp(op))
        fault += op.operation + ":" + op.dev + ":";
    else
        fault += "mutating:any:";
    fault += std::to_string(op.devIndex ? op.devIndex : op.index);
    return std::string(action) == "fail" ? fault + ":EIO" : fault;
}

// bitflip needs a write: the first write at or after each point
inline std::vector<int> BitflipPoints(const std::vector<FlashOp> &ops, const std::vector<int> &points)
{
    std::set<int> out;
    for (int point : points) {
        if (ops[point - 1].operation == "setfisentry" || IsDiskOp(ops[point - 1]))
            continue;
        for (size_t i = point - 1; i < ops.size(); ++i)
            if (ops[i].operation == "write" && !IsDiskOp(ops[i])) {
                out.insert(ops[i].index);
                break;
            }
    }
    return {out.begin(), out.end()};
}

} // namespace devsim_qualify
