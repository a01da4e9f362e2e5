// The verdict of a qualify trial and where its fault plan puts the trials.
#include "devsim/sandbox/qualify_plan.h"

#include "devsim/sandbox/qualify_board.h"

#include <gtest/gtest.h>

using namespace devsim_qualify;

namespace {

TEST(QualifyPlanTest, ClassifiesARunByExitBootAndImages)
{
    // the package ships zImage; RedBoot stays as it was
    const Tags oldTag = {{"RedBoot", "factory"}, {"zImage", "factory"}, {"boot:zImage", "factory"}};
    const Tags newTag = {{"zImage", "v5.1-1001"}, {"boot:zImage", "v5.1-1001"}};
    const Tags before = oldTag;
    const Tags after = {{"RedBoot", "factory"}, {"zImage", "v5.1-1001"}, {"boot:zImage", "v5.1-1001"}};
    const Tags half = {{"RedBoot", "factory"}, {"zImage", "v5.1-1001"}, {"boot:zImage", "factory"}};
    const Tags torn = {{"RedBoot", "factory"}, {"zImage", ""}, {"boot:zImage", "factory"}};
    const Tags lost = {{"zImage", "v5.1-1001"}, {"boot:zImage", "v5.1-1001"}}; // RedBoot not seen
    const struct {
        bool hung;
        int status;
        bool bootable;
        Tags images;
        Outcome want;
    } cases[] = {
        {false, 0, true, after, Outcome::New},
        {false, 0, true, before, Outcome::FalseSuccess}, // success, nothing written
        {false, 0, true, half, Outcome::FalseSuccess},
        {false, 0, false, after, Outcome::FalseSuccess}, // success, does not boot
        {false, 0, true, lost, Outcome::FalseSuccess},
        {false, 5, true, before, Outcome::Safe},
        {false, 137, true, half, Outcome::Mixed},
        {false, 137, false, torn, Outcome::Bricked},
        {true, 137, true, before, Outcome::Hang},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Info(c.want).name);
        EXPECT_EQ(ClassifyRun(c.hung, c.status, c.bootable, c.images, oldTag, newTag), c.want);
    }
    // a damaged image in the package is expected nowhere: success with it is false
    const Tags damaged = {{"zImage", ""}};
    EXPECT_EQ(ClassifyRun(false, 0, true, torn, oldTag, damaged), Outcome::FalseSuccess);
}

std::vector<FlashOp> Ops(const std::string &kinds)
{ // e = erase, w = write, f = FIS rewrite
    std::vector<FlashOp> ops;
    int writes = 0;
    for (char k : kinds) {
        FlashOp o;
        o.index = static_cast<int>(ops.size()) + 1;
        o.operation = k == 'e' ? "erase" : k == 'w' ? "write" : "setfisentry";
        o.writeIndex = k == 'w' ? ++writes : 0;
        ops.push_back(o);
    }
    return ops;
}

TEST(QualifyPlanTest, QuickPlanSpreadsTenPointsAndCutsEveryFisRewrite)
{
    // 40 operations: erases, writes, a FIS rewrite in the middle and at the end
    const auto ops = Ops("eewwwwwwwwwwwwwwwwwfeewwwwwwwwwwwwwwwwwf");
    const auto quick = SamplePoints(ops, false);
    EXPECT_EQ(quick, (std::vector<int>{3, 7, 11, 15, 19, 20, 23, 27, 31, 35, 39, 40}));
    EXPECT_EQ(SamplePoints(ops, true).size(), ops.size());
    EXPECT_EQ(SamplePoints(Ops("ewwf"), false), (std::vector<int>{1, 2, 3, 4}));
    // bitflip needs a write: the next one after an erase, none for a FIS rewrite
    EXPECT_EQ(BitflipPoints(ops, {1, 3, 20, 21}), (std::vector<int>{3, 23}));
    EXPECT_TRUE(BitflipPoints(Ops("wwf"), {3}).empty());
}

// On UBIFS: a factory bad block at the first, middle and last block of each
// image's area and just past it, a worn page at the same blocks, in the
// middle of what the image programs there; the
// full plan takes every block of the area.
TEST(QualifyPlanTest, NandTrialsAtSampledBlocksOfEachImage)
{
    const mtdsim::Config ubifs = mtdsim::DefaultUbifsConfig();
    const std::map<std::string, uint64_t> images = {{"zImage", 1900000}, {"vendor", 4000}}; // 15 blocks, 1
    const std::vector<FlashOp> ops = {{1, 0, "mtd3", "erase", "0x0", "zImage", 131072},
                                      {2, 0, "mtd3", "erase", "0xe0000", "zImage", 131072},
                                      {3, 1, "mtd3", "write", "0x0", "zImage", 131072}};
    const struct {
        bool full;
        size_t bad, wear;
        std::vector<std::string> first; // the first trials, in order
        std::vector<int> opIndexes;
    } rows[] = {
        {false,
         6,
         4,
         {"bad-block:mtd3:1", "bad-block:mtd3:8", "bad-block:mtd3:15", "bad-block:mtd3:16", "wear:write:mtd3:1:32"},
         {1, 2, 3, 3, 1}},
        {true, 18, 16, {"bad-block:mtd3:1", "bad-block:mtd3:2"}, {1, 2}},
    };
    for (const auto &row : rows) {
        std::vector<Trial> trials;
        AddNandBlockTrials(trials, 4, ubifs, images, ops, row.full);
        size_t bad = 0, wear = 0;
        for (const Trial &trial : trials) {
            EXPECT_EQ(trial.profile, 4);
            bad += trial.kind == Kind::Bad;
            wear += trial.kind == Kind::Wear;
        }
        EXPECT_EQ(bad, row.bad) << row.full;
        EXPECT_EQ(wear, row.wear) << row.full;
        for (size_t i = 0; i < row.first.size() && i < trials.size(); ++i) {
            EXPECT_EQ(trials[i].fault, row.first[i]) << i;
            EXPECT_EQ(trials[i].opIndex, row.opIndexes[i]) << trials[i].fault;
        }
        EXPECT_EQ(trials.back().fault, "wear:write:mtd5:1:1") << "vendor programs two pages";
    }
}

} // namespace
