// `devsim qualify`: a package run on several profiles under the quick fault
// plan, the report checked against the flash journal of each clean run; a
// damaged package, its verdicts and reproducer; bad input; stand-in updaters
// that install a same-size image, intact or damaged; a package qualified
// after an earlier one.
#include "tests/device/fixtures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

using namespace vumo::device;
namespace fs = std::filesystem;

namespace {

// A scratch folder on the host, removed with everything in it.
struct Scratch {
    std::string dir;
    Scratch()
    {
        char tmpl[] = "/var/tmp/devsim-qualify-test.XXXXXX";
        if (mkdtemp(tmpl))
            dir = tmpl;
    }
    ~Scratch()
    {
        std::error_code ec;
        if (!dir.empty())
            fs::remove_all(dir, ec);
    }
};

struct Row {
    int trials = -1, fresh = 0, safe = 0, falseOk = 0, bricked = 0, mixed = 0, hang = 0;
};

// The summary table: profile -> fault kind -> counts.
std::map<std::string, std::map<std::string, Row>> Table(const std::string &summary)
{
    std::map<std::string, std::map<std::string, Row>> t;
    std::istringstream in(summary);
    std::string line;
    while (std::getline(in, line)) {
        char profile[32], kind[16];
        Row r;
        if (sscanf(line.c_str(), "%31s %15s %d %d %d %d %d %d %d", profile, kind, &r.trials, &r.fresh, &r.safe,
                   &r.falseOk, &r.bricked, &r.mixed, &r.hang) == 9)
            t[profile][kind] = r;
    }
    return t;
}

// The package's profile section of report.json.
std::string Section(const std::string &json, const std::string &profile)
{
    size_t at = json.find("{\"profile\": \"" + profile + "\"");
    if (at == std::string::npos)
        return "";
    size_t end = json.find("\n    {\"profile\": ", at + 1);
    return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::vector<int> TrialOps(const std::string &section, const std::string &kind)
{
    std::vector<int> ops;
    std::regex re("\\{\"kind\": \"" + kind + "\", \"op\": ([0-9]+)");
    for (std::sregex_iterator it(section.begin(), section.end(), re), end; it != end; ++it)
        ops.push_back(std::stoi((*it)[1]));
    return ops;
}

CommandResult Qualify(const std::string &pkg, const std::string &work, const std::vector<std::string> &more)
{
    std::vector<std::string> argv = {DevsimPath(), "qualify", pkg, "--jobs", "2", "--work", work};
    argv.insert(argv.end(), more.begin(), more.end());
    return RunCommand(argv);
}

TEST(DevsimQualifyTest, QuickPlanMatchesTheCleanRunsAndADamagedImageIsCaught)
{
    DEVICE_REQUIRE_ROOT();
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    DEVICE_FIXTURE(maker, {.packaged = false});
    const std::string pkg = s.dir + "/pkg";
    ASSERT_EQ(maker.Package({"--into", pkg}), 0) << maker.LastStderr();
    ASSERT_TRUE(fs::exists(pkg + "/VERSION") && fs::exists(pkg + "/updater") && fs::exists(pkg + "/checksum.vumo"));

    const std::vector<std::string> profiles = {"redboot", "ubifs"};
    CommandResult r = Qualify(pkg, s.dir + "/good", {"--faults", "quick", "--profiles", "redboot,ubifs"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string report = s.dir + "/good/report";
    auto table = Table(ReadHostFile(report + "/summary.txt"));
    const std::string json = ReadHostFile(report + "/report.json");
    int total = 0;
    for (const auto &p : profiles) {
        SCOPED_TRACE(p);
        // the mutating flash operations of the clean run and the disks'
        // flushes that wrote something back, from its journal; a few places
        // on each disk
        std::istringstream journal(ReadHostFile(report + "/" + p + "-clean-journal.log"));
        std::string line;
        int ops = 0;
        std::set<int> fisRewrites;
        std::set<std::string> disks;
        // the disks' places count from the program's start, as the plan's
        bool diskArmed = false;
        while (std::getline(journal, line)) {
            if (line.find("disk faults count from here") != std::string::npos)
                diskArmed = true;
            std::istringstream w(line);
            std::string dev, op, offset;
            uint64_t length = 0;
            w >> dev >> op >> offset >> length;
            const bool disk = dev.rfind("mtd", 0) != 0;
            if (dev.empty() || dev[0] == '#' || (disk && !diskArmed) ||
                (disk ? op != "flush" || length == 0 : op != "write" && op != "erase" && op != "setfisentry"))
                continue;
            ++ops;
            if (disk)
                disks.insert(dev);
            if (op == "setfisentry")
                fisRewrites.insert(ops);
        }
        ASSERT_GT(ops, 10);
        const std::string section = Section(json, p);
        const std::regex opLine("\\{\"index\": [0-9]+");
        EXPECT_EQ(std::distance(std::sregex_iterator(section.begin(), section.end(), opLine), std::sregex_iterator()),
                  ops);
        const auto cuts = TrialOps(section, "powercut");
        const auto fails = TrialOps(section, "fail");
        EXPECT_EQ(cuts, fails);
        EXPECT_GE(cuts.size(), 10u);
        EXPECT_LE(cuts.size(), 10u + fisRewrites.size() + 4 * disks.size());
        for (int f : fisRewrites)
            EXPECT_NE(std::find(cuts.begin(), cuts.end(), f), cuts.end()) << "FIS rewrite " << f << " not cut";
        const auto &rows = table[p];
        EXPECT_EQ(rows.at("clean").trials, 1);
        EXPECT_EQ(rows.at("clean").fresh, 1);
        EXPECT_EQ(rows.at("fail").trials, (int)fails.size());
        EXPECT_EQ(rows.at("powercut").trials, (int)cuts.size());
        EXPECT_EQ(rows.at("bitflip").trials, (int)TrialOps(section, "bitflip").size());
        for (const auto &[kind, row] : rows)
            EXPECT_EQ(row.falseOk, 0) << kind;
        total += 1 + rows.at("fail").trials + rows.at("bitflip").trials + rows.at("powercut").trials;
        // NAND as it is: factory bad blocks and worn pages, on UBIFS only
        EXPECT_EQ(rows.count("bad") + rows.count("wear"), p == "ubifs" ? 2u : 0u);
        for (const char *kind : {"bad", "wear"})
            if (rows.count(kind)) {
                EXPECT_GT(rows.at(kind).trials, 0) << kind;
                EXPECT_EQ(rows.at(kind).trials, (int)TrialOps(section, kind).size()) << kind;
                total += rows.at(kind).trials;
            }
    }
    EXPECT_NE(ReadHostFile(report + "/summary.txt").find(", " + std::to_string(total) + " trials in"),
              std::string::npos);
    // the picture: well-formed SVG, one strip per profile
    const std::string svg = report + "/qualify.svg";
    EXPECT_EQ(RunCommand({"/usr/bin/xmllint", "--noout", svg}).status, 0);
    const std::string text = ReadHostFile(svg);
    int strips = 0;
    for (size_t at = 0; (at = text.find("<g class=\"strip\"", at)) != std::string::npos; ++at)
        ++strips;
    EXPECT_EQ(strips, 2);
    for (const auto &p : profiles)
        EXPECT_NE(text.find("data-profile=\"" + p + "\""), std::string::npos);

    // A damaged kernel image (not as its checksum-list line says). Every
    // layout checks the images against the list before writing and refuses
    // it: every clean run is safe, and qualify passes.
    const std::string bad = s.dir + "/bad";
    fs::copy(pkg, bad);
    {
        std::fstream f(bad + "/zImage", std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(1000);
        char c = 0;
        f.get(c);
        f.seekp(1000);
        f.put(static_cast<char>(c ^ 0x5A));
    }
    r = Qualify(bad, s.dir + "/bad-run", {"--faults", "none"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    table = Table(ReadHostFile(s.dir + "/bad-run/report/summary.txt"));
    for (const char *profile : {"redboot", "redboot-raid", "emmc", "ubifs"}) {
        SCOPED_TRACE(profile);
        const Row &clean = table[profile]["clean"];
        EXPECT_EQ(clean.trials, 1);
        EXPECT_EQ(clean.safe, 1);
        EXPECT_EQ(clean.falseOk, 0);
        EXPECT_EQ(table[profile]["powercut"].trials, 0);
    }
    // A package that leaves the flash alone ("noflashupdate") succeeds
    // without its images: qualify names that trial and how to reproduce it.
    const std::string noflash = s.dir + "/noflash";
    fs::copy(pkg, noflash);
    std::ofstream(noflash + "/noflashupdate").put('\n');
    r = Qualify(noflash, s.dir + "/noflash-run", {"--faults", "none", "--profiles", "redboot"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const size_t at = r.out.find("FIRST BAD TRIAL: redboot, clean run: false success");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::istringstream steps(r.out.substr(r.out.find("reproduce with:\n", at) + 16));
    std::vector<int> statuses;
    for (std::string line; std::getline(steps, line) && line.compare(0, 2, "  ") == 0;)
        statuses.push_back(RunCommand({"/bin/sh", "-c", line}).status);
    EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0, 0})); // create, package, run, boot-check (the old images)

    // bad input
    const struct {
        std::vector<std::string> args;
    } kBad[] = {
        {{DevsimPath(), "qualify", s.dir + "/none"}},
        {{DevsimPath(), "qualify", maker.dir()}}, // an appliance, not a package
        {{DevsimPath(), "qualify", pkg, "--profiles", "redboot,vax"}},
        {{DevsimPath(), "qualify", pkg, "--faults", "some"}},
    };
    for (const auto &b : kBad) {
        CommandResult e = RunCommand(b.args);
        EXPECT_EQ(e.status, 2) << b.args[2] << e.err;
        EXPECT_NE(e.err.find("devsim qualify: "), std::string::npos);
    }
}

// A package from a fresh appliance (devsim package --into), in the scratch
// folder.
void MakePackage(const Scratch &s, const std::vector<std::string> &more, std::string *pkg,
                 const std::string &name = "pkg")
{
    DEVICE_FIXTURE(maker, {.packaged = false});
    *pkg = s.dir + "/" + name;
    std::vector<std::string> args = {"--into", *pkg};
    args.insert(args.end(), more.begin(), more.end());
    ASSERT_EQ(maker.Package(args), 0) << maker.LastStderr();
}

// What the time of a run changes: durations and seconds fields, and where a
// daemon's note falls among the other daemon's lines of the one journal.
std::string Timeless(const std::string &text)
{
    static const std::regex durations("[0-9]+m[0-9]+s|[0-9]+s\\b|\"seconds\": [0-9.]+");
    static const std::regex notes("(^|\n)#[^\n]*");
    return std::regex_replace(std::regex_replace(text, durations, "T"), notes, "");
}

// A CI matrix of three runners: each runs its shard of the quick plan, the
// merge gives the report of one run of the whole plan. Shards of another
// package, or a shard spec outside the grammar, are refused with one line.
TEST(DevsimQualifyTest, ShardsMergeIntoTheReportOfOneRun)
{
    DEVICE_REQUIRE_ROOT();
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    std::string pkg;
    ASSERT_NO_FATAL_FAILURE(MakePackage(s, {}, &pkg));
    const std::string work = s.dir + "/work";
    // the flash's places: a sync by any other process on this host flushes
    // the run's disks too, so their places may move between two shards'
    // clean runs (merge refuses those, as below)
    const std::vector<std::string> plan = {"--faults", "quick", "--profiles", "redboot", "--no-disks"};
    std::vector<std::string> whole = plan;
    whole.insert(whole.end(), {"--report", s.dir + "/whole"});
    CommandResult r = Qualify(pkg, work, whole);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> merge = {DevsimPath(), "qualify", "merge"};
    int sliced = 0;
    for (int k = 1; k <= 3; ++k) {
        const std::string report = s.dir + "/shard-" + std::to_string(k);
        std::vector<std::string> args = plan;
        args.insert(args.end(), {"--shard", std::to_string(k) + "/3", "--report", report});
        r = Qualify(pkg, work, args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        sliced += Table(ReadHostFile(report + "/summary.txt"))["redboot"]["fail"].trials;
        merge.push_back(report);
    }
    EXPECT_EQ(sliced, Table(ReadHostFile(s.dir + "/whole/summary.txt"))["redboot"]["fail"].trials);
    std::vector<std::string> merged = merge;
    merged.insert(merged.end(), {"--report", s.dir + "/merged"});
    r = RunCommand(merged);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char *file : {"summary.txt", "report.json", "qualify.svg", "redboot-clean-journal.log"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(Timeless(ReadHostFile(s.dir + "/merged/" + file)), Timeless(ReadHostFile(s.dir + "/whole/" + file)));
    }

    // a shard of another package's qualification
    const std::string other = s.dir + "/other";
    fs::copy(pkg, other);
    std::ofstream(other + "/VERSION", std::ios::app) << "\n";
    {
        std::fstream f(other + "/updater", std::ios::in | std::ios::out | std::ios::binary | std::ios::ate);
        f << '\0';
    }
    r = Qualify(other, s.dir + "/work-other", {"--faults", "none", "--profiles", "redboot", "--shard", "3/3"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    merged = {merge[0],   merge[1],          merge[2], merge[3], merge[4], s.dir + "/work-other/report",
              "--report", s.dir + "/refused"};
    r = RunCommand(merged);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("another package"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const char *spec : {"0/4", "5/4", "1/0", "x"}) {
        r = Qualify(pkg, work, {"--shard", spec});
        EXPECT_EQ(r.status, 2) << spec;
        EXPECT_NE(r.err.find("--shard K/N"), std::string::npos) << r.err;
    }
}

// A package qualify flags (it leaves the flash alone and says it succeeded):
// JUnit XML of the shape CI systems read, the WRONG trial a failure with its
// verdict and the commands that reproduce it.
TEST(DevsimQualifyTest, JUnitNamesTheWrongTrial)
{
    DEVICE_REQUIRE_ROOT();
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    std::string pkg;
    ASSERT_NO_FATAL_FAILURE(MakePackage(s, {"--noflashupdate"}, &pkg));
    const std::string junit = s.dir + "/junit.xml";
    CommandResult r = Qualify(pkg, s.dir + "/work", {"--faults", "none", "--profiles", "redboot", "--junit", junit});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(RunCommand({"/usr/bin/xmllint", "--noout", "--schema", QUALIFY_JUNIT_XSD, junit}).status, 0);
    const std::string xml = ReadHostFile(junit);
    EXPECT_NE(xml.find("<testcase classname=\"devsim.qualify.redboot\" name=\"redboot/clean/run\""), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<failure type=\"false-success\" message=\"false-success: false success\">"), std::string::npos)
        << xml;
    EXPECT_NE(xml.find(" boot-check "), std::string::npos) << "the reproducing commands";
}

// A run that outlives its limit is killed and counted as hung: the package's
// updater here is a program that only sleeps.
TEST(DevsimQualifyTest, AHungRunIsKilledAndCounted)
{
    DEVICE_REQUIRE_ROOT();
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    std::string pkg;
    ASSERT_NO_FATAL_FAILURE(MakePackage(s, {}, &pkg));
    std::ofstream(pkg + "/updater", std::ios::trunc) << "#!/bin/sh\nexec sleep 600\n";
    const auto start = std::chrono::steady_clock::now();
    CommandResult r = Qualify(pkg, s.dir + "/work", {"--faults", "none", "--profiles", "redboot", "--limit", "3"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(100));
    const Row &clean = Table(ReadHostFile(s.dir + "/work/report/summary.txt"))["redboot"]["clean"];
    EXPECT_EQ(clean.trials, 1) << r.out << r.err;
    EXPECT_EQ(clean.hang, 1) << r.out;
    EXPECT_NE(ReadHostFile(s.dir + "/work/report/report.json").find("\"hung\": true"), std::string::npos);
    r = Qualify(pkg, s.dir + "/work", {"--limit", "0"});
    EXPECT_EQ(r.status, 2) << r.err;
}

// Updaters that only put the package's kernel into its partition, the size
// the partition's entry already gives: qualify tells the images apart by
// their contents, so one byte off is a false success, not the new kernel,
// whether the updater damaged it or the package brought it damaged (its
// checksum list still names the intact one).
TEST(DevsimQualifyTest, AStandInUpdaterIsJudgedByTheImageItInstalls)
{
    DEVICE_REQUIRE_ROOT();
    const std::string standIn = "#!/bin/sh\n"
                                "# the package's kernel into its partition, byte CHANGE off at 1000\n"
                                "cd /volume1/upd@te || exit 1\n"
                                "byte=$(od -An -tu1 -j1000 -N1 zImage | tr -d ' ')\n"
                                "{ head -c 1000 zImage; printf \"\\\\$(printf %03o $(((byte + CHANGE) % 256)))\"; "
                                "tail -c +1002 zImage; } >/tmp/zImage.new || exit 1\n"
                                "/usr/vumo/bin/flash_erase /dev/mtd1 0 0 || exit 1\n"
                                "dd if=/tmp/zImage.new of=/dev/mtd1 bs=16384 2>/dev/null\n";
    const struct {
        const char *what;
        int change;
        bool damagedInPackage;
        int status;
        int fresh, falseOk;
    } kRows[] = {
        {"intact", 0, false, 0, 1, 0},
        {"same size, damaged", 1, false, 1, 0, 1},
        {"same size, damaged in the package", 0, true, 1, 0, 1},
    };
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    // a kernel the size of the factory one, nothing else: the partition's
    // entry needs no change, every other image stays as it was
    std::string pkg;
    ASSERT_NO_FATAL_FAILURE(MakePackage(
        s, {"--image", "zImage=1900000", "--without", "rd.bin", "--without", "vendor", "--without", "RedBoot.msys"},
        &pkg));
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        std::string script = standIn;
        for (size_t at; (at = script.find("CHANGE")) != std::string::npos;)
            script.replace(at, 6, std::to_string(row.change));
        std::ofstream(pkg + "/updater", std::ios::trunc) << script;
        if (row.damagedInPackage) {
            std::fstream image(pkg + "/zImage", std::ios::in | std::ios::out | std::ios::binary);
            image.seekg(1000);
            const char byte = static_cast<char>(image.get() ^ 1);
            image.seekp(1000);
            image.put(byte);
            ASSERT_TRUE(image.good());
        }
        const std::string work = s.dir + "/work-" + std::to_string(row.change) + (row.damagedInPackage ? "p" : "");
        CommandResult r = Qualify(pkg, work, {"--faults", "none", "--profiles", "redboot"});
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        const Row &clean = Table(ReadHostFile(work + "/report/summary.txt"))["redboot"]["clean"];
        EXPECT_EQ(clean.fresh, row.fresh) << r.out;
        EXPECT_EQ(clean.falseOk, row.falseOk) << r.out;
    }
}

// The fixed package after the broken one: every trial runs the broken one
// with its fault (the plan is laid on its clean run), then the fixed one
// without, and is judged by the fixed one's run. A package that says it
// succeeded over the broken one's images rescues nothing.
TEST(DevsimQualifyTest, AfterJudgesThePackageRunAfterTheEarlierOnesFaults)
{
    DEVICE_REQUIRE_ROOT();
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    std::string broken, fixed, noflash;
    ASSERT_NO_FATAL_FAILURE(MakePackage(s, {"--set", "buildnumber=1001"}, &broken, "broken"));
    ASSERT_NO_FATAL_FAILURE(MakePackage(s, {"--set", "buildnumber=1002"}, &fixed, "fixed"));
    ASSERT_NO_FATAL_FAILURE(MakePackage(s, {"--set", "buildnumber=1002", "--noflashupdate"}, &noflash, "noflash"));

    // the broken package's clean run alone: where the plan's operations come from
    CommandResult r = Qualify(broken, s.dir + "/alone", {"--faults", "none", "--profiles", "redboot"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // its flash operations (the comment lines name the work folder; the
    // disks' lines follow the files on the volume, which the earlier package
    // changed)
    auto operations = [](const std::string &journal) {
        static const std::regex others("(^|\n)(#|sd|ubi)[^\n]*");
        return std::regex_replace(journal, others, "");
    };
    const std::string aloneJournal = operations(ReadHostFile(s.dir + "/alone/report/redboot-clean-journal.log"));

    const std::string work = s.dir + "/after";
    r = Qualify(fixed, work, {"--after", broken, "--profiles", "redboot", "--faults", "quick", "--shard", "1/3"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string summary = ReadHostFile(work + "/report/summary.txt");
    EXPECT_NE(summary.find("Package " + fixed + " (v5.1-1002) after " + broken + " (v5.1-1001)"), std::string::npos)
        << summary;
    EXPECT_EQ(operations(ReadHostFile(work + "/report/redboot-clean-journal.log")), aloneJournal);
    int trials = 0;
    auto table = Table(summary);
    for (const auto &[kind, row] : table["redboot"]) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(row.fresh + row.safe, row.trials) << summary;
        trials += row.trials;
    }
    EXPECT_GT(trials, 1);
    const std::string json = ReadHostFile(work + "/report/report.json");
    const std::regex then("\"then\": \\{\"exit_status\": ");
    EXPECT_EQ(std::distance(std::sregex_iterator(json.begin(), json.end(), then), std::sregex_iterator()), trials);

    r = Qualify(noflash, s.dir + "/noflash", {"--after", broken, "--profiles", "redboot", "--faults", "none"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("FIRST BAD TRIAL: redboot, clean run: false success (exit 0"), std::string::npos) << r.out;
    r = Qualify(fixed, s.dir + "/none", {"--after", s.dir + "/none"});
    EXPECT_EQ(r.status, 2) << r.err;

    // `package --keep NAME` over an earlier package: NAME stays, the rest goes
    DEVICE_FIXTURE(app, {});
    ASSERT_EQ(app.Exec({"/bin/sh", "-c",
                        "mkdir /volume1/upd@te/b@ckup && echo x >/volume1/upd@te/b@ckup/mtd_zImage && "
                        "echo y >/volume1/upd@te/stale"}),
              0)
        << app.LastStderr();
    ASSERT_EQ(app.Package({"--keep", "b@ckup"}), 0) << app.LastStderr();
    EXPECT_EQ(app.Exec({"/bin/sh", "-c",
                        "cd /volume1/upd@te && test -f b@ckup/mtd_zImage && ! test -e stale && test -x updater"}),
              0);
}

} // namespace
