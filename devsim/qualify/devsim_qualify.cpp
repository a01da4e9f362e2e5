// devsim-qualify: runs one update package on every appliance model under a
// fault plan and writes what a release engineer needs to sign it off.
//
//   devsim qualify PKGDIR [--profiles LIST] [--from-set KEY=VALUE]...
//                  [--faults quick|full|none] [--jobs N] [--report DIR] [--work DIR]
//                  [--shard K/N] [--junit FILE] [--limit SEC] [--target armhf]
//                  [--after EARLIER] [--no-disks]
//   devsim qualify merge REPORTDIR... --report DIR [--junit FILE]
//
// This file is the command line and the orchestration: the pristine
// appliances, the pool of jobs and the report files (the package as given:
// qualify_package.cpp). Per profile a
// pristine appliance gets the package; a copy of it runs the package clean,
// and the mutating flash operations of that run are the places where the
// trials (qualify_trial.cpp) inject `fail`, `bitflip` and `powercut`, each
// trial in its own copy of the pristine appliance. With --after the pristine
// appliance holds the earlier package: its clean run places the trials, each
// trial runs it with the fault, then PKGDIR without one.
#include "devsim/appliance/appliance.h"
#include "devsim/appliance/board_nand.h"
#include "devsim/mtdsim/crc.h"
#include "devsim/qualify/qualify_board.h"
#include "devsim/qualify/qualify_junit.h"
#include "devsim/qualify/qualify_model.h"
#include "devsim/qualify/qualify_package.h"
#include "devsim/qualify/qualify_plan.h"
#include "devsim/qualify/qualify_report.h"
#include "devsim/qualify/qualify_store.h"
#include "devsim/qualify/qualify_text.h"
#include "devsim/qualify/qualify_trial.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace devsim_qualify;
using Clock = std::chrono::steady_clock;

const char *const kProg = "devsim qualify";

using devsim::FilePart;

// ---------------------------------------------------------------- the command line

int Usage(FILE *stream)
{
    fprintf(stream,
            "usage: devsim qualify PKGDIR [--profiles redboot,redboot-raid,emmc,ubifs] [--from-set KEY=VALUE]...\n"
            "                      [--faults quick|full|none] [--jobs N] [--report DIR] [--work DIR]\n"
            "                      [--shard K/N] [--junit FILE] [--limit SEC] [--target armhf] [--after EARLIER]\n"
            "                      [--no-disks]\n"
            "       devsim qualify merge REPORTDIR... --report DIR [--junit FILE]\n");
    return 2;
}

int Bad(const std::string &why)
{
    fprintf(stderr, "%s: %s\n", kProg, why.c_str());
    return 2;
}

std::vector<std::string> Split(const std::string &text, char separator)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(separator, at);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

struct Options {
    std::string packageDir, afterDir, profiles = "redboot,redboot-raid,emmc,ubifs", faults = "quick", profilesDir;
    ShardSpec shard;
    std::string junit;
    bool merge = false; // `qualify merge`
    std::vector<std::string> shards; // its report folders
};

// Fills the qualification and the options from the command line; -1 to go
// on, else the exit status.
int ParseArgs(const std::vector<std::string> &args, Qualification &qualification, Options &options)
{
    for (size_t i = 0; i < args.size(); ++i) {
        auto next = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i];
        };
        const std::string &option = args[i];
        std::optional<std::string> value;
        if (option == "--devsim" || option == "--profiles-dir") {
            if (!(value = next()))
                return Bad(option + " needs a value");
            (option == "--devsim" ? qualification.devsim : options.profilesDir) = *value;
        } else if (option == "--profiles") {
            if (!(value = next()))
                return Bad("--profiles needs a list");
            options.profiles = *value;
        } else if (option == "--from-set") {
            if (!(value = next()) || value->find('=') == std::string::npos)
                return Bad("--from-set needs KEY=VALUE");
            qualification.fromSets.push_back(*value);
        } else if (option == "--faults") {
            if (!(value = next()) || (*value != "quick" && *value != "full" && *value != "none"))
                return Bad("--faults must be quick, full or none");
            options.faults = *value;
        } else if (option == "--jobs") {
            if (!(value = next()) || value->empty() || value->find_first_not_of("0123456789") != std::string::npos ||
                atoi(value->c_str()) < 1 || atoi(value->c_str()) > 64)
                return Bad("--jobs needs a number from 1 to 64");
            qualification.jobs = atoi(value->c_str());
        } else if (option == "--report" || option == "--work") {
            if (!(value = next()))
                return Bad(option + " needs a directory");
            (option == "--report" ? qualification.report : qualification.work) =
                std::filesystem::absolute(*value).lexically_normal().string();
        } else if (option == "--shard") {
            if (!(value = next()) || !ParseShard(*value, &options.shard))
                return Bad(kShardGrammar);
        } else if (option == "--disks" || option == "--no-disks") {
            // --disks: what an older command line asked for, now the default
            qualification.disks = option == "--disks";
        } else if (option == "--after") {
            if (!(value = next()))
                return Bad("--after needs the package run before this one");
            options.afterDir = *value;
        } else if (option == "--junit") {
            if (!(value = next()))
                return Bad("--junit needs a file");
            options.junit = *value;
        } else if (option == "--target") {
            if (!(value = next()) || *value != "armhf")
                return Bad("--target must be armhf (the emulated ARMv7 board)");
            qualification.target = *value;
        } else if (option == "--limit") {
            if (!(value = next()) || value->empty() || value->size() > 6 ||
                value->find_first_not_of("0123456789") != std::string::npos || atoi(value->c_str()) < 1)
                return Bad("--limit needs a number of seconds, 1 or more");
            qualification.limitSeconds = atoi(value->c_str());
        } else if (option == "-h" || option == "--help") {
            Usage(stdout);
            return 0;
        } else if (!option.empty() && option[0] == '-') {
            return Bad("unknown option " + option);
        } else if (options.merge) {
            options.shards.push_back(option);
        } else if (options.packageDir.empty() && option == "merge") {
            // a package in a folder called "merge" is ./merge
            options.merge = true;
        } else if (options.packageDir.empty()) {
            options.packageDir = option;
        } else {
            return Bad("unexpected argument " + option);
        }
    }
    if (qualification.devsim.empty())
        return Bad("run me as `devsim qualify`");
    if (options.merge) {
        if (options.shards.empty() || qualification.report.empty())
            return Bad("merge needs the shards' report folders and --report DIR");
        return -1;
    }
    if (options.packageDir.empty())
        return Usage(stderr);
    qualification.full = options.faults == "full";
    return -1;
}

// ---------------------------------------------------------------- the pool of jobs

// work(0) .. work(count - 1), `jobs` of them at a time, in that order.
void ForEachInPool(size_t count, int jobs, const std::function<void(size_t)> &work)
{
    std::atomic<size_t> nextItem{0};
    auto worker = [&] {
        for (size_t item; (item = nextItem++) < count;)
            work(item);
    };
    std::vector<std::thread> workers;
    for (int j = 0; j < std::max(1, std::min<int>(jobs, static_cast<int>(count))); ++j)
        workers.emplace_back(worker);
    for (auto &thread : workers)
        thread.join();
}

class ProgressLine {
public:
    explicit ProgressLine(int total) : total_(total), tty_(isatty(2)), start_(Clock::now()) {}
    void Done(int done)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        std::string estimate =
            done > 0 && done < total_ ? ", about " + Duration(elapsed / done * (total_ - done)) + " left" : "";
        std::string line =
            Format("%s: %d/%d trials, %s elapsed%s", kProg, done, total_, Duration(elapsed).c_str(), estimate.c_str());
        if (tty_) {
            fprintf(stderr, "\r%-78s", line.c_str());
            if (done == total_)
                fputc('\n', stderr);
        } else if (done == total_ || done % std::max(1, total_ / 10) == 0) {
            fprintf(stderr, "%s\n", line.c_str());
        }
        fflush(stderr);
    }

private:
    int total_;
    bool tty_;
    Clock::time_point start_;
    std::mutex mutex_;
};

// The trials at `order`, in that order, `jobs` at a time; each copy is
// numbered from nextNumber on, in the order the trials start.
void RunTrials(Qualification &qualification, std::vector<Trial> &trials, const std::vector<size_t> &order,
               std::atomic<int> &nextNumber, BoardSessions &boards)
{
    ProgressLine progress(static_cast<int>(order.size()));
    std::atomic<int> done{0};
    ForEachInPool(order.size(), qualification.jobs, [&](size_t item) {
        const std::string board = boards.Take();
        RunTrial(qualification, trials[order[item]], nextNumber++, board);
        boards.Give(board);
        progress.Done(++done);
    });
}

// ---------------------------------------------------------------- the pristine appliances

// Makes the profile's pristine appliance with the package in it, and the
// tags its images hold before and should hold after the update. 0, or the
// exit status of qualify with the reason in `failure`.
int SetUpPristine(Qualification &qualification, const Package &package, const Package *earlier, Profile &profile,
                  std::string &failure)
{
    const std::string base = qualification.work + "/" + profile.name;
    std::error_code error;
    std::filesystem::create_directories(base, error);
    profile.pristine = base + "/pristine";
    std::filesystem::remove_all(profile.pristine, error);
    std::vector<std::string> create = {"create", profile.pristine, "--profile", profile.name};
    for (const auto &setting : qualification.fromSets) {
        create.push_back("--set");
        create.push_back(setting);
    }
    int status = RunDevsim(qualification, create, base + "/create");
    if (status == 0) {
        devsim::ApplianceConf conf;
        profile.ubifs = conf.Load(profile.pristine + "/devsim.conf") && conf.Val("layout") == "ubifs";
        profile.packageArgs = PackageArgs(package, profile.ubifs);
        std::vector<std::string> packaging = {"package", profile.pristine};
        packaging.insert(packaging.end(), profile.packageArgs.begin(), profile.packageArgs.end());
        status = RunDevsim(qualification, packaging, base + "/package");
        // the earlier package goes in over it: the appliance knows both
        // packages' images, and the trials run the earlier one first
        if (status == 0 && earlier) {
            profile.earlierArgs = PackageArgs(*earlier, profile.ubifs);
            packaging = {"package", profile.pristine};
            packaging.insert(packaging.end(), profile.earlierArgs.begin(), profile.earlierArgs.end());
            status = RunDevsim(qualification, packaging, base + "/package");
        }
    }
    if (status != 0) {
        devsim::ReadFile(base + (profile.packageArgs.empty() ? "/create.err" : "/package.err"), &failure);
        if (failure.empty())
            failure = "the appliance could not be set up\n";
        return status == 2 ? 2 : 125;
    }
    profile.journalMark = JournalLines(profile.pristine).size();
    State state;
    devsim::Appliance pristine;
    std::string why;
    if (!pristine.Load(profile.pristine, &why)) {
        failure = "cannot inspect the appliance\n";
        return 125;
    }
    profile.bootVolume = !pristine.BootDevice().empty();
    if (!ReadState(qualification, profile, profile.pristine, state)) {
        failure = "cannot inspect the appliance\n";
        return 125;
    }
    for (const auto &[key, tag] : state.images) {
        if (tag.empty())
            continue; // nothing the appliance would boot from
        profile.oldTag[key] = tag;
        // what the package puts there
        const std::string part = key.compare(0, 5, "boot:") == 0 ? key.substr(5) : key;
        profile.newTag[key] = tag;
        for (const auto &[file, sum] : package.images)
            if (FilePart(file) == part)
                profile.newTag[key] = package.badImages.count(file) ? "" : pristine.Identify(part, sum.crc, sum.size);
    }
    return 0;
}

// ---------------------------------------------------------------- the plan and the report

// fail and powercut at the sampled operations, bitflip at their writes
void AddFaultTrials(std::vector<Trial> &trials, size_t profile, const std::vector<FlashOp> &ops, bool full)
{
    const auto points = SamplePoints(ops, full);
    auto add = [&](Kind kind, int opIndex, const std::string &fault) {
        Trial trial;
        trial.profile = static_cast<int>(profile);
        trial.kind = kind;
        trial.opIndex = opIndex;
        trial.fault = fault;
        trials.push_back(trial);
    };
    for (int opIndex : points)
        add(Kind::Fail, opIndex, PlaceFault("fail", ops[opIndex - 1]));
    // in the full plan every write is its own next write: each one is flipped
    for (int opIndex : BitflipPoints(ops, points))
        add(Kind::Bitflip, opIndex, Format("bitflip:write:any:%d", ops[opIndex - 1].writeIndex));
    for (int opIndex : points)
        add(Kind::Powercut, opIndex, PlaceFault("powercut", ops[opIndex - 1]));
}

// The commands that replay one trial on a fresh appliance.
std::vector<std::string> Reproducer(const Qualification &qualification, const Trial &trial)
{
    const auto &profile = qualification.profiles[trial.profile];
    const std::string app = qualification.work + "/repro";
    const std::string &devsim = qualification.devsim;
    std::vector<std::string> create = {devsim, "create", app, "--profile", profile.name};
    for (const auto &setting : qualification.fromSets) {
        create.push_back("--set");
        create.push_back(setting);
    }
    const std::string badBlock = "bad-block:";
    const bool factoryBad = trial.kind == Kind::Bad && trial.fault.compare(0, badBlock.size(), badBlock) == 0;
    if (factoryBad) {
        create.push_back("--bad-block");
        create.push_back(trial.fault.substr(badBlock.size()));
    }
    std::vector<std::string> packaging = {devsim, "package", app};
    packaging.insert(packaging.end(), profile.packageArgs.begin(), profile.packageArgs.end());
    std::vector<std::string> earlier = {devsim, "package", app};
    earlier.insert(earlier.end(), profile.earlierArgs.begin(), profile.earlierArgs.end());
    std::vector<std::string> run = {devsim, "run", app};
    if (qualification.target != "host") {
        run.push_back("--target");
        run.push_back(qualification.target);
    }
    if (!trial.fault.empty() && !factoryBad) {
        run.push_back("--fault");
        run.push_back(trial.fault);
    }
    run.push_back("--");
    if (profile.earlierArgs.empty())
        return {CommandLine(create), CommandLine(packaging), CommandLine(run),
                CommandLine({devsim, "boot-check", app})};
    // --after: the earlier package with the fault, then this one without
    std::vector<std::string> steps = {CommandLine(create), CommandLine(packaging), CommandLine(earlier),
                                      CommandLine(run)};
    if (trial.kind == Kind::Powercut)
        steps.push_back(CommandLine({devsim, "exec", app, "--", "/bin/sh", "-c", "rm -rf /tmp/* /tmp/.[!.]*"}));
    steps.push_back(CommandLine(packaging));
    std::vector<std::string> then = {devsim, "run", app};
    if (qualification.target != "host")
        then.insert(then.end(), {"--target", qualification.target});
    then.push_back("--");
    steps.push_back(CommandLine(then));
    steps.push_back(CommandLine({devsim, "boot-check", app}));
    return steps;
}

// The report folder, opened without following a link; -1 after saying why.
int OpenReport(const std::string &report)
{
    struct stat reportInfo {};
    if (lstat(report.c_str(), &reportInfo) == 0 && S_ISLNK(reportInfo.st_mode)) {
        Bad("--report: " + report + " is a symbolic link");
        return -1;
    }
    std::error_code error;
    std::filesystem::create_directories(report, error);
    const int dir = open(report.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (error || dir < 0 || access(report.c_str(), W_OK) != 0) {
        Bad("cannot write the report folder " + report);
        if (dir >= 0)
            close(dir);
        return -1;
    }
    return dir;
}

// The report files of a run (of a shard, or of shards merged) and qualify's
// exit status: 125 when an appliance could not be set up, 1 with a trial
// that makes qualify fail, else 0.
int WriteReport(const Qualification &qualification, const QualifyRun &run, const std::string &junit)
{
    bool setupFailed = false;
    const Trial *firstBad = nullptr;
    for (const auto &trial : run.trials) {
        setupFailed |= trial.outcome == Outcome::Error;
        if (!firstBad && IsBad(trial, !run.earlier.dir.empty()) && trial.outcome != Outcome::Error)
            firstBad = &trial;
    }
    std::vector<std::string> repro;
    if (firstBad)
        repro = Reproducer(qualification, *firstBad);
    const std::string text = SummaryText(run, firstBad, repro);
    const int status = setupFailed ? 125 : firstBad ? 1 : 0;
    const int dir = qualification.reportDir;
    bool written = WriteFileAt(dir, "summary.txt", text) &&
                   WriteFileAt(dir, "qualify.svg", Svg(run.profiles, run.trials, run.earlier.tag)) &&
                   WriteFileAt(dir, "report.json", ReportJson(run, status, firstBad, repro)) &&
                   WriteFileAt(dir, "shard.tsv", ShardText(run));
    if (!junit.empty())
        written = WriteFileAt(AT_FDCWD, junit,
                              JUnitXml(run, [&](const Trial &trial) { return Reproducer(qualification, trial); })) &&
                  written;
    if (!written)
        fprintf(stderr, "%s: could not write all of the report in %s\n", kProg, qualification.report.c_str());
    fputs(text.c_str(), stdout);
    printf("\nreport: %s (summary.txt, report.json, qualify.svg)\n", qualification.report.c_str());
    if (setupFailed)
        fprintf(stderr, "%s: some appliances could not be set up (see report.json)\n", kProg);
    return status;
}

// `qualify merge`: the shards' runs as one, written as the report of a
// single run of the whole plan.
int Merge(Qualification &qualification, const Options &options)
{
    std::vector<QualifyRun> shards;
    for (const std::string &dir : options.shards) {
        std::string text, why;
        QualifyRun shard;
        if (!devsim::ReadFile(dir + "/shard.tsv", &text) || !ParseShardText(text, &shard, &why))
            return Bad("merge: " + dir + ": no report of a qualify shard" + (why.empty() ? "" : " (" + why + ")"));
        shards.push_back(shard);
    }
    QualifyRun merged;
    std::string why;
    if (!MergeShards(shards, &merged, &why))
        return Bad("merge: " + why);
    qualification.reportDir = OpenReport(qualification.report);
    if (qualification.reportDir < 0)
        return 2;
    qualification.work = merged.work;
    qualification.after = !merged.earlier.dir.empty();
    qualification.fromSets = merged.fromSets;
    qualification.profiles = merged.profiles;
    // the clean runs' journals come with every shard: the first one's
    for (const Profile &profile : merged.profiles) {
        std::string journal;
        if (devsim::ReadFile(options.shards[0] + "/" + profile.name + "-clean-journal.log", &journal))
            WriteFileAt(qualification.reportDir, profile.name + "-clean-journal.log", journal);
    }
    return WriteReport(qualification, merged, options.junit);
}

} // namespace

int main(int argc, char **argv)
{
    Qualification qualification;
    qualification.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    Options options;
    const int parsed = ParseArgs(std::vector<std::string>(argv + 1, argv + argc), qualification, options);
    if (parsed >= 0)
        return parsed;
    if (options.merge)
        return Merge(qualification, options);
    Package package;
    std::string why;
    if (!LoadPackage(options.packageDir, package, why))
        return Bad(why);
    Package earlier;
    if (!options.afterDir.empty()) {
        if (!LoadPackage(options.afterDir, earlier, why))
            return Bad("--after: " + why);
        // the images are told apart by their tags: the two must differ
        if (earlier.tag == package.tag)
            earlier.tag += "-earlier";
        qualification.after = true;
    }
    for (const Package *shipped : {&package, &earlier})
        if (qualification.target == "armhf" && !shipped->dir.empty() && !IsArmProgram(shipped->dir + "/updater"))
            return Bad("--target armhf: " + shipped->dir +
                       "/updater is no ARM program (package the armhf build: "
                       "devsim package DIR --updater build-armhf/updater/updater)");
    for (const auto &name : Split(options.profiles, ',')) {
        struct stat info {};
        if (name.empty() || name.find('/') != std::string::npos ||
            stat((options.profilesDir + "/" + name + ".conf").c_str(), &info) != 0)
            return Bad("unknown profile '" + name + "' (redboot, redboot-raid, emmc, ubifs)");
        for (const auto &profile : qualification.profiles)
            if (profile.name == name)
                return Bad("profile '" + name + "' named twice");
        Profile profile;
        profile.name = name;
        qualification.profiles.push_back(profile);
    }
    if (qualification.work.empty()) {
        char workTemplate[] = "/var/tmp/devsim-qualify.XXXXXX";
        if (!mkdtemp(workTemplate)) {
            fprintf(stderr, "%s: cannot make a work folder: %s\n", kProg, strerror(errno));
            return 125;
        }
        qualification.work = workTemplate;
    }
    if (qualification.report.empty())
        qualification.report = qualification.work + "/report";
    qualification.reportDir = OpenReport(qualification.report);
    if (qualification.reportDir < 0)
        return 2;
    fprintf(stderr, "%s: package %s (%s)%s, profiles %s, %s plan, %d jobs; appliances in %s\n", kProg,
            package.dir.c_str(), package.tag.c_str(),
            qualification.after ? (" after " + earlier.dir + " (" + earlier.tag + ")").c_str() : "",
            options.profiles.c_str(), options.faults.c_str(), qualification.jobs, qualification.work.c_str());

    // pristine appliances, the profiles side by side; a failure is told for
    // the first profile in the order given
    auto &profiles = qualification.profiles;
    std::vector<int> setupStatus(profiles.size(), 0);
    std::vector<std::string> setupFailure(profiles.size());
    ForEachInPool(profiles.size(), qualification.jobs, [&](size_t index) {
        setupStatus[index] = SetUpPristine(qualification, package, qualification.after ? &earlier : nullptr,
                                           profiles[index], setupFailure[index]);
    });
    for (size_t index = 0; index < profiles.size(); ++index) {
        if (setupStatus[index] == 0)
            continue;
        fprintf(stderr, "%s: %s: %s", kProg, profiles[index].name.c_str(), setupFailure[index].c_str());
        return setupStatus[index];
    }

    // clean runs, then the fault plan built from their flash operations
    std::vector<Trial> trials;
    for (size_t index = 0; index < profiles.size(); ++index) {
        Trial trial;
        trial.profile = static_cast<int>(index);
        trials.push_back(trial);
    }
    std::atomic<int> nextNumber{1};
    std::vector<size_t> order(trials.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    const auto start = Clock::now();
    BoardSessions boards(qualification.work, qualification.target, qualification.jobs);
    fprintf(stderr, "%s: clean runs\n", kProg);
    RunTrials(qualification, trials, order, nextNumber, boards);
    const size_t cleanCount = trials.size();
    std::vector<LeftOut> leftOut;
    for (size_t index = 0; index < profiles.size(); ++index) {
        if (trials[index].outcome == Outcome::Error || options.faults == "none")
            continue;
        Profile &profile = profiles[index];
        const mtdsim::Config config = profile.ubifs ? FlashConfig(profile.pristine) : mtdsim::Config();
        const Package &faulted = qualification.after ? earlier : package;
        if (qualification.target == "armhf" && profile.ubifs) {
            // the faulted run's images: the earlier package's with --after
            profile.ops = BoardNandOps(config, BoardImageBytes(faulted));
            AddBoardNandTrials(trials, leftOut, static_cast<int>(index), profile.ops,
                               UsedNandBytes(profile.pristine, config), qualification.full);
        } else {
            AddFaultTrials(trials, index, profile.ops, qualification.full);
        }
        if (profile.ubifs) // NAND as it is: factory bad blocks and worn pages
            AddNandBlockTrials(trials, static_cast<int>(index), config, BoardImageBytes(faulted), profile.ops,
                               qualification.full);
    }
    // a shard runs its slice of the fault plan (every shard cuts the same
    // plan the same way), the longest runs first to keep every job busy
    std::vector<uint64_t> costs;
    for (size_t i = cleanCount; i < trials.size(); ++i)
        costs.push_back(ExpectedCost(profiles[trials[i].profile], trials[i].kind));
    std::vector<Trial> sliced(trials.begin(), trials.begin() + static_cast<long>(cleanCount));
    for (size_t i : ShardSlice(costs, options.shard))
        sliced.push_back(trials[cleanCount + i]);
    trials = sliced;
    order.clear();
    for (size_t i = cleanCount; i < trials.size(); ++i)
        order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t left, size_t right) {
        auto cost = [&](size_t index) {
            return profiles[trials[index].profile].cleanSeconds * (trials[index].kind == Kind::Powercut ? 2 : 1);
        };
        return cost(left) > cost(right);
    });
    if (!order.empty()) {
        fprintf(stderr, "%s: %zu fault trials\n", kProg, order.size());
        RunTrials(qualification, trials, order, nextNumber, boards);
    }
    SortTrials(&trials);
    QualifyRun run;
    run.pkg = package;
    run.fingerprint = Fingerprint(package);
    if (qualification.after) {
        run.earlier = earlier;
        run.fingerprint += " after " + Fingerprint(earlier);
    }
    run.faults = options.faults;
    run.target = qualification.target;
    run.leftOut = leftOut;
    run.fromSets = qualification.fromSets;
    run.work = qualification.work;
    run.shard = options.shard;
    run.elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    run.profiles = profiles;
    run.trials = trials;
    return WriteReport(qualification, run, options.junit);
}
