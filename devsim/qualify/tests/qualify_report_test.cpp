// The reports of `devsim qualify` for a fixed, made-up trial list, against
// golden files: a false success counted as good, a brick window off by one or
// the strips of the picture in another order all change a golden file.
// QUALIFY_GOLDEN_UPDATE=1 rewrites the golden files on purpose.
#include "devsim/common/read_file.h"
#include "devsim/qualify/qualify_junit.h"
#include "devsim/qualify/qualify_report.h"
#include "devsim/qualify/qualify_text.h"
#include "devsim/qualify/tests/qualify_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace devsim_qualify;

namespace {

void ExpectGolden(const std::string &name, const std::string &got)
{
    const std::string path = std::string(QUALIFY_GOLDEN_DIR) + "/" + name;
    const char *update = getenv("QUALIFY_GOLDEN_UPDATE");
    if (update && *update == '1') {
        ASSERT_TRUE(WriteFile(path, got)) << path;
        return;
    }
    std::string want;
    ASSERT_TRUE(devsim::ReadFile(path, &want)) << path << " is missing (QUALIFY_GOLDEN_UPDATE=1 writes it)";
    if (got == want)
        return;
    // the first line that differs, with its neighbours, says more than a blob
    const auto g = Lines(got), w = Lines(want);
    size_t i = 0;
    while (i < g.size() && i < w.size() && g[i] == w[i])
        ++i;
    ADD_FAILURE() << name << " differs from its golden file at line " << i + 1
                  << ":\n  want: " << (i < w.size() ? w[i] : "(end)")
                  << "\n  got:  " << (i < g.size() ? g[i] : "(end)");
}

TEST(QualifyReportTest, SummaryJsonAndPictureMatchTheirGoldenFiles)
{
    const Fixture f = MakeFixture();
    QualifyRun run;
    run.pkg = f.pkg;
    run.faults = "quick";
    run.target = "host";
    run.elapsed = 75;
    run.profiles = f.profiles;
    run.trials = f.trials;
    const Trial *firstBad = &run.trials[3];
    const std::vector<std::string> repro = {"devsim create /w/repro --profile redboot", "devsim run /w/repro --"};
    ExpectGolden("summary.txt", SummaryText(run, firstBad, repro));
    ExpectGolden("report.json", ReportJson(run, 1, firstBad, repro));
    ExpectGolden("qualify.svg", Svg(f.profiles, f.trials));
}

// After an earlier package the reports say so, name the second run the
// package's own and judge by it: its exit status in the first bad trial, a
// mix of images a failure in JUnit, the power cuts' bricks repaired by it.
TEST(QualifyReportTest, AfterAnEarlierPackageTheReportsJudgeThePackagesRun)
{
    const Fixture f = MakeFixture();
    QualifyRun run;
    run.pkg = f.pkg;
    run.pkg.tag = "v5.1-1002";
    run.earlier.dir = "/broken";
    run.earlier.tag = "v5.1-1001";
    run.faults = "quick";
    run.target = "host";
    run.profiles = f.profiles;
    run.trials = f.trials;
    for (Trial &trial : run.trials) {
        trial.retried = true;
        trial.retry.status = trial.outcome == Outcome::New || trial.outcome == Outcome::FalseSuccess ? 0 : 21;
        trial.afterRetry.bootable = trial.outcome != Outcome::Bricked;
        trial.afterRetry.progress = trial.retry.status ? "P:-21" : "R:0";
        trial.repaired = trial.outcome == Outcome::New;
    }
    run.trials[4].outcome = Outcome::New; // the earlier package bricked it, the package repaired it
    run.trials[4].repaired = true;
    const Trial *firstBad = &run.trials[2]; // mixed: no rescue
    const std::string summary = SummaryText(run, firstBad, {});
    const std::string json = ReportJson(run, 1, firstBad, {});
    const std::string svg = Svg(run.profiles, run.trials, run.earlier.tag);
    const std::string junit = JUnitXml(run, [](const Trial &) { return std::vector<std::string>{}; });
    const struct {
        const std::string &text;
        const char *want;
    } cases[] = {
        {summary, "Package /pkg (v5.1-1002) after /broken (v5.1-1001), quick fault plan"},
        {summary, "#2 mtd1 write 0x0+65536 (zImage), the package repaired"},
        {summary, "FIRST BAD TRIAL: redboot, fail at #3 mtd5 setfisentry 0x0+4096 (FIS Directory): failed, bootable, "
                  "not all old (exit 21, progress P:-21)"},
        {json, "\"after\": {\"package\": \"/broken\", \"tag\": \"v5.1-1001\"}"},
        {json, "\"then\": {\"exit_status\": 21"},
        {svg, "Trials per flash operation of the clean run of v5.1-1001</text>"},
        {junit, "<testsuites name=\"devsim qualify v5.1-1002 after v5.1-1001 (quick plan, target host)\""},
        {junit, "<failure type=\"mixed\""},
        {junit, "v5.1-1001's run: exit 20, bootable\nv5.1-1002's run: exit 21"},
    };
    for (const auto &c : cases)
        EXPECT_NE(c.text.find(c.want), std::string::npos) << c.want << "\n" << c.text;
    EXPECT_EQ(json.find("\"retry\""), std::string::npos);
}

} // namespace
