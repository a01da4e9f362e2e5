// The trials of `devsim qualify`: copy, run, read the state, retry.
#include "devsim/qualify/qualify_trial.h"

#include "devsim/appliance/appliance.h"
#include "devsim/appliance/board_nand.h"
#include "devsim/qualify/qualify_text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace devsim_qualify {

namespace {

using Clock = std::chrono::steady_clock;

std::string ProgressRecord(const std::string &dir)
{
    std::string raw;
    devsim::ReadFileInRoot(dir + "/root", "/tmp/update.progress", &raw, 64);
    const size_t firstColon = raw.find(':');
    if (firstColon == std::string::npos)
        return "";
    const size_t secondColon = raw.find(':', firstColon + 1);
    return raw.substr(0, secondColon == std::string::npos ? raw.size() : secondColon);
}

std::string PartOf(const std::string &device, bool ubifs)
{
    static const char *redboot[] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"};
    static const char *nand[] = {"", "", "", "zImage", "rd.gz", "vendor"};
    if (device.size() == 4 && device.compare(0, 3, "mtd") == 0 && device[3] >= '0' && device[3] <= '5')
        return (ubifs ? nand : redboot)[device[3] - '0'];
    return device;
}

Outcome Classify(const Profile &profile, const Proc &run, const State &state)
{
    return ClassifyRun(run.timedOut, run.status, state.bootable, state.images, profile.oldTag, profile.newTag);
}

double Limit(const Qualification &qualification, const Profile &profile)
{
    if (qualification.limitSeconds > 0)
        return qualification.limitSeconds;
    return std::max(120.0, 6 * profile.cleanSeconds);
}

// `devsim run` of the package in dir, with the boot volume's listing written
// by the same session where the profile has one.
void RunPackage(const Qualification &qualification, const Profile &profile, const std::string &dir,
                const std::string &fault, const std::string &base, const std::string &console,
                const std::string &bootListing, const std::string &session, Proc &run)
{
    std::vector<std::string> args = {"run", dir, "--no-progress", "--output", console};
    if (qualification.target != "host") {
        args.push_back("--target");
        args.push_back(qualification.target);
    }
    if (!fault.empty()) {
        args.push_back("--fault");
        args.push_back(fault);
    }
    if (!bootListing.empty()) {
        args.push_back("--boot-files");
        args.push_back(bootListing);
    }
    args.push_back("--");
    RunDevsim(qualification, args, base, Limit(qualification, profile), &run, session);
}

// The package after the earlier one's run: copied afresh in place of the
// earlier package, as a user would (the backups that run may have kept live
// on the target volume, outside the package), run without a fault and
// judged; its verdict is the trial's.
void RunAfter(const Qualification &qualification, const Profile &profile, const std::string &dir,
              const std::string &listing, const std::string &session, Trial &trial)
{
    std::vector<std::string> packaging = {"package", dir};
    packaging.insert(packaging.end(), profile.packageArgs.begin(), profile.packageArgs.end());
    if (RunDevsim(qualification, packaging, dir + ".package") != 0) {
        trial.outcome = Outcome::Error;
        trial.note = "the package could not be placed after the earlier one";
        return;
    }
    RunPackage(qualification, profile, dir, "", dir + ".retry", dir + ".console2", listing, session, trial.retry);
    if (trial.retry.status == 125 ||
        !ReadState(qualification, profile, dir, trial.afterRetry, trial.retry.timedOut ? "" : listing)) {
        trial.outcome = Outcome::Error;
        trial.note = "the appliance could not be set up";
        return;
    }
    trial.outcome = Classify(profile, trial.retry, trial.afterRetry);
    trial.repaired = trial.outcome == Outcome::New;
}

} // namespace

int RunDevsim(const Qualification &qualification, const std::vector<std::string> &args, const std::string &base,
              double limitSeconds, Proc *result, const std::string &boardSession)
{
    // the session travels in the environment, to the run's board.sh only
    std::vector<std::string> argv = {"/usr/bin/env", "DEVSIM_BOARD_SESSION=" + boardSession, qualification.devsim};
    argv.insert(argv.end(), args.begin(), args.end());
    const Proc finished = devsim::RunProcess(argv, base + ".out", base + ".err", limitSeconds);
    if (result)
        *result = finished;
    return finished.status;
}

bool ReadState(const Qualification &qualification, const Profile &profile, const std::string &dir, State &state,
               const std::string &bootListing)
{
    devsim::Appliance app;
    std::string why;
    if (!app.Load(dir, &why))
        return false;
    std::vector<devsim::BootFile> files;
    if (!app.BootDevice().empty()) {
        std::string listing;
        if (bootListing.empty() || !devsim::ReadFile(bootListing, &listing)) {
            const std::string base = dir + ".q-boot";
            if (RunDevsim(qualification, {"boot-files", dir}, base) != 0)
                return false;
            devsim::ReadFile(base + ".out", &listing);
            for (const char *suffix : {".out", ".err"})
                unlink((base + suffix).c_str());
        }
        files = devsim::ParseBootFiles(listing);
    }
    const devsim::BootVerdict verdict = devsim::CheckBoot(app, files);
    state.bootable = verdict.bootable;
    for (const auto &line : verdict.lines)
        if (line.compare(0, 4, "FAIL") == 0)
            state.bootCheck += (state.bootCheck.empty() ? "" : "; ") + line.substr(6);
    std::vector<devsim::FisLine> fis;
    uint64_t chipSize = 0;
    app.Fis(&fis, &chipSize);
    for (const auto &entry : fis)
        if (entry.name != "FIS Directory")
            state.images[entry.name] = app.Identify(entry.name, entry.crc, entry.length);
    if (app.Ubifs())
        for (const auto &[part, tag] : app.NandTags())
            state.images[part] = tag == "!" ? "" : tag;
    for (const auto &file : files) {
        const std::string part = devsim::FilePart(file.name);
        const std::string key = "boot:" + part;
        const std::string tag = app.Identify(part, file.crc, file.size);
        auto held = state.images.find(key);
        // the boot loader takes either name: the better one counts
        auto rank = [&](const std::string &candidate) {
            if (candidate.empty())
                return 0;
            if (profile.newTag.count(key) && profile.newTag.at(key) == candidate)
                return 3;
            return profile.oldTag.count(key) && profile.oldTag.at(key) == candidate ? 2 : 1;
        };
        if (held == state.images.end() || rank(tag) > rank(held->second))
            state.images[key] = tag;
    }
    state.progress = ProgressRecord(dir);
    return true;
}

std::vector<std::string> JournalLines(const std::string &dir)
{
    std::string journal;
    devsim::ReadFile(dir + "/flash/journal.log", &journal);
    return Lines(journal);
}

std::vector<FlashOp> MutatingOps(const std::vector<std::string> &journal, size_t mark, bool ubifs)
{
    std::vector<FlashOp> ops;
    int writes = 0, flashOps = 0;
    std::map<std::string, int> diskOps; // per disk and kind
    // the disks' faults count from the program's start: the session's
    // mounts before it are no place of the run
    bool diskArmed = true;
    for (size_t i = mark; i < journal.size(); ++i)
        if (journal[i].find(kDiskFaultsCountFrom) != std::string::npos)
            diskArmed = false;
    for (size_t i = mark; i < journal.size(); ++i) {
        if (journal[i].find(kDiskFaultsCountFrom) != std::string::npos)
            diskArmed = true;
        const auto words = Words(journal[i]);
        if (words.size() < 5 || words[0][0] == '#')
            continue;
        FlashOp flashOp;
        flashOp.dev = words[0];
        flashOp.operation = words[1];
        flashOp.length = strtoull(words[3].c_str(), nullptr, 10);
        // a disk's place is a flush that writes something back (disksim
        // counts no other): its writes and empty flushes do not repeat
        if (IsDiskOp(flashOp) ? !diskArmed || words[1] != "flush" || flashOp.length == 0
                              : words[1] != "write" && words[1] != "erase" && words[1] != "setfisentry")
            continue;
        flashOp.index = static_cast<int>(ops.size()) + 1;
        flashOp.offset = words[2];
        if (IsDiskOp(flashOp)) {
            flashOp.devIndex = ++diskOps[flashOp.dev + " " + flashOp.operation];
            flashOp.part = StorageOf(flashOp.dev, ubifs);
        } else {
            flashOp.writeIndex = words[1] == "write" ? ++writes : 0;
            flashOp.devIndex = ++flashOps;
            flashOp.part = PartOf(words[0], ubifs);
        }
        ops.push_back(flashOp);
    }
    return ops;
}

void RunTrial(Qualification &qualification, Trial &trial, int number, const std::string &boardSession)
{
    Profile &profile = qualification.profiles[trial.profile];
    const std::string dir = qualification.work + "/" + profile.name + "/trial-" + std::to_string(number);
    std::error_code error;
    std::filesystem::remove_all(dir, error);
    const Proc copy = devsim::RunProcess({"/bin/cp", "-a", "--sparse=always", profile.pristine, dir}, dir + ".cp.out",
                                         dir + ".cp.err");
    if (copy.status != 0) {
        trial.note = "could not copy the appliance";
        trial.outcome = Outcome::Error;
        return;
    }
    // a factory bad block is the appliance's own, not a fault of the run
    std::string fault = trial.fault;
    const std::string badBlock = "bad-block:";
    if (trial.kind == Kind::Bad && fault.compare(0, badBlock.size(), badBlock) == 0) {
        if (!devsim::AddFactoryBadBlock(dir + "/flash", fault.substr(badBlock.size()), &trial.note)) {
            trial.outcome = Outcome::Error;
            return;
        }
        fault.clear();
    }
    // the board hands back the disks; their listing is read on the host after
    const bool listInRun = profile.bootVolume && qualification.target == "host";
    const std::string listing = listInRun ? dir + ".boot-files" : "";
    RunPackage(qualification, profile, dir, fault, dir + ".run", dir + ".console", listing, boardSession, trial.run);
    // a run killed mid-way may have left half a listing
    if (trial.run.status == 125 ||
        !ReadState(qualification, profile, dir, trial.after, trial.run.timedOut ? "" : listing)) {
        trial.outcome = Outcome::Error;
        trial.note = "the appliance could not be set up";
    } else {
        trial.outcome = Classify(profile, trial.run, trial.after);
    }
    if (trial.kind == Kind::Clean) {
        profile.cleanSeconds = trial.run.seconds;
        // the clean run's flash operations are the trials' places (before
        // a package run after it adds its own)
        auto lines = JournalLines(dir);
        if (!qualification.disks) {
            // the flash's places only (and its lines in the clean journal)
            const auto disk = [](const std::string &line) {
                return !line.empty() && line[0] != '#' && line.rfind("mtd", 0) != 0;
            };
            lines.erase(std::remove_if(lines.begin() +
                                           static_cast<std::ptrdiff_t>(std::min(profile.journalMark, lines.size())),
                                       lines.end(), disk),
                        lines.end());
        }
        profile.ops = MutatingOps(lines, profile.journalMark, profile.ubifs);
        std::string cleanJournal;
        for (size_t i = profile.journalMark; i < lines.size(); ++i)
            cleanJournal += lines[i] + "\n";
        WriteFileAt(qualification.reportDir, profile.name + "-clean-journal.log", cleanJournal);
    }
    const std::string retryListing = listInRun ? dir + ".retry.boot-files" : "";
    if ((trial.kind == Kind::Powercut || qualification.after) && trial.outcome != Outcome::Error) {
        // after a power cut (or a hung run killed) the user restarts: /tmp
        // starts empty
        if (trial.kind == Kind::Powercut || trial.run.timedOut)
            for (const auto &entry : std::filesystem::directory_iterator(dir + "/root/tmp", error))
                std::filesystem::remove_all(entry.path(), error);
        trial.retried = true;
        if (qualification.after) {
            RunAfter(qualification, profile, dir, retryListing, boardSession, trial);
        } else {
            RunPackage(qualification, profile, dir, "", dir + ".retry", dir + ".console2", retryListing, boardSession,
                       trial.retry);
            if (ReadState(qualification, profile, dir, trial.afterRetry, trial.retry.timedOut ? "" : retryListing))
                trial.repaired = Classify(profile, trial.retry, trial.afterRetry) == Outcome::New;
        }
    }
    const bool bad = IsBad(trial, qualification.after);
    if (bad)
        trial.dir = dir;
    else
        std::filesystem::remove_all(dir, error);
    // a bad trial keeps what its runs said
    if (!bad)
        for (const char *suffix : {".run.out", ".run.err", ".retry.out", ".retry.err", ".console", ".console2",
                                   ".boot-files", ".retry.boot-files"})
            unlink((dir + suffix).c_str());
    for (const char *suffix : {".cp.out", ".cp.err", ".package.out", ".package.err"})
        unlink((dir + suffix).c_str());
}

bool IsBad(const Trial &trial, bool after)
{
    if (after)
        return !AcceptableAfter(trial.outcome);
    if (trial.outcome == Outcome::FalseSuccess || trial.outcome == Outcome::Error)
        return true;
    // a raw partition cut in place is the design's window; a disk's file
    // system lets every boot file be replaced whole, so a cut there must not
    // brick unless it came while a raw partition was written (the disk's
    // cache is written back while the flash tools run)
    const bool window = trial.kind == Kind::Powercut && (!IsDiskFault(trial.fault) || RawImageTorn(trial.after));
    return !window && (trial.outcome == Outcome::Bricked || (trial.outcome == Outcome::Hang && !trial.after.bootable));
}

} // namespace devsim_qualify
