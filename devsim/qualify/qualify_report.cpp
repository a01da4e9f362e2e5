// The reports of `devsim qualify`, each a function of the package, the
// profiles and the trial list alone: the summary (table, power-cut brick
// window, text picture, first bad trial), the SVG picture and the JSON.
#include "devsim/qualify/qualify_report.h"

#include "devsim/common/json.h"
#include "devsim/qualify/qualify_text.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace devsim_qualify {

namespace {

// Tallies for one profile and one fault kind. byOutcome is indexed by an Outcome's integer value,
// the same order as kOutcomeInfo, so each trial lands in exactly one slot and the slots sum to
// trials.
struct Counts {
    int trials = 0;
    int byOutcome[kOutcomes] = {};
    int repaired = 0;
};

// Scans every trial and keeps those whose profile index and kind both match. No match leaves every
// count at zero, which Table, TextPicture, Svg and ReportJson read as "no bad or wear row for this
// profile".
Counts CountTrials(const std::vector<Trial> &trials, size_t profile, Kind kind)
{
    Counts counts;
    for (const auto &trial : trials) {
        if (trial.profile != static_cast<int>(profile) || trial.kind != kind)
            continue;
        counts.trials++;
        counts.byOutcome[static_cast<int>(trial.outcome)]++;
        // repaired is summed over every kind, but Table shows it only on the power-cut row.
        counts.repaired += trial.repaired;
    }
    return counts;
}

// The one letter an operation gets on the text picture's axis. A FIS-entry rewrite is '#' whatever
// its partition. Disk operations are named by storage, with any storage other than the eMMC boot
// partition or the UBIFS boot volume falling to 't'. Flash partitions are named by partition, and
// an unknown one gets '?'.
char PartChar(const FlashOp &flashOp)
{
    if (flashOp.operation == "setfisentry")
        return '#';
    char mark = '?';
    if (IsDiskOp(flashOp))
        mark = flashOp.part == "eMMC boot partition" ? 'e' : flashOp.part == "UBIFS boot volume" ? 'u' : 't';
    else if (flashOp.part == "RedBoot")
        mark = 'b';
    else if (flashOp.part == "zImage")
        mark = 'k';
    else if (flashOp.part == "rd.gz")
        mark = 'r';
    else if (flashOp.part == "vendor")
        mark = 'v';
    else if (flashOp.part == "RedBoot Config")
        mark = 'c';
    else if (flashOp.part == "FIS Directory")
        mark = 'f';
    // Erases and flushes are upper-cased so that one letter tells the partition and the kind: an
    // erase of zImage gives 'K', and a flush on the target volume gives 'T'. toupper leaves '?' as
    // it is.
    return flashOp.operation == "erase" || flashOp.operation == "flush" ? static_cast<char>(toupper(mark)) : mark;
}

// The fill of an operation's bar in the SVG and of its legend swatch, keyed by the same partition
// or storage names PartChar uses. Anything not named here, "FIS Directory" among them, gets the
// last colour.
const char *PartColour(const std::string &part)
{
    if (part == "eMMC boot partition")
        return "#26a69a";
    if (part == "UBIFS boot volume")
        return "#5c6bc0";
    if (part == "target volume")
        return "#9e9e9e";
    if (part == "RedBoot")
        return "#8d6e63";
    if (part == "zImage")
        return "#42a5f5";
    if (part == "rd.gz")
        return "#66bb6a";
    if (part == "vendor")
        return "#ffa726";
    if (part == "RedBoot Config")
        return "#ab47bc";
    return "#ef5350";
}

// Each image as tagged, and what it is for this package: new, old,
// unchanged (the package ships what was there), corrupt (no complete known
// image) or other (a known image of neither).
void StateJson(devsim::JsonWriter &json, const Profile &profile, const State &state)
{
    // Writes a value only, so the caller must already have written its key (here "after" or the
    // retry's "after"). The two Close calls end the images object and then the state object.
    json.Open('{').Key("bootable").Bool(state.bootable).Key("boot_check").Str(state.bootCheck);
    json.Key("progress").Str(state.progress).Key("images").Open('{');
    for (const auto &[key, tag] : state.images) {
        auto newTag = profile.newTag.find(key);
        auto oldTag = profile.oldTag.find(key);
        // A tag can match both maps when the package ships what was already there. That case is
        // tested before plain new or old so that it reads "unchanged". An empty tag is "corrupt"
        // even if a map holds "" for that key, because the empty test comes first.
        const bool isNew = newTag != profile.newTag.end() && newTag->second == tag;
        const bool isOld = oldTag != profile.oldTag.end() && oldTag->second == tag;
        const char *verdict = tag.empty()      ? "corrupt"
                              : isNew && isOld ? "unchanged"
                              : isNew          ? "new"
                              : isOld          ? "old"
                                               : "other";
        json.Key(key).Open('{').Key("image").Str(tag).Key("is").Str(verdict).Close();
    }
    json.Close().Close();
}

// The trials of the plan this target could not run, by profile, kind and
// reason: never counted, as passed or otherwise.
std::string LeftOutText(const QualifyRun &run)
{
    // The group key is the fixed-width profile and kind, a tab, then the reason. The map sorts the
    // lines by profile name, kind name and reason, not by plan order. The tab lets the count be
    // put between the prefix and the reason: three left-out fail trials with one reason print as
    // the padded prefix, "     3  ", then the reason.
    std::map<std::string, int> groups;
    for (const LeftOut &left : run.leftOut)
        ++groups[Format("%-13s %-9s ", run.profiles[static_cast<size_t>(left.profile)].name.c_str(),
                        KindName(left.kind)) +
                 "\t" + left.why];
    // With nothing left out, the summary gets neither the heading nor its blank line.
    if (groups.empty())
        return "";
    std::string text = "left out (not run, not counted):\n";
    for (const auto &[group, count] : groups) {
        const size_t tab = group.find('\t');
        text += group.substr(0, tab) + Format("%6d  ", count) + group.substr(tab + 1) + "\n";
    }
    return text + "\n";
}

// Counts the operations whose device does not begin with "mtd", that is, the disk operations.
int DiskOps(const Profile &profile)
{
    return static_cast<int>(std::count_if(profile.ops.begin(), profile.ops.end(), IsDiskOp));
}

bool AnyDiskOps(const std::vector<Profile> &profiles)
{
    return std::any_of(profiles.begin(), profiles.end(), [](const Profile &p) { return DiskOps(p) > 0; });
}

// Power cuts tried and bricks per storage, in the order the storages come
// in the run.
struct StorageWindow {
    std::string storage;
    int tried = 0;
    int bricked = 0;
};

// Works in two passes. The first lists each storage once, in the order the clean run first touches
// it, so that a storage with no power-cut trial still shows with zeros. The second credits each
// power-cut trial placed at an operation to that operation's storage, and counts it as bricked
// when the appliance was left unbootable.
std::vector<StorageWindow> WindowByStorage(const Profile &profile, size_t p, const std::vector<Trial> &trials)
{
    std::vector<StorageWindow> window;
    for (const auto &op : profile.ops) {
        // StorageOf gives every mtd device one name (NAND or NOR), so all of the flash counts as a
        // single storage here.
        const std::string storage = StorageOf(op.dev, profile.ubifs);
        if (std::none_of(window.begin(), window.end(), [&](const StorageWindow &w) { return w.storage == storage; }))
            window.push_back({storage});
    }
    for (const auto &trial : trials) {
        // A trial with opIndex below 1 has no operation to look up, so it is not credited to any
        // storage.
        if (trial.profile != static_cast<int>(p) || trial.kind != Kind::Powercut || trial.opIndex < 1)
            continue;
        const std::string storage = StorageOf(profile.ops[trial.opIndex - 1].dev, profile.ubifs);
        for (auto &w : window)
            if (w.storage == storage) {
                w.tried++;
                w.bricked += !trial.after.bootable;
            }
    }
    return window;
}

} // namespace

// One row per profile and kind. Bad and wear rows appear only where such trials exist. The hang
// column adds the Error outcomes to Hang, and the repaired column is filled only for power cut,
// with "-" elsewhere.
std::string Table(const std::vector<Profile> &profiles, const std::vector<Trial> &trials)
{
    std::string table = Format("%-13s %-9s %6s %5s %5s %7s %7s %5s %5s %8s\n", "profile", "fault", "trials", "new",
                               "safe", "false-ok", "bricked", "mixed", "hang", "repaired");
    for (size_t p = 0; p < profiles.size(); ++p) {
        for (Kind kind : kKinds) {
            // Every row rescans the whole trial list, so the work grows with profiles times kinds
            // times trials.
            const Counts counts = CountTrials(trials, p, kind);
            if (NandKind(kind) && counts.trials == 0)
                continue;
            auto count = [&](Outcome outcome) { return counts.byOutcome[static_cast<int>(outcome)]; };
            table +=
                Format("%-13s %-9s %6d %5d %5d %8d %7d %5d %5d %8s\n", profiles[p].name.c_str(), KindName(kind),
                       counts.trials, count(Outcome::New), count(Outcome::Safe), count(Outcome::FalseSuccess),
                       count(Outcome::Bricked), count(Outcome::Mixed), count(Outcome::Hang) + count(Outcome::Error),
                       kind == Kind::Powercut ? std::to_string(counts.repaired).c_str() : "-");
        }
    }
    return table;
}

// For example, operation 12, a write on mtd2 at offset "0x20000" of 4096 bytes in zImage, gives
// "#12 mtd2 write 0x20000+4096 (zImage)". The offset is printed as the string it was recorded as.
std::string OpName(const FlashOp &flashOp)
{
    return Format("#%d %s %s %s+%llu (%s)", flashOp.index, flashOp.dev.c_str(), flashOp.operation.c_str(),
                  flashOp.offset.c_str(), static_cast<unsigned long long>(flashOp.length), flashOp.part.c_str());
}

// For each profile, counts its power-cut trials and lists those that left the appliance
// unbootable, each with its operation and whether the second run brought it back. That second run
// is the retry, or, after an earlier package, this package's own run, hence the two wordings.
std::string BrickWindow(const std::vector<Profile> &profiles, const std::vector<Trial> &trials, bool after)
{
    const char *repaired = after ? ", the package repaired" : ", retry repaired";
    const char *notRepaired = after ? ", the package did not repair" : ", retry did not repair";
    std::string window;
    for (size_t p = 0; p < profiles.size(); ++p) {
        int tried = 0;
        std::vector<std::string> bricking;
        for (const auto &trial : trials) {
            if (trial.profile != static_cast<int>(p) || trial.kind != Kind::Powercut)
                continue;
            tried++;
            if (!trial.after.bootable)
                bricking.push_back(OpName(profiles[p].ops[trial.opIndex - 1]) +
                                   (trial.repaired ? repaired : notRepaired));
        }
        // For example, 4 bricks among 40 tried prints "(10%)". With nothing tried the share is
        // printed as 0 rather than divided by zero. The final number is the profile's whole
        // operation count, disk operations included.
        window +=
            Format("%-13s power cut bricks at %zu of %d operations tried (%.0f%%) of %zu\n", profiles[p].name.c_str(),
                   bricking.size(), tried, tried ? 100.0 * bricking.size() / tried : 0.0, profiles[p].ops.size());
        // where the device can be cut on more than one storage, each one's share
        const auto byStorage = WindowByStorage(profiles[p], p, trials);
        // The per-storage lines add something only when the run touched more than one storage.
        if (byStorage.size() > 1)
            for (const auto &w : byStorage)
                window +=
                    Format("              on %-21s %d of %d tried\n", (w.storage + ":").c_str(), w.bricked, w.tried);
        for (const auto &line : bricking)
            window += "              " + line + "\n";
    }
    return window;
}

// One axis row of operation letters per profile, then one row per fault kind that has trials, each
// column marked by the outcome of the trials placed there.
std::string TextPicture(const std::vector<Profile> &profiles, const std::vector<Trial> &trials)
{
    const int width = 64;
    std::string picture;
    for (size_t p = 0; p < profiles.size(); ++p) {
        const auto &ops = profiles[p].ops;
        const int opCount = static_cast<int>(ops.size());
        const int diskOps = DiskOps(profiles[p]);
        if (diskOps > 0)
            picture +=
                Format("%s: %d flash and %d disk operations\n", profiles[p].name.c_str(), opCount - diskOps, diskOps);
        else
            picture += Format("%s: %d flash operations\n", profiles[p].name.c_str(), opCount);
        // A profile with no operations gets only its heading. Skipping the rest also keeps column
        // from dividing by zero.
        if (opCount == 0) {
            continue;
        }
        const int columns = std::min(width, opCount);
        // Maps operation indexes 1..opCount onto at most 64 columns in proportion. With 200
        // operations, operation 100 lands in column 99*64/200 = 31.
        auto column = [&](int opIndex) { return std::min(columns - 1, (opIndex - 1) * columns / opCount); };
        std::string axis(columns, ' ');
        for (const auto &flashOp : ops) {
            char &mark = axis[column(flashOp.index)];
            // When several operations share a column, the first one's letter stays, except that a
            // FIS rewrite always takes the column so that '#' is never hidden.
            if (mark == ' ' || flashOp.operation == "setfisentry")
                mark = PartChar(flashOp);
        }
        picture += Format("  %-9s|%s|\n", "ops", axis.c_str());
        for (Kind kind : kKinds) {
            // The clean run has no placed trials, so it gets no row.
            if (kind == Kind::Clean || (NandKind(kind) && CountTrials(trials, p, kind).trials == 0))
                continue;
            std::string row(columns, ' ');
            // Severity starts at -1 so that any outcome marks an empty column. After that, only a
            // strictly higher severity replaces the mark: a false success (5) shows over a brick
            // (4), a brick over a hang (3), and on a tie the first trial's mark stays.
            std::vector<int> severity(columns, -1);
            for (const auto &trial : trials) {
                if (trial.profile != static_cast<int>(p) || trial.kind != kind)
                    continue;
                const int place = column(trial.opIndex);
                if (Info(trial.outcome).severity > severity[place]) {
                    severity[place] = Info(trial.outcome).severity;
                    row[place] = Info(trial.outcome).mark;
                }
            }
            picture += Format("  %-9s|%s|\n", KindName(kind), row.c_str());
        }
    }
    picture += "  ops: b k r v c f = RedBoot zImage rd.gz vendor config directory (upper case: erase), # FIS rewrite\n";
    if (AnyDiskOps(profiles))
        picture += "       e u t = eMMC boot partition, UBIFS boot volume, target volume writes (upper case: flush)\n";
    picture += "  trials: = new images  o failed safely  ~ failed, not all old  X bricked  ! false success  H hung\n";
    return picture;
}

// Every strip's top is worked out before anything is written, because the SVG header needs the
// total height. A strip is 42 high plus 18 for each trial row: fail, bitflip and power cut give
// 96, and bad and wear add 36. A non-empty earlier is added to the title, XML-escaped.
std::string Svg(const std::vector<Profile> &profiles, const std::vector<Trial> &trials, const std::string &earlier)
{
    const double left = 110, plotW = 860, top = 40;
    // a strip per profile: three rows of trials, five with bad and wear
    std::vector<std::vector<Kind>> rows(profiles.size());
    std::vector<double> stripTops;
    double stripEnd = top;
    for (size_t p = 0; p < profiles.size(); ++p) {
        for (Kind kind : kKinds)
            if (kind != Kind::Clean && (!NandKind(kind) || CountTrials(trials, p, kind).trials > 0))
                rows[p].push_back(kind);
        stripTops.push_back(stripEnd);
        stripEnd += 42 + 18 * rows[p].size();
    }
    const double height = stripEnd + 60;
    std::string svg = Format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                             "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"11\">\n",
                             left + plotW + 20, height, left + plotW + 20, height);
    svg += Format("<rect width=\"100%%\" height=\"100%%\" fill=\"#ffffff\"/>\n"
                  "<text x=\"10\" y=\"22\" font-size=\"14\" font-weight=\"bold\">Trials per flash operation of the "
                  "clean run%s</text>\n",
                  earlier.empty() ? "" : (" of " + XmlEsc(earlier)).c_str());
    for (size_t p = 0; p < profiles.size(); ++p) {
        const auto &profile = profiles[p];
        const double stripTop = stripTops[p], stripH = 42 + 18 * rows[p].size();
        const int opCount = static_cast<int>(profile.ops.size());
        svg += Format("<g class=\"strip\" data-profile=\"%s\">\n", XmlEsc(profile.name).c_str());
        svg += Format("<text x=\"10\" y=\"%.0f\" font-weight=\"bold\">%s</text>\n", stripTop + 18,
                      XmlEsc(profile.name).c_str());
        svg += Format("<text x=\"10\" y=\"%.0f\" fill=\"#555\">%d ops</text>\n", stripTop + 32, opCount);
        svg += Format("<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"12\" fill=\"#eeeeee\"/>\n", left,
                      stripTop + 6, plotW);
        // Each operation gets an equal slice of the plot. With 43 operations a slice is 20 wide,
        // so operation 5 starts at 110 + 4*20 = 190. A profile with no operations keeps the whole
        // width, to avoid dividing by zero.
        const double opWidth = opCount > 0 ? plotW / opCount : plotW;
        auto opX = [&](int opIndex) { return left + (opIndex - 1) * opWidth; };
        for (const auto &flashOp : profile.ops) {
            if (flashOp.operation == "setfisentry") {
                // A FIS rewrite is drawn as a black bar through the trial rows, at least 1.5 wide
                // so it stays visible among many thin operations. Its title carries the
                // operation's description as a tooltip.
                svg += Format("<rect x=\"%.2f\" y=\"%.0f\" width=\"%.2f\" height=\"%.0f\" "
                              "fill=\"#000000\"><title>%s</title></rect>\n",
                              opX(flashOp.index), stripTop + 2, std::max(opWidth, 1.5), stripH - 16,
                              XmlEsc(OpName(flashOp)).c_str());
                continue;
            }
            // Other operations are drawn at least 0.5 wide. Erases and flushes are drawn at 0.4
            // opacity, the SVG's counterpart of the text picture's upper case.
            svg += Format("<rect x=\"%.2f\" y=\"%.0f\" width=\"%.2f\" height=\"12\" fill=\"%s\" opacity=\"%s\"/>\n",
                          opX(flashOp.index), stripTop + 6, std::max(opWidth, 0.5), PartColour(flashOp.part),
                          flashOp.operation == "erase" || flashOp.operation == "flush" ? "0.4" : "1");
        }
        const std::vector<Kind> &kinds = rows[p];
        for (size_t row = 0; row < kinds.size(); ++row) {
            // Trial rows begin 30 below the strip's top and step by 18. Each row's guide line and
            // its circles sit 6 below rowY.
            const double rowY = stripTop + 30 + row * 18;
            svg += Format("<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\" fill=\"#555\">%s</text>\n", left - 6,
                          rowY + 9, KindName(kinds[row]));
            svg += Format("<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"#dddddd\"/>\n", left,
                          rowY + 6, left + plotW, rowY + 6);
            for (const auto &trial : trials) {
                // Only trials placed at an operation get a circle, since the circle's x and
                // tooltip come from that operation.
                if (trial.profile != static_cast<int>(p) || trial.kind != kinds[row] || trial.opIndex < 1)
                    continue;
                const double centreX = opX(trial.opIndex) + opWidth / 2;
                svg += Format("<circle class=\"trial\" cx=\"%.2f\" cy=\"%.0f\" r=\"4\" fill=\"%s\"><title>%s at %s: "
                              "%s</title></circle>\n",
                              centreX, rowY + 6, Info(trial.outcome).colour, KindName(trial.kind),
                              XmlEsc(OpName(profile.ops[trial.opIndex - 1])).c_str(), Info(trial.outcome).words);
            }
        }
        svg += "</g>\n";
    }
    // legend
    double legendY = stripEnd + 14, legendX = 10;
    // The outcome legend leaves out Error. Its x advance estimates each label's width at 6.2 per
    // character plus 30 of spacing.
    for (Outcome outcome :
         {Outcome::New, Outcome::Safe, Outcome::Mixed, Outcome::Bricked, Outcome::FalseSuccess, Outcome::Hang}) {
        svg += Format("<circle cx=\"%.0f\" cy=\"%.0f\" r=\"4\" fill=\"%s\"/><text x=\"%.0f\" y=\"%.0f\">%s</text>\n",
                      legendX + 4, legendY, Info(outcome).colour, legendX + 12, legendY + 4, Info(outcome).words);
        legendX += 30 + 6.2 * strlen(Info(outcome).words);
    }
    legendY += 20;
    legendX = 10;
    // "FIS Directory" has no swatch. The disk storages join the legend only when some profile
    // touched a disk.
    std::vector<const char *> parts = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config"};
    if (AnyDiskOps(profiles))
        parts.insert(parts.end(), {"eMMC boot partition", "UBIFS boot volume", "target volume"});
    for (const char *part : parts) {
        svg += Format("<rect x=\"%.0f\" y=\"%.0f\" width=\"10\" height=\"10\" fill=\"%s\"/><text x=\"%.0f\" "
                      "y=\"%.0f\">%s</text>\n",
                      legendX, legendY - 5, PartColour(part), legendX + 14, legendY + 4, part);
        legendX += 30 + 6.2 * strlen(part);
    }
    svg += Format("<rect x=\"%.0f\" y=\"%.0f\" width=\"3\" height=\"10\" fill=\"#000000\"/><text x=\"%.0f\" y=\"%.0f\">"
                  "FIS rewrite (pale: erase, full: write)</text>\n",
                  legendX, legendY - 5, legendX + 8, legendY + 4);
    svg += "</svg>\n";
    return svg;
}

std::string ReportJson(const QualifyRun &run, int status, const Trial *firstBad, const std::vector<std::string> &repro)
{
    // the top object one member per line, each profile's operations and
    // trials one per line: a reader can take the file apart with grep
    devsim::JsonWriter json;
    // Break strings of a newline and two, four, five or six spaces. They put each top member, each
    // profile, each profile member and each operation or trial at the start of its own line.
    const char *top = "\n  ", *profileLine = "\n    ", *member = "\n     ", *item = "\n      ";
    json.Open('{').Break(top).Key("package").Str(run.pkg.dir).Break(top).Key("tag").Str(run.pkg.tag);
    if (!run.earlier.dir.empty())
        json.Break(top)
            .Key("after")
            .Open('{')
            .Key("package")
            .Str(run.earlier.dir)
            .Key("tag")
            .Str(run.earlier.tag)
            .Close();
    json.Break(top).Key("faults").Str(run.faults).Break(top).Key("target").Str(run.target);
    json.Break(top).Key("seconds").Fixed(run.elapsed, 1).Break(top).Key("exit_status").Int(status);
    json.Break(top).Key("profiles").Open('[');
    for (size_t p = 0; p < run.profiles.size(); ++p) {
        const auto &profile = run.profiles[p];
        json.Break(profileLine).Open('{').Key("profile").Str(profile.name).Key("ops").Open('[');
        for (const auto &flashOp : profile.ops) {
            json.Break(item).Open('{').Key("index").Int(flashOp.index).Key("dev").Str(flashOp.dev);
            json.Key("op").Str(flashOp.operation).Key("offset").Str(flashOp.offset).Key("length").Uint(flashOp.length);
            json.Key("part").Str(flashOp.part).Key("storage").Str(StorageOf(flashOp.dev, profile.ubifs)).Close();
        }
        json.Close().Break(member).Key("summary").Open('{');
        for (Kind kind : kKinds) {
            const Counts counts = CountTrials(run.trials, p, kind);
            if (NandKind(kind) && counts.trials == 0)
                continue;
            json.Key(KindName(kind)).Open('{').Key("trials").Int(counts.trials);
            // All seven outcome names are written, zeros included, in enum order, so that a reader
            // always finds every key.
            for (int i = 0; i < kOutcomes; ++i)
                json.Key(Info(static_cast<Outcome>(i)).name).Int(counts.byOutcome[i]);
            json.Key("retry_repaired").Int(counts.repaired).Close();
        }
        json.Close().Break(member).Key("brick_window").Open('[');
        // brick_window lists the operation index of each unbootable power cut in trial order.
        // powercut_tried beside it gives the denominator.
        int tried = 0;
        for (const auto &trial : run.trials)
            if (trial.profile == static_cast<int>(p) && trial.kind == Kind::Powercut) {
                tried++;
                if (!trial.after.bootable)
                    json.Int(trial.opIndex);
            }
        json.Close().Key("powercut_tried").Int(tried).Break(member).Key("brick_window_by_storage").Open('{');
        for (const auto &w : WindowByStorage(profile, p, run.trials))
            json.Key(w.storage).Open('{').Key("tried").Int(w.tried).Key("bricked").Int(w.bricked).Close();
        json.Close().Break(member).Key("trials").Open('[');
        for (const auto &trial : run.trials) {
            if (trial.profile != static_cast<int>(p))
                continue;
            json.Break(item).Open('{').Key("kind").Str(KindName(trial.kind)).Key("op").Int(trial.opIndex);
            json.Key("fault")
                .Str(trial.fault)
                .Key("exit_status")
                .Int(trial.run.status)
                .Key("hung")
                .Bool(trial.run.timedOut);
            json.Key("seconds").Fixed(trial.run.seconds, 1).Key("outcome").Str(Info(trial.outcome).name).Key("after");
            StateJson(json, profile, trial.after);
            if (trial.retried) {
                // after an earlier package, the second run is the package's own
                json.Key(run.earlier.dir.empty() ? "retry" : "then")
                    .Open('{')
                    .Key("exit_status")
                    .Int(trial.retry.status)
                    .Key("hung")
                    .Bool(trial.retry.timedOut);
                json.Key("repaired").Bool(trial.repaired).Key("after");
                StateJson(json, profile, trial.afterRetry);
                json.Close();
            }
            if (!trial.note.empty())
                json.Key("note").Str(trial.note);
            json.Close();
        }
        json.Close().Close();
    }
    json.Close(top).Break(top).Key("left_out").Open('[');
    for (const LeftOut &left : run.leftOut) {
        json.Break(profileLine).Open('{').Key("profile").Str(run.profiles[static_cast<size_t>(left.profile)].name);
        json.Key("kind").Str(KindName(left.kind)).Key("op").Int(left.opIndex).Key("fault").Str(left.fault);
        json.Key("why").Str(left.why).Close();
    }
    json.Close(top).Break(top).Key("first_bad");
    // first_bad is null when no trial was bad. Otherwise it names the profile, kind and operation,
    // with the commands that reproduce the trial.
    if (firstBad) {
        json.Open('{')
            .Key("profile")
            .Str(run.profiles[firstBad->profile].name)
            .Key("kind")
            .Str(KindName(firstBad->kind));
        json.Key("op").Int(firstBad->opIndex).Key("reproduce").Open('[');
        for (const auto &line : repro)
            json.Str(line);
        json.Close().Close();
    } else {
        json.Null();
    }
    return json.Close("\n").Text() + "\n";
}

// Puts the parts in a fixed order: a heading line, an explanation when an earlier package ran
// first, the table, the trials left out, the brick window and the text picture, then the first bad
// trial if there is one.
std::string SummaryText(const QualifyRun &run, const Trial *firstBad, const std::vector<std::string> &repro)
{
    const auto &profiles = run.profiles;
    const auto &trials = run.trials;
    const bool after = !run.earlier.dir.empty();
    std::string text = "Package " + run.pkg.dir + " (" + run.pkg.tag + ")" +
                       (after ? " after " + run.earlier.dir + " (" + run.earlier.tag + ")" : "") + ", " + run.faults +
                       " fault plan on the " + (run.target == "host" ? std::string("host") : run.target + " board") +
                       ", " + std::to_string(trials.size()) + " trials in " + Duration(run.elapsed) + "\n";
    if (after)
        text += "each trial: " + run.earlier.tag + " with the fault (no retry), then " + run.pkg.tag +
                " without one; the verdicts are " + run.pkg.tag + "'s, against the images from before " +
                run.earlier.tag + "\n";
    text += "\n" + Table(profiles, trials) + "\n" + LeftOutText(run) + BrickWindow(profiles, trials, after) + "\n" +
            TextPicture(profiles, trials);
    if (firstBad) {
        const auto &profile = profiles[firstBad->profile];
        // the run the verdict is of: the package's own after an earlier one
        const Proc &judged = after ? firstBad->retry : firstBad->run;
        const State &left = after ? firstBad->afterRetry : firstBad->after;
        // An opIndex of 0 means the trial was not placed at an operation, so the line says " run"
        // instead of naming one. An empty progress reads "none", and the boot-check note appears
        // only when there is one.
        text +=
            Format("\nFIRST BAD TRIAL: %s, %s%s: %s (exit %d, progress %s%s%s)\n", profile.name.c_str(),
                   KindName(firstBad->kind),
                   firstBad->opIndex ? (" at " + OpName(profile.ops[firstBad->opIndex - 1])).c_str() : " run",
                   Info(firstBad->outcome).words, judged.status, left.progress.empty() ? "none" : left.progress.c_str(),
                   left.bootCheck.empty() ? "" : "; boot-check: ", left.bootCheck.c_str());
        text += "reproduce with:\n";
        for (const auto &command : repro)
            text += "  " + command + "\n";
        if (!firstBad->dir.empty())
            text += "its appliance is kept in " + firstBad->dir + "\n";
    }
    return text;
}

} // namespace devsim_qualify
