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

struct FlashOp {
    int index = 0; // 1-based among the mutating operations of the clean run
    int writeIndex = 0; // 1-based among its writes (0: not a write)
    std::string dev, operation, offset, part; // operation: write, erase or setfisentry
    uint64_t length = 0;
};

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

// Where the trials go: quick, ten points spread over the run and every
// FIS-entry rewrite (the riskiest moments of a RedBoot update); full, every
// mutating operation. Indexes are FlashOp::index.
inline std::vector<int> SamplePoints(const std::vector<FlashOp> &ops, bool full)
{
    std::set<int> points;
    const int opCount = static_cast<int>(ops.size());
    if (full || opCount <= 10) {
        for (const auto &flashOp : ops)
            points.insert(flashOp.index);
    } else {
        for (int i = 0; i < 10; ++i)
            points.insert((2 * i + 1) * opCount / 20 + 1);
        for (const auto &flashOp : ops)
            if (flashOp.operation == "setfisentry")
                points.insert(flashOp.index);
    }
    return {points.begin(), points.end()};
}

// bitflip needs a write: the first write at or after each point
inline std::vector<int> BitflipPoints(const std::vector<FlashOp> &ops, const std::vector<int> &points)
{
    std::set<int> out;
    for (int point : points) {
        if (ops[point - 1].operation == "setfisentry")
            continue;
        for (size_t i = point - 1; i < ops.size(); ++i)
            if (ops[i].operation == "write") {
                out.insert(ops[i].index);
                break;
            }
    }
    return {out.begin(), out.end()};
}

} // namespace devsim_qualify
