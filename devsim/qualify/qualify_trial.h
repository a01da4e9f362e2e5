#pragma once

// The trials of `devsim qualify`: each one copies a pristine appliance, runs
// the package in the copy (with its fault), reads the state the run left
// and, after a power cut, retries the way a user would after a restart.

#include "devsim/qualify/qualify_model.h"

#include <string>
#include <vector>

namespace devsim_qualify {

// What the trials of one qualification share.
struct Qualification {
    std::string devsim; // the devsim command
    std::string work, report;
    int reportDir = -1; // the report folder, opened without following a link
    std::vector<Profile> profiles;
    std::vector<std::string> fromSets;
    bool full = false;
    int jobs = 2;
    double limitSeconds = 0; // a run's limit; 0: six times the clean run, two minutes at least
    std::string target = "host"; // or armhf: the runs on the emulated board
    // --after: each trial runs the earlier package (in the pristine
    // appliance) with the fault, then this one (profile.packageArgs) clean
    bool after = false;
    // The disks' flushes are places too (--no-disks: the flash's only). Only
    // flushes that write something back: how the kernel cuts a file
    // system's writeback into write requests varies from run to run, and so
    // does an empty flush, but the flushes that carry data come in the same
    // order every time on appliances made alike, so shards of one plan
    // agree.
    bool disks = true;
};

// `devsim ARGS...`, its output in base.out and base.err; the exit status.
// boardSession: the board session its runs on the board go to ("" boots
// one per run).
int RunDevsim(const Qualification &qualification, const std::vector<std::string> &args, const std::string &base,
              double limitSeconds = 0, Proc *result = nullptr, const std::string &boardSession = "");

// Boot verdict and image tags of the appliance in dir, read in-process.
// bootListing is the boot volume's listing a run wrote (`run --boot-files`);
// without one (none asked for, or the run was killed before it was written)
// the listing takes a sandbox session of its own.
bool ReadState(const Qualification &qualification, const Profile &profile, const std::string &dir, State &state,
               const std::string &bootListing = "");

// The lines of the appliance's flash journal.
std::vector<std::string> JournalLines(const std::string &dir);

// The journal's comment from which the disks count their faults.
inline constexpr const char *kDiskFaultsCountFrom = "disk faults count from here";

// The operations a trial can hit: the mutating ones in the journal lines
// from the pristine appliance's mark on, the disks' from the program's start.
std::vector<FlashOp> MutatingOps(const std::vector<std::string> &journal, size_t mark, bool ubifs);

// One trial in its own copy of the pristine appliance; number names the copy.
// The clean run also records its profile's flash operations and journal.
// With qualification.after the faulted run is the earlier package's
// (trial.run, trial.after; no retry after a power cut), and the package's own
// run follows (trial.retry, trial.afterRetry), whose verdict is the trial's.
// Its board runs go to boardSession (see RunDevsim).
void RunTrial(Qualification &qualification, Trial &trial, int number, const std::string &boardSession = "");

// A trial that makes qualify fail (or could not be run at all); its
// appliance is kept. After an earlier package (after), the package's run must
// end with its images or with all the old ones, bootable.
bool IsBad(const Trial &trial, bool after = false);

} // namespace devsim_qualify
