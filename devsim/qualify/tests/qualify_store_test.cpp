// A qualification written as a shard file and read back gives the same
// reports; shards merge into the whole plan's run or are refused with the
// field that differs; the JUnit XML has the shape CI systems read.
#include "devsim/qualify/qualify_junit.h"
#include "devsim/qualify/qualify_report.h"
#include "devsim/qualify/qualify_store.h"
#include "devsim/qualify/qualify_text.h"
#include "devsim/qualify/tests/qualify_fixture.h"
#include "tests/support/log_capture.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace devsim_qualify;

namespace {

// Builds a run from the fixture with values chosen to test the shard format. One trial note holds
// a tab, a newline and a backslash, a from-set holds '=', and the first profile gets package
// arguments.
QualifyRun MakeRun()
{
    Fixture fixture = MakeFixture();
    QualifyRun run;
    run.pkg = fixture.pkg;
    run.fingerprint = "1234:5678";
    run.faults = "quick";
    run.target = "host";
    run.work = "/var/tmp/w";
    run.fromSets = {"sys.buildnumber=900"};
    run.profiles = fixture.profiles;
    run.trials = fixture.trials;
    run.trials[1].note = "tab\there, newline\nthere, back\\slash";
    run.profiles[0].packageArgs = {"--tag", "v5.1-1001"};
    return run;
}

// Joins all four reports into one string, so a single comparison catches any difference a round
// trip or merge leaves. Both sides get the same ReportJson arguments, so only the run itself can
// differ.
std::string Reports(const QualifyRun &run)
{
    return Table(run.profiles, run.trials) + BrickWindow(run.profiles, run.trials) + Svg(run.profiles, run.trials) +
           ReportJson(run, 1, nullptr, {});
}

TEST(ShardFile, ReadBackGivesTheSameReports)
{
    const QualifyRun run = MakeRun();
    QualifyRun back;
    std::string why;
    ASSERT_TRUE(ParseShardText(ShardText(run), &back, &why)) << why;
    EXPECT_EQ(Reports(back), Reports(run));
    // Writing the parsed run again must give the same text, so a second round trip changes
    // nothing.
    EXPECT_EQ(ShardText(back), ShardText(run));
    EXPECT_EQ(back.trials[1].note, run.trials[1].note);
    const std::string text = ShardText(run);
    // Cuts the text after the last whole line in its first half. Every kept record is complete but
    // the end record is gone, and the parser must reject the truncated run instead of accepting
    // part of it.
    EXPECT_FALSE(ParseShardText(text.substr(0, text.rfind('\n', text.size() / 2) + 1), &back, &why));
    EXPECT_EQ(why, "cut short (no end record)");
    // A well-formed JSON line that is not a qualification record is refused, and the message names
    // the line.
    EXPECT_FALSE(ParseShardText("{\"package\": 1}\n", &back, &why));
    EXPECT_EQ(why, "line 1 is no record of a qualification");
    // after an earlier package: which one, and how it went into the appliance
    QualifyRun after = MakeRun();
    after.earlier = {"/broken", "v5.1-1000"};
    after.profiles[0].earlierArgs = {"--tag", "v5.1-1000"};
    ASSERT_TRUE(ParseShardText(ShardText(after), &back, &why)) << why;
    EXPECT_EQ(back.earlier.dir, "/broken");
    EXPECT_EQ(back.earlier.tag, "v5.1-1000");
    EXPECT_EQ(back.profiles[0].earlierArgs, after.profiles[0].earlierArgs);
    EXPECT_EQ(Reports(back), Reports(after));
}

// Three shards, each with the clean runs and a third of the fault trials,
// merge into the run of the whole plan.
TEST(ShardMerge, ShardsMakeTheWholeRunOrAreRefused)
{
    const QualifyRun whole = MakeRun();
    // Every shard starts as a copy of the whole run, so all fields except shard and trials agree.
    std::vector<QualifyRun> shards(3, whole);
    for (int k = 0; k < 3; ++k) {
        shards[static_cast<size_t>(k)].shard = {k + 1, 3};
        shards[static_cast<size_t>(k)].trials.clear();
        // Clean trials go into every shard. Fault trial i goes only to shard i%3+1, so each fault
        // trial is in exactly one shard; for example, index 4 goes to shard 2 (k = 1).
        for (size_t i = 0; i < whole.trials.size(); ++i)
            if (whole.trials[i].kind == Kind::Clean || static_cast<int>(i % 3) == k)
                shards[static_cast<size_t>(k)].trials.push_back(whole.trials[i]);
    }
    QualifyRun merged;
    std::string why;
    // The shards are passed out of order, so the merge must not depend on argument order to
    // rebuild the whole run.
    ASSERT_TRUE(MergeShards({shards[2], shards[0], shards[1]}, &merged, &why)) << why;
    EXPECT_EQ(Reports(merged), Reports(whole));

    // Each case spoils one copy of the good shards and expects the exact message, which names the
    // shard, the field, and both the found and the expected values.
    const struct {
        const char *what;
        void (*spoil)(std::vector<QualifyRun> &);
        const char *why;
    } refused[] = {
        {"package", [](std::vector<QualifyRun> &s) { s[1].fingerprint = "9:9"; },
         "shard 2/3: another package (v5.1-1001 9:9, not v5.1-1001 1234:5678)"},
        {"plan", [](std::vector<QualifyRun> &s) { s[2].faults = "full"; }, "shard 3/3: another plan (full, not quick)"},
        {"profiles", [](std::vector<QualifyRun> &s) { s[1].profiles.pop_back(); },
         "shard 2/3: another set of profiles (redboot, not redboot,ubifs)"},
        {"target", [](std::vector<QualifyRun> &s) { s[1].target = "armhf"; },
         "shard 2/3: another target (armhf, not host)"},
        {"count",
         [](std::vector<QualifyRun> &s) {
             // Shard 2 claims four shards while the others claim three.
             s[1].shard = {2, 4};
         },
         "shard 2/4: another shard count (4, not 3)"},
        {"twice",
         [](std::vector<QualifyRun> &s) {
             // Shard 3 is relabelled 2/3, so 2/3 appears twice and 3/3 not at all; the duplicate
             // is what gets reported.
             s[2].shard = {2, 3};
         },
         "shard 2/3 given twice"},
        {"missing", [](std::vector<QualifyRun> &s) { s.pop_back(); }, "shard 3/3 missing"},
        {"a disk's flush elsewhere, as many operations",
         [](std::vector<QualifyRun> &s) {
             // Swapping ops[2] and ops[3] keeps the operation count but changes their order. The
             // message counts from 1, so ops[2] is reported as operation 3.
             std::swap(s[1].profiles[1].ops[2].operation, s[1].profiles[1].ops[3].operation);
         },
         "shard 2/3: another clean run (ubifs operation 3 sda3 flush, not sda3 write)"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        // Each case spoils a fresh copy, so one case's change does not carry into the next.
        std::vector<QualifyRun> spoiled = shards;
        c.spoil(spoiled);
        EXPECT_FALSE(MergeShards(spoiled, &merged, &why));
        EXPECT_EQ(why, c.why);
    }
}

TEST(JUnit, OneCasePerTrialInTheShapeCiReads)
{
    QualifyRun run = MakeRun();
    // A fault left out of the plan must appear as a skipped case that carries its reason.
    run.leftOut.push_back({1, Kind::Bitflip, 2, "bitflip:write:any:1", "nandsim flips no bits"});
    // The callback supplies the reproduce command lines for a trial; they appear under
    // "reproduce:" in the failure text.
    const std::string xml = JUnitXml(run, [](const Trial &trial) {
        return std::vector<std::string>{"devsim run /w/repro --fault " + trial.fault + " --"};
    });
    EXPECT_NE(xml.find("tests=\"11\" failures=\"4\" errors=\"0\" skipped=\"1\""), std::string::npos) << xml;
    // a place on a disk names its storage
    EXPECT_NE(xml.find("name=\"ubifs/powercut/#4 sda3 flush 0x0+0 (target volume)\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("name=\"redboot/bitflip/#2 mtd1 write 0x0+65536 (zImage)\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<failure type=\"false-success\" message=\"false-success: false success\">fault: "
                       "bitflip:write:any:1\nreproduce:\n  devsim run /w/repro --fault bitflip:write:any:1 --\n"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<skipped message=\"nandsim flips no bits\"/>"), std::string::npos) << xml;
    // Writes the XML to a temporary directory and checks it against junit.xsd with xmllint; the
    // tool's output goes to a file that is shown if the check fails.
    vumo::test::TempDir dir;
    vumo::test::WriteFile(dir.file("junit.xml"), xml);
    const std::string check = "xmllint --noout --schema " QUALIFY_TESTS_DIR "/junit.xsd " + dir.file("junit.xml") +
                              " >" + dir.file("out") + " 2>&1";
    // system returns 0 only when the shell command exits with status 0.
    EXPECT_EQ(system(check.c_str()), 0) << vumo::test::ReadFile(dir.file("out"));
}

} // namespace
