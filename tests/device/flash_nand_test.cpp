// The raw NAND copies of the boot images on UBIFS appliances: written with
// the device's tools, and put back from the boot image backup when the
// install fails.
#include "tests/device/fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using vumo::device::Appliance;

namespace {

int CountOps(const std::vector<std::string> &journal, const std::string &prefix)
{
    int n = 0;
    for (const std::string &line : journal)
        n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

} // namespace

TEST(FlashNand, RawPartitionsGetThePackageImages)
{
    DEVICE_FIXTURE(a, {.profile = "ubifs"});
    ASSERT_EQ(a.Run(), 0) << a.LastStderr();
    const auto journal = a.RunJournal();
    for (const char *dev : {"mtd3", "mtd4", "mtd5"}) {
        // The whole device is erased first (block by block by the tool), then written.
        EXPECT_GT(CountOps(journal, std::string(dev) + " erase 0x0 "), 0) << dev;
        EXPECT_GT(CountOps(journal, std::string(dev) + " write 0x0 "), 0) << dev;
    }
    ASSERT_EQ(a.BootCheck(), 0) << a.LastStdout();
    for (const char *part : {"zImage", "rd.gz", "vendor"})
        EXPECT_THAT(a.LastStdout(), HasSubstr(std::string(part) + " holds image v5.1-1001"));
}

// The second write of the ramdisk's raw partition fails (not with EIO, which
// would only cost the tool the block): the kernel is already installed, the
// ramdisk half written. The partition gets back what the device booted
// before: the factory image, or the rd.bin of an earlier update (kept under
// its package name); the volume, which the new rd.bin never reached, keeps
// its files and list.
TEST(FlashNand, HalfWrittenRamdiskIsPutBackFromItsBackup)
{
    DEVICE_REQUIRE_ROOT();
    for (const bool updatedBefore : {false, true}) {
        SCOPED_TRACE(updatedBefore ? "after an earlier update" : "factory images");
        DEVICE_FIXTURE(a, {.profile = "ubifs", .packaged = false});
        if (updatedBefore) {
            ASSERT_EQ(a.Package({"--tag", "first"}), 0) << a.LastStderr();
            ASSERT_EQ(a.Run(), 0) << a.LastStderr();
        }
        ASSERT_EQ(a.BootCheck(), 0) << a.LastStdout();
        const std::string before = a.LastStdout();
        const std::string listScript = "mkdir -p /tmp/.t && /bin/mount -t ubifs ubi0:patch /tmp/.t && "
                                       "ls -A /tmp/.t && cat /tmp/.t/checksum.vumo; r=$?; /bin/umount /tmp/.t; "
                                       "exit $r";
        ASSERT_EQ(a.Exec({"/bin/sh", "-c", listScript}), 0);
        const std::string volume = a.LastStdout();

        ASSERT_EQ(a.Package({"--image", "rd.bin=300000", "--set", "buildnumber=1002", "--tag", "second"}), 0)
            << a.LastStderr();
        EXPECT_EQ(a.Run({}, {.faults = {"fail:write:mtd4:2:EROFS"}}), 16);
        const auto log = a.SysLogScrubbed();
        EXPECT_THAT(log, Contains("nand:N Failed do command [/usr/vumo/bin/nandwrite -m -p /dev/mtd4 rd.bin]"));
        EXPECT_THAT(log, Not(Contains(HasSubstr("boot_image:N Fail to restore"))));
        ASSERT_EQ(a.BootCheck(), 0) << a.LastStdout();
        EXPECT_EQ(a.LastStdout(), before);
        ASSERT_EQ(a.Exec({"/bin/sh", "-c", listScript}), 0);
        EXPECT_EQ(a.LastStdout(), volume);
    }
}

namespace {

// Raw NAND with factory bad blocks and worn pages (devsim's 128 KiB erase
// blocks: the kernel's partition has 32, the ramdisk's 64). Sizes are the
// package's images.
struct BadBlockRow {
    const char *name;
    std::vector<std::string> badBlocks; // devsim create --bad-block
    std::vector<std::string> package;
    std::vector<std::string> faults;
    int status;
    bool newImages; // else the ones the appliance booted before
    bool erased; // some raw partition was erased
    std::string logged; // a scrubbed system log line ("" none)
    std::string marked; // the blocks marked bad after the run, as MarkedBlocks gives them
};

const BadBlockRow kBadBlockRows[] = {
    // Marked, the block is skipped by the tool's read-back and the boot
    // loader alike; unmarked it would read back erased.
    {"WornPageMarkedAndWrittenAround", {}, {}, {"wear:write:mtd3:3:10"}, 0, true, true, "", "zImage=3"},
    // The kernel fits; the ramdisk (63 blocks and the reserve) does not fit
    // the 62 good ones, so neither partition is touched.
    {"TooFewGoodBlocksRefusedBeforeAnyErase",
     {"mtd4:10", "mtd4:20"},
     {"--image", "rd.bin=8257536"},
     {},
     16,
     false,
     false,
     "nand_image_fits:N [rd.bin] needs 63 erase blocks and 2 in reserve, MTD [/dev/mtd4] has 62 good ones",
     "rd.gz=10,20"},
    // The ramdisk leaves its partition only the reserve of two blocks, and
    // three wear out while it is written: the install fails after the
    // one-block kernel was written. The old kernel reaches block 10, whose
    // worn page the restore marks in turn.
    {"RestoreMarksAndWritesAroundToo",
     {},
     {"--image", "zImage=100000", "--image", "rd.bin=8126464"},
     {"wear:write:mtd4:3:10", "wear:write:mtd4:4:10", "wear:write:mtd4:5:10", "wear:write:mtd3:10:10"},
     16,
     false,
     true,
     "",
     "zImage=10 rd.gz=3,4,5"},
    // An image that fills its partition leaves no block to wear out: refused
    // before anything is erased, although every block is good.
    {"NoReserveRefusedBeforeAnyErase",
     {},
     {"--image", "rd.bin=8388608"},
     {},
     16,
     false,
     false,
     "nand_image_fits:N [rd.bin] needs 64 erase blocks and 2 in reserve, MTD [/dev/mtd4] has 64 good ones",
     ""},
    // The worn page is the block's first, where the bad-block marker goes:
    // marking reports failure (the kernel's table holds the mark), the write
    // fails, and the old kernel goes back around the block.
    {"MarkerPageWornOldImagesBack", {}, {}, {"wear:write:mtd3:3:0"}, 16, false, true, "", "zImage=3"},
};

void PrintTo(const BadBlockRow &row, std::ostream *os) { *os << row.name; }

class RawBadBlocks : public testing::TestWithParam<BadBlockRow> {};

// "zImage=3 rd.gz=10,20" from inspect's "NAND PART size=... bad_blocks=..."
// lines: the partitions with marked blocks.
std::string MarkedBlocks(Appliance &a)
{
    if (a.Devsim("inspect") != 0)
        return "inspect failed: " + a.LastStderr();
    std::string marked;
    std::istringstream lines(a.LastStdout());
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string nand, part, size, bad;
        words >> nand >> part >> size >> bad;
        if (nand == "NAND" && bad.rfind("bad_blocks=", 0) == 0 && bad != "bad_blocks=none")
            marked += (marked.empty() ? "" : " ") + part + "=" + bad.substr(11);
    }
    return marked;
}

} // namespace

TEST_P(RawBadBlocks, WritesAroundThemOrLeavesTheOldImages)
{
    const BadBlockRow &row = GetParam();
    std::vector<std::string> sets;
    for (const std::string &b : row.badBlocks)
        sets.push_back("--bad-block=" + b);
    DEVICE_FIXTURE(a, {.profile = "ubifs", .sets = sets, .packaged = false});
    ASSERT_EQ(a.BootCheck(), 0) << a.LastStdout();
    const std::string before = a.LastStdout();
    std::vector<std::string> package = {"--set", "buildnumber=1001"};
    package.insert(package.end(), row.package.begin(), row.package.end());
    ASSERT_EQ(a.Package(package), 0) << a.LastStderr();

    EXPECT_EQ(a.Run({}, {.faults = row.faults}), row.status) << a.LastStderr();
    if (!row.logged.empty()) {
        EXPECT_THAT(a.SysLogScrubbed(), Contains(row.logged));
    }
    const auto journal = a.RunJournal();
    int erases = 0;
    for (const char *dev : {"mtd3", "mtd4", "mtd5"})
        erases += CountOps(journal, std::string(dev) + " erase ");
    EXPECT_EQ(erases > 0, row.erased) << erases << " erase requests";
    EXPECT_EQ(MarkedBlocks(a), row.marked);
    ASSERT_EQ(a.BootCheck(), 0) << a.LastStdout();
    if (row.newImages) {
        for (const char *part : {"zImage", "rd.gz", "vendor"})
            EXPECT_THAT(a.LastStdout(), HasSubstr(std::string(part) + " holds image v5.1-1001"));
    } else {
        EXPECT_EQ(a.LastStdout(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RawBadBlocks, testing::ValuesIn(kBadBlockRows),
                         [](const testing::TestParamInfo<BadBlockRow> &param) {
                             return std::string(param.param.name);
                         });

// A ramdisk partition worn down update after update (three factory bad
// blocks, one more worn out by each write): every update writes around its
// worn block while the partition keeps a reserve beyond the image; the first
// one that would leave none is refused before anything is erased, and the
// appliance still boots the last images it was given.
TEST(FlashNand, WornToItsEndThenRefusedWhileItBoots)
{
    DEVICE_FIXTURE(a, {.profile = "ubifs",
                       .sets = {"--bad-block=mtd4:20", "--bad-block=mtd4:30", "--bad-block=mtd4:40"},
                       .packaged = false});
    int refusedAt = 0;
    for (int n = 1; n <= 5 && refusedAt == 0; ++n) {
        SCOPED_TRACE("update " + std::to_string(n));
        ASSERT_EQ(a.BootCheck(), 0) << a.LastStdout();
        const std::string before = a.LastStdout();
        const std::string build = std::to_string(1000 + n);
        // 58 of the 64 blocks; the partition keeps 2 in reserve.
        ASSERT_EQ(a.Package({"--image", "rd.bin=7602176", "--set", "buildnumber=" + build}), 0) << a.LastStderr();
        const int status = a.Run({}, {.faults = {"wear:write:mtd4:" + std::to_string(4 + n) + ":3"}});
        ASSERT_EQ(a.BootCheck(), 0) << a.LastStdout();
        if (status == 0) {
            EXPECT_THAT(a.LastStdout(), HasSubstr("rd.gz holds image v5.1-" + build));
            continue;
        }
        refusedAt = n;
        EXPECT_EQ(status, 16);
        EXPECT_THAT(a.SysLogScrubbed(), Contains("nand_image_fits:N [rd.bin] needs 58 erase blocks and 2 in reserve, "
                                                 "MTD [/dev/mtd4] has 59 good ones"));
        int erases = 0;
        for (const char *dev : {"mtd3", "mtd4", "mtd5"})
            erases += CountOps(a.RunJournal(), std::string(dev) + " erase ");
        EXPECT_EQ(erases, 0);
        EXPECT_EQ(a.LastStdout(), before);
    }
    EXPECT_EQ(refusedAt, 3);
    EXPECT_EQ(MarkedBlocks(a), "rd.gz=5,6,20,30,40");
}
