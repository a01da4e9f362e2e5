/*
 * Builds a fixed qualification for report tests: Op and MakeTrial fill a FlashOp and a Trial from
 * a few arguments, and MakeFixture puts them together into a package, a redboot and a ubifs
 * profile with their operations, and ten trials over both profiles. Each call returns a new
 * Fixture, so a test may change its copy freely.
 */
#pragma once

// A fixed, made-up qualification for the tests of the reports, the shard
// file and the merge: two profiles, one trial of every outcome that matters,
// the WRONG one (a false success) among them.

#include "devsim/qualify/qualify_model.h"

#include <vector>

namespace devsim_qualify {

// Takes length after part, unlike FlashOp's brace order, which puts part before length; devIndex
// defaults to 0, as for redboot's flash-only operations.
inline FlashOp Op(int index, int writeIndex, const char *dev, const char *op, const char *offset, uint64_t length,
                  const char *part, int devIndex = 0)
{
    return {index, writeIndex, dev, op, offset, part, length, devIndex};
}

// A nonzero status gives progress "P:-<status>" (the default 20 gives "P:-20"), and zero gives
// "R:0"; bootable decides whether zImage reads "factory" or empty.
inline Trial MakeTrial(int profile, Kind kind, int op, Outcome outcome, bool bootable, int status = 20)
{
    Trial t;
    t.profile = profile;
    t.kind = kind;
    t.opIndex = op;
    t.outcome = outcome;
    t.run.status = status;
    t.run.seconds = 1.5;
    t.after.bootable = bootable;
    t.after.progress = status ? "P:-" + std::to_string(status) : "R:0";
    t.after.images = {{"zImage", bootable ? "factory" : ""}};
    return t;
}

struct Fixture {
    Package pkg;
    std::vector<Profile> profiles;
    std::vector<Trial> trials;
};

inline Fixture MakeFixture()
{
    Fixture f;
    f.pkg.dir = "/pkg";
    f.pkg.tag = "v5.1-1001";
    Profile redboot;
    redboot.name = "redboot";
    redboot.oldTag = {{"zImage", "factory"}};
    redboot.newTag = {{"zImage", "v5.1-1001"}};
    // writeIndex counts writes only, 1 and 2 here, and is 0 for erases and the FIS rewrite.
    redboot.ops = {Op(1, 0, "mtd1", "erase", "0x0", 65536, "zImage"), Op(2, 1, "mtd1", "write", "0x0", 65536, "zImage"),
                   Op(3, 0, "mtd5", "setfisentry", "0x0", 4096, "FIS Directory"),
                   Op(4, 0, "mtd2", "erase", "0x0", 65536, "rd.gz"), Op(5, 2, "mtd2", "write", "0x0", 65536, "rd.gz")};
    Profile ubifs;
    ubifs.name = "ubifs";
    ubifs.ubifs = true;
    ubifs.oldTag = {{"zImage", "factory"}};
    ubifs.newTag = {{"zImage", "v5.1-1001"}};
    // and the disks: the target volume's backup, the boot volume's file
    ubifs.ops = {Op(1, 0, "mtd3", "erase", "0x0", 131072, "zImage", 1),
                 Op(2, 1, "mtd3", "write", "0x0", 131072, "zImage", 2),
                 Op(3, 0, "sda3", "write", "0x8000", 4096, "target volume", 1),
                 Op(4, 0, "sda3", "flush", "0x0", 0, "target volume", 1),
                 Op(5, 0, "ubi0_patch", "write", "0x2000", 8192, "UBIFS boot volume", 1)};
    f.profiles = {redboot, ubifs};
    f.trials = {
        MakeTrial(0, Kind::Clean, 0, Outcome::New, true, 0),
        MakeTrial(0, Kind::Fail, 1, Outcome::Safe, true),
        MakeTrial(0, Kind::Fail, 3, Outcome::Mixed, true),
        MakeTrial(0, Kind::Bitflip, 2, Outcome::FalseSuccess, false, 0), // the WRONG one
        MakeTrial(0, Kind::Powercut, 2, Outcome::Bricked, false, 137),
        MakeTrial(0, Kind::Powercut, 4, Outcome::Safe, true, 137),
        MakeTrial(1, Kind::Clean, 0, Outcome::New, true, 0),
        MakeTrial(1, Kind::Fail, 2, Outcome::Hang, true, 137),
        MakeTrial(1, Kind::Powercut, 1, Outcome::Bricked, false, 137),
        MakeTrial(1, Kind::Powercut, 4, Outcome::Safe, true, 137),
    };
    // The power-cut trials are retried; the redboot brick and the last ubifs trial are repaired by
    // the retry, and the ubifs brick at op 1 is not.
    f.trials[4].retried = f.trials[4].repaired = true;
    f.trials[8].retried = true;
    f.trials[9].retried = f.trials[9].repaired = true;
    // The cut falls on the first written-back flush of sda3, ubifs op 4.
    f.trials[9].fault = "powercut:flush:sda3:1";
    f.trials[3].fault = "bitflip:write:any:1";
    return f;
}

} // namespace devsim_qualify
