// The reports of `devsim qualify` for a fixed, made-up trial list, against
// golden files: a false success counted as good, a brick window off by one or
// the strips of the picture in another order all change a golden file.
// QUALIFY_GOLDEN_UPDATE=1 rewrites the golden files on purpose.
#include "devsim/sandbox/qualify_report.h"
#include "devsim/sandbox/qualify_text.h"

#include <cstdlib>
#include <cstdio>
#include <gtest/gtest.h>

using namespace devsim_qualify;

namespace {

// The brace list follows FlashOp's member order, which puts part before length, while the
// parameters take length first.
FlashOp Op(int index, int writeIndex, const char *dev, const char *op, const char *offset, uint64_t length,
           const char *part) {
    return {index, writeIndex, dev, op, offset, part, length};
}

// The progress text follows the status: 0 gives "R:0", 137 gives "P:-137", and the default 20
// gives "P:-20". An unbootable trial leaves its zImage entry empty instead of "factory".
Trial MakeTrial(int profile, Kind kind, int op, Outcome outcome, bool bootable, int status = 20) {
    Trial t;
    t.profile = profile;
    t.kind = kind;
    t.opIndex = op;
    t.outcome = outcome;
    t.run.status = status;
    // A fixed duration keeps any time the reports print the same from run to run, so it cannot
    // change a golden file.
    t.run.seconds = 1.5;
    t.after.bootable = bootable;
    t.after.progress = status ? "P:-" + std::to_string(status) : "R:0";
    t.after.images = {{"zImage", bootable ? "factory" : ""}};
    return t;
}

struct Fixture {
    Package pkg;
    std::vector<Profile> profiles;
    std::vector<Trial> trials;
};

Fixture MakeFixture() {
    Fixture f;
    f.pkg.dir = "/pkg";
    f.pkg.tag = "v5.1-1001";
    Profile redboot;
    redboot.name = "redboot";
    redboot.oldTag = {{"zImage", "factory"}};
    redboot.newTag = {{"zImage", "v5.1-1001"}};
    redboot.ops = {Op(1, 0, "mtd1", "erase", "0x0", 65536, "zImage"), Op(2, 1, "mtd1", "write", "0x0", 65536, "zImage"),
                   Op(3, 0, "mtd5", "setfisentry", "0x0", 4096, "FIS Directory"),
                   Op(4, 0, "mtd2", "erase", "0x0", 65536, "rd.gz"), Op(5, 2, "mtd2", "write", "0x0", 65536, "rd.gz")};
    Profile ubifs;
    ubifs.name = "ubifs";
    ubifs.ubifs = true;
    ubifs.oldTag = {{"zImage", "factory"}};
    ubifs.newTag = {{"zImage", "v5.1-1001"}};
    ubifs.ops = {Op(1, 0, "mtd3", "erase", "0x0", 131072, "zImage"), Op(2, 1, "mtd3", "write", "0x0", 131072, "zImage")};
    f.profiles = {redboot, ubifs};
    // The profile field indexes f.profiles (0 is redboot, 1 is ubifs). The list's order matters:
    // the flags set below and the test's firstBad pick trials by position.
    f.trials = {
        MakeTrial(0, Kind::Clean, 0, Outcome::New, true, 0),
        MakeTrial(0, Kind::Fail, 1, Outcome::Safe, true),
        MakeTrial(0, Kind::Fail, 3, Outcome::Mixed, true),
        MakeTrial(0, Kind::Bitflip, 2, Outcome::FalseSuccess, false, 0), // the WRONG one
        MakeTrial(0, Kind::Powercut, 2, Outcome::Bricked, false, 137),
        MakeTrial(0, Kind::Powercut, 4, Outcome::Safe, true, 137),
        MakeTrial(1, Kind::Clean, 0, Outcome::New, true, 0),
        MakeTrial(1, Kind::Fail, 2, Outcome::Hang, true, 137),
        MakeTrial(1, Kind::Powercut, 1, Outcome::Bricked, false, 137),
    };
    // Trial 4 (the redboot power cut that bricked) is both retried and repaired, and trial 8 is
    // only retried. Reordering the list above moves these onto other trials.
    f.trials[4].retried = f.trials[4].repaired = true;
    f.trials[8].retried = true;
    f.trials[3].fault = "bitflip:write:any:1";
    return f;
}

// With QUALIFY_GOLDEN_UPDATE starting with '1', the output is written and nothing is compared, so
// such a run passes whenever the write succeeds.
void ExpectGolden(const std::string &name, const std::string &got) {
    const std::string path = std::string(QUALIFY_GOLDEN_DIR) + "/" + name;
    const char *update = getenv("QUALIFY_GOLDEN_UPDATE");
    if (update && *update == '1') {
        ASSERT_TRUE(WriteFile(path, got)) << path;
        return;
    }
    std::string want;
    ASSERT_TRUE(ReadFile(path, want)) << path << " is missing (QUALIFY_GOLDEN_UPDATE=1 writes it)";
    if (got == want)
        return;
    // the first line that differs, with its neighbours, says more than a blob
    const auto g = Lines(got), w = Lines(want);
    size_t i = 0;
    while (i < g.size() && i < w.size() && g[i] == w[i])
        ++i;
    ADD_FAILURE() << name << " differs from its golden file at line " << i + 1 << ":\n  want: "
                  << (i < w.size() ? w[i] : "(end)") << "\n  got:  " << (i < g.size() ? g[i] : "(end)");
}

// All three reports come from one fixture, and firstBad points into its own trial list at the
// bitflip trial that was counted as a success.
TEST(QualifyReportTest, SummaryJsonAndPictureMatchTheirGoldenFiles) {
    const Fixture f = MakeFixture();
    const Trial *firstBad = &f.trials[3];
    const std::vector<std::string> repro = {"devsim create /w/repro --profile redboot", "devsim run /w/repro --"};
    ExpectGolden("summary.txt", SummaryText(f.pkg, "quick", 75, f.profiles, f.trials, firstBad, repro));
    ExpectGolden("report.json", ReportJson(f.pkg, "quick", 75, 1, f.profiles, f.trials, firstBad, repro));
    ExpectGolden("qualify.svg", Svg(f.profiles, f.trials));
}

} // namespace
