// The verdict of a qualify trial and where its fault plan puts the trials.
#include "devsim/qualify/qualify_plan.h"

#include "devsim/qualify/qualify_board.h"
#include "devsim/qualify/qualify_trial.h"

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

// A package run after an earlier one (v5.1-1001, with its fault): judged
// against the images from before the earlier run and the package's own.
TEST(QualifyPlanTest, AfterAnEarlierPackageOnlyItsOwnOrTheOldImagesPass)
{
    const Tags oldTag = {{"RedBoot", "factory"}, {"zImage", "factory"}, {"rd.gz", "factory"}};
    const Tags newTag = {{"zImage", "v5.1-1002"}, {"rd.gz", "v5.1-1002"}};
    const Tags old = oldTag;
    const Tags fixed = {{"RedBoot", "factory"}, {"zImage", "v5.1-1002"}, {"rd.gz", "v5.1-1002"}};
    const Tags earlier = {{"RedBoot", "factory"}, {"zImage", "v5.1-1001"}, {"rd.gz", "v5.1-1001"}};
    const Tags mix = {{"RedBoot", "factory"}, {"zImage", "v5.1-1002"}, {"rd.gz", "v5.1-1001"}};
    const struct {
        const char *what;
        int status;
        bool bootable;
        Tags images;
        Outcome want;
        bool acceptable;
    } cases[] = {
        {"installed", 0, true, fixed, Outcome::New, true},
        {"refused, the old images back", 10, true, old, Outcome::Safe, true},
        {"success over the earlier images", 0, true, earlier, Outcome::FalseSuccess, false},
        {"failed, the earlier images stay", 20, true, earlier, Outcome::Mixed, false},
        {"failed half way", 20, true, mix, Outcome::Mixed, false},
        {"failed, unbootable", 20, false, mix, Outcome::Bricked, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = ClassifyRun(false, c.status, c.bootable, c.images, oldTag, newTag);
        EXPECT_EQ(outcome, c.want);
        EXPECT_EQ(AcceptableAfter(outcome), c.acceptable);
    }
    EXPECT_FALSE(AcceptableAfter(Outcome::Hang));
}

std::vector<FlashOp> Ops(const std::string &kinds)
{ // e = erase, w = write, f = FIS rewrite
    std::vector<FlashOp> ops;
    int writes = 0;
    for (char k : kinds) {
        FlashOp o;
        o.index = static_cast<int>(ops.size()) + 1;
        o.dev = "mtd1";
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

// The disks an update writes are places too, a few per disk: the middle
// and the last flush of the disk's first and last burst; each cut or failed
// by its own count of that disk's flushes that write something back (their
// writes and empty flushes do not repeat from run to run), the flash by
// `mutating:any`. Bit flips stay on the flash.
TEST(QualifyPlanTest, DiskPlacesAreAFewPerDiskCountedOnTheirOwn)
{
    const std::vector<std::string> journal = {
        "# devsim run",
        "sda3 write 0x400 1024 ok time_ns=0", // the session's mount
        "sda3 flush 0x0 4096 ok time_ns=0",
        "# disksim: the run's program has started, disk faults count from here",
        "sda3 write 0x1000 4096 ok time_ns=0",
        "sda3 flush 0x0 4096 ok time_ns=0", // 1
        "sda3 write 0x2000 4096 ok time_ns=0",
        "sda3 read 0x2000 4096 ok time_ns=0",
        "sda3 flush 0x0 0 ok time_ns=0", // nothing written back: no place
        "sda3 flush 0x0 4096 ok time_ns=0", // 2
        "sda3 write 0x3000 4096 ok time_ns=0",
        "sda3 flush 0x0 4096 ok time_ns=0", // 3
        "mtd4 read 0x0 2048 ok time_ns=0",
        "mtd4 erase 0x0 131072 ok time_ns=0", // 4
        "mtd4 write 0x0 2048 ok time_ns=0", // 5
        "ubi0_patch write 0x0 4096 ok time_ns=0",
        "ubi0_patch flush 0x0 4096 ok time_ns=0", // 6
        "mtd4 write 0x800 2048 ok time_ns=0", // 7
        "sda3 write 0x5000 4096 ok time_ns=0",
        "sda3 flush 0x0 8192 ok time_ns=0", // 8
        "sda3 flush 0x0 4096 ok time_ns=0", // 9
    };
    const auto ops = MutatingOps(journal, 1, true);
    ASSERT_EQ(ops.size(), 9u);
    EXPECT_EQ(ops[5].part, "UBIFS boot volume");
    EXPECT_EQ(StorageOf(ops[4].dev, true), "NAND");
    EXPECT_EQ(SamplePoints(ops, false), (std::vector<int>{2, 3, 4, 5, 6, 7, 9}));
    const struct {
        const char *action;
        int op;
        const char *fault;
    } rows[] = {
        {"powercut", 2, "powercut:flush:sda3:2"}, {"powercut", 9, "powercut:flush:sda3:5"},
        {"fail", 8, "fail:flush:sda3:4:EIO"},     {"powercut", 6, "powercut:flush:ubi0_patch:1"},
        {"fail", 5, "fail:mutating:any:2:EIO"},   {"powercut", 7, "powercut:mutating:any:3"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(PlaceFault(row.action, ops[row.op - 1]), row.fault);
        // a brick is the design's window on the raw flash only
        Trial cut;
        cut.kind = Kind::Powercut;
        cut.fault = row.fault;
        cut.outcome = Outcome::Bricked;
        cut.after.images = {{"rd.gz", "factory"}, {"boot:rd.gz", ""}};
        EXPECT_EQ(IsBad(cut), IsDiskOp(ops[row.op - 1])) << row.fault;
        // unless the disk was written back while a raw partition was
        cut.after.images = {{"rd.gz", ""}, {"boot:rd.gz", "factory"}};
        EXPECT_FALSE(IsBad(cut)) << row.fault;
    }
    // the next flash write, past the disks'; none from a disk's place
    EXPECT_EQ(BitflipPoints(ops, {2, 4, 6}), (std::vector<int>{5}));
    EXPECT_EQ(ops[6].writeIndex, 2);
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
