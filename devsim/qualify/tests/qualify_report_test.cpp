// The reports of `devsim qualify` for a fixed, made-up trial list, against
// golden files: a false success counted as good, a brick window off by one or
// the strips of the picture in another order all change a golden file.
// QUALIFY_GOLDEN_UPDATE=1 rewrites the golden files on purpose.
#include "devsim/common/read_file.h"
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

} // namespace
