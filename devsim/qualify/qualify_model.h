#pragma once

// What `devsim qualify` knows of a package, a profile and a trial: plain
// records, filled by the trials and read by the reports.

#include "devsim/common/run_process.h"
#include "devsim/qualify/qualify_plan.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace devsim_qualify {

using Proc = devsim::ProcessResult;

// What an appliance shows after a run.
struct State {
    bool bootable = false;
    std::string bootCheck; // its FAIL lines
    std::map<std::string, std::string> images; // "zImage", "boot:rd.gz" ... -> tag
    std::string progress; // record as a reader takes it, "" when none
};

// true when a raw partition holds no complete known image.
inline bool RawImageTorn(const State &state)
{
    for (const auto &[key, tag] : state.images)
        if (key.compare(0, 5, "boot:") != 0 && tag.empty())
            return true;
    return false;
}

struct Trial {
    int profile = 0;
    Kind kind = Kind::Clean;
    int opIndex = 0; // FlashOp::index (0 for the clean run)
    std::string fault;
    // results
    Proc run;
    State after;
    Outcome outcome = Outcome::Error;
    bool retried = false;
    Proc retry;
    State afterRetry;
    bool repaired = false;
    std::string note;
    std::string dir; // kept for a bad trial
};

struct Profile {
    std::string name;
    std::string pristine;
    std::vector<std::string> packageArgs; // after `devsim package DIR`
    std::vector<std::string> earlierArgs; // the same for the package of --after
    size_t journalMark = 0; // lines of the pristine journal
    std::map<std::string, std::string> oldTag, newTag; // per image key
    std::vector<FlashOp> ops;
    double cleanSeconds = 0;
    bool ubifs = false;
    bool bootVolume = false; // eMMC boot partition or UBIFS patch volume
};

struct ImageSum {
    uint32_t crc = 0;
    uint64_t size = 0;
};

struct Package {
    std::string dir;
    std::string tag;
    std::map<std::string, ImageSum> images; // boot images as shipped
    std::set<std::string> badImages; // not as the checksum list says
    std::vector<std::string> entries; // every name in the directory
};

// Which slice of the plan a run is: the K-th of N.
struct ShardSpec {
    int index = 1; // K, 1-based
    int count = 1; // N
};

// A trial of the plan that this target cannot run, and why.
struct LeftOut {
    int profile = 0;
    Kind kind = Kind::Fail;
    int opIndex = 0;
    std::string fault, why;
};

struct QualifyRun {
    Package pkg; // dir and tag
    // --after: the package each trial runs first, with the fault; the trial
    // then runs pkg without one and is judged by that run. No dir: none.
    Package earlier; // dir and tag
    std::string fingerprint; // of the package's updater and images
    std::string faults; // the plan: quick, full or none
    std::string target; // host or armhf
    std::vector<std::string> fromSets;
    std::string work; // where the appliances were: the reproducing commands name it
    ShardSpec shard;
    double elapsed = 0;
    std::vector<Profile> profiles;
    std::vector<Trial> trials;
    std::vector<LeftOut> leftOut;
};

} // namespace devsim_qualify
