// One qualification as a file, and the merge of shards; see qualify_store.h.
#include "devsim/qualify/qualify_store.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace devsim_qualify {
namespace {

// The first record of every shard file is this tag followed by the format number "2";
// ParseShardText rejects any other first line.
const char kMagic[] = "devsim-qualify-shard";

// Tab and newline separate fields and records, so they are escaped. The backslash itself is
// escaped too, so that Unescape can tell an escape from a literal backslash and every field reads
// back unchanged.
std::string Escape(const std::string &field)
{
    std::string out;
    for (char c : field)
        out += c == '\t'   ? std::string("\\t")
               : c == '\n' ? std::string("\\n")
               : c == '\\' ? std::string("\\\\")
                           : std::string(1, c);
    return out;
}

// A backslash followed by 't' or 'n' gives tab or newline; a backslash followed by any other
// character gives that character, so "\\\\" becomes one backslash. A lone backslash at the end of
// a field is kept as it is.
std::string Unescape(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        const char next = field[++i];
        out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    }
    return out;
}

// A record is its escaped fields joined by tabs and ended by a newline; an empty field still holds
// its place between tabs.
std::string Record(const std::vector<std::string> &fields)
{
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i)
        line += (i ? "\t" : "") + Escape(fields[i]);
    return line + "\n";
}

std::string Seconds(double seconds)
{
    char text[40];
    // Seventeen significant digits are enough for strtod in ParseShardText to read the same double
    // back.
    snprintf(text, sizeof text, "%.17g", seconds);
    return text;
}

std::string RunRecord(const char *name, const Proc &proc)
{
    return Record({name, std::to_string(proc.status), proc.timedOut ? "1" : "0", Seconds(proc.seconds)});
}

// Writes the state's record first, then one "<name>-image" record per image. ParseShardText
// attaches each image record to the state record last read, so this order must hold.
std::string StateRecords(const char *name, const State &state)
{
    std::string text = Record({name, state.bootable ? "1" : "0", state.bootCheck, state.progress});
    for (const auto &[key, tag] : state.images)
        text += Record({std::string(name) + "-image", key, tag});
    return text;
}

// Matches against the name KindName gives each kind, which is also the text ShardText writes. An
// unknown name returns false and leaves *kind untouched.
bool KindNamed(const std::string &name, Kind *kind)
{
    for (Kind each : kKinds)
        if (name == KindName(each)) {
            *kind = each;
            return true;
        }
    return false;
}

bool OutcomeNamed(const std::string &name, Outcome *outcome)
{
    for (int i = 0; i < kOutcomes; ++i)
        if (name == kOutcomeInfo[i].name) {
            *outcome = static_cast<Outcome>(i);
            return true;
        }
    return false;
}

// The profile names in order, comma-joined; MergeShards compares these strings, so the same
// profiles in another order count as a different set.
std::string Names(const std::vector<Profile> &profiles)
{
    std::string names;
    for (const Profile &profile : profiles)
        names += (names.empty() ? "" : ",") + profile.name;
    return names;
}

} // namespace

void SortTrials(std::vector<Trial> *trials)
{
    // Sorts by profile index, then kind, then operation index; the stable sort keeps trials that
    // are equal on all three keys in their existing order.
    std::stable_sort(trials->begin(), trials->end(), [](const Trial &x, const Trial &y) {
        if (x.profile != y.profile)
            return x.profile < y.profile;
        if (x.kind != y.kind)
            return x.kind < y.kind;
        return x.opIndex < y.opIndex;
    });
}

// Child records follow their parent: the package-arg, old, new and op records follow their profile
// record, and the run, after and retry records follow their trial record. ParseShardText attaches
// each child to the most recently read parent. The earlier record is written only when an earlier
// package directory is set.
std::string ShardText(const QualifyRun &run)
{
    std::string text = Record({kMagic, "2"});
    text += Record({"package", run.pkg.dir, run.pkg.tag, run.fingerprint});
    if (!run.earlier.dir.empty())
        text += Record({"earlier", run.earlier.dir, run.earlier.tag});
    text += Record({"plan", run.faults}) + Record({"target", run.target}) + Record({"work", run.work});
    for (const std::string &set : run.fromSets)
        text += Record({"from-set", set});
    text += Record({"shard", std::to_string(run.shard.index), std::to_string(run.shard.count)});
    text += Record({"elapsed", Seconds(run.elapsed)});
    for (const Profile &profile : run.profiles) {
        text += Record({"profile", profile.name, profile.ubifs ? "1" : "0", profile.bootVolume ? "1" : "0",
                        Seconds(profile.cleanSeconds)});
        for (const std::string &arg : profile.packageArgs)
            text += Record({"package-arg", arg});
        for (const std::string &arg : profile.earlierArgs)
            text += Record({"earlier-arg", arg});
        for (const auto &[key, tag] : profile.oldTag)
            text += Record({"old", key, tag});
        for (const auto &[key, tag] : profile.newTag)
            text += Record({"new", key, tag});
        for (const FlashOp &op : profile.ops)
            text += Record({"op", std::to_string(op.index), std::to_string(op.writeIndex), op.dev, op.operation,
                            op.offset, std::to_string(op.length), op.part, std::to_string(op.devIndex)});
    }
    for (const Trial &trial : run.trials) {
        text += Record({"trial", std::to_string(trial.profile), KindName(trial.kind), std::to_string(trial.opIndex),
                        trial.fault, Info(trial.outcome).name, trial.retried ? "1" : "0", trial.repaired ? "1" : "0",
                        trial.note, trial.dir});
        text += RunRecord("run", trial.run) + StateRecords("after", trial.after);
        if (trial.retried)
            text += RunRecord("retry", trial.retry) + StateRecords("retry-after", trial.afterRetry);
    }
    for (const LeftOut &left : run.leftOut)
        text += Record({"left-out", std::to_string(left.profile), KindName(left.kind), std::to_string(left.opIndex),
                        left.fault, left.why});
    return text + Record({"end"});
}

// Starts from an empty QualifyRun. Any line with an unknown record kind, a wrong field count or a
// child that has no parent fails with its line number. Text without an end record fails as empty
// or cut short.
bool ParseShardText(const std::string &text, QualifyRun *run, std::string *why)
{
    *run = QualifyRun();
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    bool ended = false;
    State *state = nullptr;
    while (std::getline(in, line)) {
        ++lineNo;
        std::vector<std::string> field;
        // The line is split at every tab, so even an empty line yields one (empty) field, and
        // field[0] always exists.
        for (size_t at = 0;;) {
            const size_t tab = line.find('\t', at);
            field.push_back(Unescape(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at)));
            if (tab == std::string::npos)
                break;
            at = tab + 1;
        }
        const std::string &kind = field[0];
        auto want = [&](size_t count) { return field.size() == count; };
        auto num = [&](size_t i) { return atoi(field[i].c_str()); };
        // The last profile and last trial are looked up afresh on every line, because push_back
        // may move the vectors' elements.
        Profile *profile = run->profiles.empty() ? nullptr : &run->profiles.back();
        Trial *trial = run->trials.empty() ? nullptr : &run->trials.back();
        bool ok = true;
        if (lineNo == 1) {
            ok = want(2) && kind == kMagic && field[1] == "2";
        } else if (kind == "package" && want(4)) {
            run->pkg.dir = field[1];
            run->pkg.tag = field[2];
            run->fingerprint = field[3];
        } else if (kind == "earlier" && want(3)) {
            run->earlier.dir = field[1];
            run->earlier.tag = field[2];
        } else if (kind == "plan" && want(2)) {
            run->faults = field[1];
        } else if (kind == "target" && want(2)) {
            run->target = field[1];
        } else if (kind == "work" && want(2)) {
            run->work = field[1];
        } else if (kind == "from-set" && want(2)) {
            run->fromSets.push_back(field[1]);
        } else if (kind == "shard" && want(3)) {
            run->shard = {num(1), num(2)};
        } else if (kind == "elapsed" && want(2)) {
            run->elapsed = strtod(field[1].c_str(), nullptr);
        } else if (kind == "profile" && want(5)) {
            Profile added;
            added.name = field[1];
            added.ubifs = field[2] == "1";
            added.bootVolume = field[3] == "1";
            added.cleanSeconds = strtod(field[4].c_str(), nullptr);
            run->profiles.push_back(added);
        } else if (profile && (kind == "package-arg" || kind == "earlier-arg") && want(2)) {
            (kind == "package-arg" ? profile->packageArgs : profile->earlierArgs).push_back(field[1]);
        } else if (profile && (kind == "old" || kind == "new") && want(3)) {
            (kind == "old" ? profile->oldTag : profile->newTag)[field[1]] = field[2];
        } else if (profile && kind == "op" && want(9)) {
            // The record holds offset, length and part in fields 5, 6 and 7, but FlashOp's members
            // run offset, part, length, so field 7 is passed before field 6.
            profile->ops.push_back({num(1), num(2), field[3], field[4], field[5], field[7],
                                    strtoull(field[6].c_str(), nullptr, 10), num(8)});
        } else if (kind == "trial" && want(10)) {
            Trial added;
            added.profile = num(1);
            added.opIndex = num(3);
            added.fault = field[4];
            added.retried = field[6] == "1";
            added.repaired = field[7] == "1";
            added.note = field[8];
            added.dir = field[9];
            // A trial must name a known kind and outcome, and must refer to a profile already
            // read.
            ok = KindNamed(field[2], &added.kind) && OutcomeNamed(field[5], &added.outcome) && added.profile >= 0 &&
                 added.profile < static_cast<int>(run->profiles.size());
            run->trials.push_back(added);
        } else if (trial && (kind == "run" || kind == "retry") && want(4)) {
            Proc &proc = kind == "run" ? trial->run : trial->retry;
            proc.status = num(1);
            proc.timedOut = field[2] == "1";
            proc.seconds = strtod(field[3].c_str(), nullptr);
        } else if (trial && (kind == "after" || kind == "retry-after") && want(4)) {
            // The state is remembered, so the following image records fill this state's image map.
            state = kind == "after" ? &trial->after : &trial->afterRetry;
            state->bootable = field[1] == "1";
            state->bootCheck = field[2];
            state->progress = field[3];
        } else if (state && (kind == "after-image" || kind == "retry-after-image") && want(3)) {
            state->images[field[1]] = field[2];
        } else if (kind == "left-out" && want(6)) {
            LeftOut left;
            left.profile = num(1);
            left.opIndex = num(3);
            left.fault = field[4];
            left.why = field[5];
            ok = KindNamed(field[2], &left.kind);
            run->leftOut.push_back(left);
        } else if (kind == "end" && want(1)) {
            ended = true;
        } else {
            ok = false;
        }
        if (!ok) {
            *why = "line " + std::to_string(lineNo) + " is no record of a qualification";
            return false;
        }
    }
    // Failure distinguishes text with no lines ("empty") from text that lacks its closing record.
    if (!ended)
        *why = lineNo == 0 ? "empty" : "cut short (no end record)";
    return ended;
}

bool MergeShards(const std::vector<QualifyRun> &shards, QualifyRun *merged, std::string *why)
{
    if (shards.empty()) {
        *why = "no shards to merge";
        return false;
    }
    const QualifyRun &first = shards[0];
    // Indexed directly by K from 1 to N, hence N+1 slots; max with 0 keeps the size non-negative
    // when the count read is negative.
    std::vector<int> seen(static_cast<size_t>(std::max(first.shard.count, 0)) + 1, 0);
    for (const QualifyRun &shard : shards) {
        const std::string which =
            "shard " + std::to_string(shard.shard.index) + "/" + std::to_string(shard.shard.count);
        auto differs = [&](const char *field, const std::string &mine, const std::string &theirs) {
            *why = which + ": another " + field + " (" + mine + ", not " + theirs + ")";
            return false;
        };
        // Every shard is compared with the first. The first differing field fails the merge, and
        // the message shows this shard's value next to the first's.
        if (shard.fingerprint != first.fingerprint || shard.pkg.tag != first.pkg.tag)
            return differs("package", shard.pkg.tag + " " + shard.fingerprint, first.pkg.tag + " " + first.fingerprint);
        if (shard.faults != first.faults)
            return differs("plan", shard.faults, first.faults);
        if (Names(shard.profiles) != Names(first.profiles))
            return differs("set of profiles", Names(shard.profiles), Names(first.profiles));
        if (shard.fromSets != first.fromSets)
            return differs("--from-set list", std::to_string(shard.fromSets.size()) + " values",
                           std::to_string(first.fromSets.size()));
        if (shard.target != first.target)
            return differs("target", shard.target, first.target);
        if (shard.shard.count != first.shard.count)
            return differs("shard count", std::to_string(shard.shard.count), std::to_string(first.shard.count));
        // Profile names already match, so both lists have the same size and index p is valid in
        // the first shard.
        for (size_t p = 0; p < shard.profiles.size(); ++p) {
            const auto &mine = shard.profiles[p].ops, &theirs = first.profiles[p].ops;
            if (mine.size() != theirs.size())
                return differs("clean run",
                               shard.profiles[p].name + " with " + std::to_string(mine.size()) + " operations",
                               std::to_string(theirs.size()));
            // the same count may still place a disk's flush elsewhere (a
            // sync from anywhere on the host flushes the run's disks too):
            // the trials' places would not be the same operations
            for (size_t i = 0; i < mine.size(); ++i)
                if (mine[i].dev != theirs[i].dev || mine[i].operation != theirs[i].operation)
                    return differs("clean run",
                                   shard.profiles[p].name + " operation " + std::to_string(i + 1) + " " + mine[i].dev +
                                       " " + mine[i].operation,
                                   theirs[i].dev + " " + theirs[i].operation);
        }
        // The index is checked against the first shard's count, which also sizes seen.
        if (shard.shard.index < 1 || shard.shard.index > first.shard.count) {
            *why = which + ": no such shard";
            return false;
        }
        // The post-increment returns the earlier count, so a second shard with the same K fails.
        if (seen[static_cast<size_t>(shard.shard.index)]++) {
            *why = which + " given twice";
            return false;
        }
    }
    // Every K from 1 to N must have appeared; with the duplicate check above, this means exactly N
    // shards, one of each.
    for (int k = 1; k <= first.shard.count; ++k)
        if (!seen[static_cast<size_t>(k)]) {
            *why = "shard " + std::to_string(k) + "/" + std::to_string(first.shard.count) + " missing";
            return false;
        }
    *merged = first;
    merged->shard = {1, 1};
    merged->trials.clear();
    merged->leftOut.clear();
    for (const QualifyRun &shard : shards) {
        // The merged elapsed time is the longest shard's, not the sum of all shards.
        merged->elapsed = std::max(merged->elapsed, shard.elapsed);
        for (const Trial &trial : shard.trials)
            // every shard runs the clean runs its plan comes from; one copy counts
            if (trial.kind != Kind::Clean || &shard == &first)
                merged->trials.push_back(trial);
        merged->leftOut.insert(merged->leftOut.end(), shard.leftOut.begin(), shard.leftOut.end());
    }
    // Sorting makes the merged report independent of the order in which the shards were given.
    SortTrials(&merged->trials);
    std::stable_sort(merged->leftOut.begin(), merged->leftOut.end(), [](const LeftOut &x, const LeftOut &y) {
        return x.profile != y.profile ? x.profile < y.profile
               : x.kind != y.kind     ? x.kind < y.kind
                                      : x.opIndex < y.opIndex;
    });
    return true;
}

} // namespace devsim_qualify
