// The partition patch table: name look-ups, the fill from a FIS directory and
// the package's images, the boot loader comparison, and the moving of erase
// blocks to an image that outgrew its partition.
#include "flash/patch_info.h"
#include "flash/patch_info_internal.h"
#include "tests/support/log_capture.h"

#include <cstring>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace vumo::test;
using testing::Contains;
using testing::ElementsAre;

namespace {

// The entry is zeroed first, so shorter names are NUL-padded; bounding strnlen by the field's size
// lets a name fill the whole field with no terminator.
FIS_DIR_ENTRY Fis(const char *name, uint32_t base, uint32_t size, uint32_t length)
{
    FIS_DIR_ENTRY e{};
    std::memcpy(e.name, name, strnlen(name, sizeof(e.name)));
    e.flash_base = base;
    e.size = size;
    e.data_length = length;
    return e;
}

// The six partitions of an 8 MiB chip with 64 KiB blocks.
std::vector<FIS_DIR_ENTRY> Directory()
{
    // Sizes are 4 + 48 + 73 + 1 + 1 + 1 = 128 blocks of 0x10000, 0x800000 bytes in all, and each
    // partition starts where the previous one ends.
    return {Fis("RedBoot", 0x0, 0x40000, 0x2E000),          Fis("zImage", 0x40000, 0x300000, 0x1E4000),
            Fis("rd.gz", 0x340000, 0x490000, 0x3A2000),       Fis("vendor", 0x7D0000, 0x10000, 0x1000),
            Fis("RedBoot Config", 0x7E0000, 0x10000, 0x1000), Fis("FIS Directory", 0x7F0000, 0x10000, 0x10000)};
}

// "Name(123): text" -> "Name(N): text".
std::string ScrubFunctionLine(std::string text)
{
    // Only a first '(' followed by nothing but digits up to the first "):" is replaced; a line
    // without "):" comes back unchanged, and since npos is the largest size_t, a line without '('
    // fails open < close.
    size_t open = text.find('('), close = text.find("):");
    if (close != std::string::npos && open < close && text.find_first_not_of("0123456789", open + 1) == close)
        text.replace(open + 1, close - open - 1, "N");
    return text;
}

// "UPDTInitPatchInfo(187): x" -> "UPDTInitPatchInfo(N): x".
std::vector<std::string> FlashTexts()
{
    // Keeps the captured lines in order, with only the number in a leading function marker
    // replaced.
    std::vector<std::string> texts;
    for (const LogLine &line : LogLines())
        texts.push_back(ScrubFunctionLine(line.text));
    return texts;
}

PATCHINFO Record(const char *part, uint32_t start, uint32_t size, int32_t balance)
{
    // The file name is the partition name itself, so a record named RedBoot carries file
    // "RedBoot", not "RedBoot.msys", unless a test sets it.
    return PATCHINFO{part, part, start, 0, size, balance, 0, 0, 1};
}

// Works in a fresh directory holding the package's images, with the RedBoot
// layout's table and a 64 KiB erase block.
class PatchFill : public testing::Test {
protected:
    // The fill finds the package's images by name in the working directory, so each test runs
    // inside its own temporary directory.
    void SetUp() override
    {
        ASSERT_NE(getcwd(oldCwd_, sizeof(oldCwd_)), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        // gPatchInfo, its count and the erase block size are globals shared by every test, so each
        // test starts from the RedBoot layout's table.
        std::memcpy(gPatchInfo, gRedBootPatchInfo, sizeof(gRedBootPatchInfo));
        gPatchInfoCount = kRedBootPatchCount;
        gEraseBlockSize = 0x10000;
        ClearLog();
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(oldCwd_), 0);
        // Clearing the table keeps a later test from seeing this one's fill.
        std::memset(gPatchInfo, 0, sizeof(gPatchInfo));
        gPatchInfoCount = 0;
    }
    void Image(const char *name, size_t bytes) { WriteFile(dir_.file(name), std::string(bytes, 'x')); }
    const PATCHINFO &Part(int i) const { return gPatchInfo[i]; }

    TempDir dir_;
    char oldCwd_[4096] = {};
};

} // namespace

TEST(PatchLookup, DeviceMapAndFisNamesIgnoreCase)
{
    // Names resolve through gMtdDeviceMap, so the RedBoot layout's map is loaded first.
    std::memcpy(gMtdDeviceMap, gRedBootDeviceMap, sizeof(gRedBootDeviceMap));
    EXPECT_STREQ(SzUPDTGetDeviceByName("zImage"), "/dev/mtd1");
    EXPECT_STREQ(SzUPDTGetDeviceByName("redboot config"), "/dev/mtd4");
    EXPECT_STREQ(SzUPDTGetDeviceByName("FIS DIRECTORY"), "/dev/mtd5");
    ClearLog();
    // An unknown name and a null name each return null and log one line, in that order.
    EXPECT_EQ(SzUPDTGetDeviceByName("rd.bin"), nullptr);
    EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
    EXPECT_THAT(FlashTexts(), ElementsAre("SzUPDTGetDeviceByName(N): unknown partition name [rd.bin]",
                                          "SzUPDTGetDeviceByName(N): parameter error"));
    // With the map zeroed no name resolves.
    std::memset(gMtdDeviceMap, 0, sizeof(gMtdDeviceMap));
    EXPECT_EQ(SzUPDTGetDeviceByName("zImage"), nullptr);

    std::vector<FIS_DIR_ENTRY> fis = Directory();
    // A second, upper-case zImage is appended at index 6, after the first one at index 1.
    fis.push_back(Fis("ZIMAGE", 0, 0, 0));
    const int n = static_cast<int>(fis.size());
    EXPECT_EQ(GetIdxByName("zimage", fis.data(), n), 1); // the first match
    EXPECT_EQ(GetIdxByName("FIS Directory", fis.data(), n), 5);
    // A name filling all 16 bytes without a terminator still compares.
    std::memcpy(fis[3].name, "sixteen-chars-xx", 16);
    EXPECT_EQ(GetIdxByName("SIXTEEN-chars-xx", fis.data(), n), 3);
    ClearLog();
    // vendor's entry was overwritten by the 16-character name, so vendor is no longer found.
    EXPECT_EQ(GetIdxByName("vendor", fis.data(), n), -1);
    // With a count of 1 only RedBoot is searched.
    EXPECT_EQ(GetIdxByName("zImage", fis.data(), 1), -1); // only the entries counted
    EXPECT_EQ(GetIdxByName(nullptr, fis.data(), n), -1);
    EXPECT_EQ(GetIdxByName("zImage", nullptr, n), -1);
    EXPECT_THAT(FlashTexts(), ElementsAre("GetIdxByName(N): unknown partition name [vendor]",
                                          "GetIdxByName(N): unknown partition name [zImage]",
                                          "GetIdxByName(N): parameter error", "GetIdxByName(N): parameter error"));
}

TEST(PatchLookup, FixedPartitions)
{
    // Only vendor, RedBoot Config and FIS Directory are fixed, matched without regard to case but
    // otherwise exactly: a trailing blank, an empty name or null give 0.
    const std::pair<const char *, int> cases[] = {
        {"vendor", 1}, {"VENDOR", 1}, {"RedBoot Config", 1}, {"fis directory", 1}, {"RedBoot", 0},
        {"zImage", 0}, {"rd.gz", 0},  {"vendor ", 0},        {"", 0},              {nullptr, 0},
    };
    for (const auto &[name, fixed] : cases)
        EXPECT_EQ(UPDTIsFixedPartition(name), fixed) << (name ? name : "(null)");
}

TEST_F(PatchFill, ImagesPresentMissingAndTheirBlocks)
{
    // Sizes round up to whole blocks, so 0x10001 bytes take 2 blocks of 64 KiB, and zImage's
    // 48-block partition keeps 46 spare.
    Image("zImage", 0x10001); // one byte into a second block
    // rd.bin goes into the rd.gz partition: 73 blocks in 73 give balance 0.
    Image("rd.bin", 0x490000); // exactly its partition
    // 2 blocks in a 1-block partition give balance -1, which the fill records without failing.
    Image("vendor", 0x10001); // one byte more than its partition
    std::vector<FIS_DIR_ENTRY> fis = Directory();
    ASSERT_EQ(UPDTFillPatchInfo(fis.data(), static_cast<int>(fis.size())), 0);

    struct Expect {
        uint32_t start, size, datalen;
        int32_t balance, fneedupdate;
    };
    // Without RedBoot.msys the directory's data length of 0x2E000, 3 of 4 blocks, stays, giving
    // balance 1 and no update; RedBoot Config and FIS Directory have no image either and keep
    // their directory lengths.
    const Expect expected[] = {
        {0x0, 0x40000, 0x2E000, 1, 0}, // RedBoot.msys missing: left as it is
        {0x40000, 0x300000, 0x10001, 46, 1},
        {0x340000, 0x490000, 0x490000, 0, 1},
        {0x7D0000, 0x10000, 0x10001, -1, 1},
        {0x7E0000, 0x10000, 0x1000, 0, 0},
        {0x7F0000, 0x10000, 0x10000, 0, 0},
    };
    for (int i = 0; i < kRedBootPatchCount; ++i) {
        SCOPED_TRACE(Part(i).part);
        EXPECT_EQ(Part(i).start, expected[i].start);
        EXPECT_EQ(Part(i).size, expected[i].size);
        EXPECT_EQ(Part(i).datalen, expected[i].datalen);
        EXPECT_EQ(Part(i).balance, expected[i].balance);
        EXPECT_EQ(Part(i).blockdelta, 0);
        EXPECT_EQ(Part(i).fneedupdate, expected[i].fneedupdate);
        EXPECT_EQ(Part(i).frequired, 1);
    }
    const auto log = FlashTexts();
    // The fill logs the flash size it derived and the erase block size.
    EXPECT_THAT(log, Contains("flashsize = 0x00800000, eraseblock = 0x00010000"));
    EXPECT_THAT(log, Contains("UPDTInitPatchInfo(N): file [RedBoot.msys] not included in the patch package "));
    EXPECT_THAT(log, Contains("PATCHINFO: part[zImage] file[zImage] start = [0x00040000] size[0x3145728] "
                              "datalen=[0x00010001] nblock[2] balance[46] fneedupdate[1]"));
    EXPECT_THAT(log, Contains("PATCHINFO: part[RedBoot] file[RedBoot.msys] start = [0x00000000] size[0x262144] "
                              "datalen=[0x0002E000] nblock[3] balance[1] fneedupdate[0]"));
}

TEST_F(PatchFill, Refusals)
{
    struct Case {
        const char *what;
        std::vector<FIS_DIR_ENTRY> fis;
        std::vector<std::string> log; // expected lines, in order, after the flash size line
    };
    // Removing vendor makes its look-up fail, and the failure names its table index 3.
    std::vector<FIS_DIR_ENTRY> noVendor = Directory();
    noVendor.erase(noVendor.begin() + 3);
    // With the directory at RedBoot's own address the derived flash size is 0, which is refused.
    std::vector<FIS_DIR_ENTRY> dirBelow = Directory();
    dirBelow[5].flash_base = 0; // at RedBoot's address
    // Without a FIS Directory entry its size reads as 0, and the flash size is again 0.
    std::vector<FIS_DIR_ENTRY> noDir = Directory();
    noDir.pop_back();
    const Case cases[] = {
        {"missing partition", noVendor,
         {"GetIdxByName(N): unknown partition name [vendor]", "UPDTInitPatchInfo(N): get idx of partition 3 [vendor] fail"}},
        {"directory at RedBoot", dirBelow,
         {"UPDTInitPatchInfo(N): ulAddrMtd7 = 0, ulAddrMtd0 = 0, ulSizeMtd7 = 10000",
          "UPDTInitPatchInfo(N): flashsize == 0"}},
        {"no directory entry", noDir,
         {"UPDTInitPatchInfo(N): ulAddrMtd7 = 0, ulAddrMtd0 = 0, ulSizeMtd7 = 0", "UPDTInitPatchInfo(N): flashsize == 0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        EXPECT_EQ(UPDTFillPatchInfo(c.fis.data(), static_cast<int>(c.fis.size())), -1);
        std::vector<std::string> log = FlashTexts();
        ASSERT_GE(log.size(), c.log.size());
        // Only the last lines of the log are compared with the case's expected lines.
        EXPECT_EQ(std::vector<std::string>(log.end() - static_cast<long>(c.log.size()), log.end()), c.log);
    }
}

TEST_F(PatchFill, ImagesLargerThanTheFlash)
{
    // 124 + 3 + 1 + 1 + 1 = 130 blocks on a 128-block chip.
    Image("zImage", 124 * 0x10000);
    std::vector<FIS_DIR_ENTRY> fis = Directory();
    // With no ramdisk data the count is the kernel's 124 blocks, RedBoot's 3 from its directory
    // length, and one for each fixed partition.
    fis[2].data_length = 0; // the ramdisk holds nothing
    ClearLog();
    EXPECT_EQ(UPDTFillPatchInfo(fis.data(), static_cast<int>(fis.size())), -1);
    // The total is logged as a count of blocks.
    EXPECT_EQ(FlashTexts().back(), "UPDTInitPatchInfo(N): the binary size exceeds flash size limit(total = 130)");

    // One block less fits exactly.
    Image("zImage", 122 * 0x10000);
    ClearLog();
    // 122 + 3 + 1 + 1 + 1 = 128, the chip's whole block count, which is accepted.
    EXPECT_EQ(UPDTFillPatchInfo(fis.data(), static_cast<int>(fis.size())), 0);
}

TEST_F(PatchFill, PublicFillChecksItsArguments)
{
    std::vector<FIS_DIR_ENTRY> fis = Directory();
    // A null directory or a zero count is refused before anything is looked up.
    EXPECT_EQ(UPDTInitPatchInfo(nullptr, 6), -1);
    EXPECT_EQ(UPDTInitPatchInfo(fis.data(), 0), -1);
    // With the map cleared the FIS Directory has no device, so the fill cannot read its device
    // information.
    std::memset(gMtdDeviceMap, 0, sizeof(gMtdDeviceMap)); // no device for the directory
    EXPECT_EQ(UPDTInitPatchInfo(fis.data(), 6), -1);
    EXPECT_THAT(FlashTexts(), ElementsAre("UPDTInitPatchInfo(N): parameter error ", "UPDTInitPatchInfo(N): parameter error ",
                                          "SzUPDTGetDeviceByName(N): unknown partition name [FIS Directory]",
                                          "UPDTInitPatchInfo(N): fail to get device info"));
}

TEST(BootLoaderComparison, PaddedImageAgainstTheDevice)
{
    TempDir dir;
    // The 0x2E00-byte image is shorter than the 0x4000-byte device, so it is compared padded with
    // 0xFF up to the device's length.
    const std::string image(0x2E00, 'R');
    const std::string device = dir.file("mtd0");
    const std::string tmp = dir.file("imgbuff.tmp");
    WriteFile(dir.file("RedBoot.msys"), image);
    // The partition holds the image and erased flash behind it.
    WriteFile(device, image + std::string(0x4000 - image.size(), '\xFF'));
    EXPECT_EQ(UPDTBootLoaderMatches(dir.file("RedBoot.msys").c_str(), image.size(), device.c_str(), tmp.c_str()), 1);
    // The temporary copy is removed after the comparison.
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);

    // One byte differs, or the rest is not erased.
    std::string changed = image;
    changed[100] = 'r';
    WriteFile(dir.file("other"), changed);
    EXPECT_EQ(UPDTBootLoaderMatches(dir.file("other").c_str(), changed.size(), device.c_str(), tmp.c_str()), 0);
    // Zero bytes after the image are not erased flash, so the padded image no longer matches.
    WriteFile(device, image + std::string(0x4000 - image.size(), '\0'));
    EXPECT_EQ(UPDTBootLoaderMatches(dir.file("RedBoot.msys").c_str(), image.size(), device.c_str(), tmp.c_str()), 0);
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);

    // An image larger than the partition is compared as it is.
    WriteFile(device, image.substr(0, 0x1000));
    // 0x2E00 bytes against a 0x1000-byte device cannot match.
    EXPECT_EQ(UPDTBootLoaderMatches(dir.file("RedBoot.msys").c_str(), image.size(), device.c_str(), tmp.c_str()), 0);

    // A copy that cannot be made writes the boot loader.
    ClearLog();
    // A missing source makes the copy command end with status 1, which is logged, and the result
    // is 0.
    EXPECT_EQ(UPDTBootLoaderMatches(dir.file("absent").c_str(), 0, device.c_str(), tmp.c_str()), 0);
    EXPECT_TRUE(LogHas("patch_info:N fail to copy Image (" + dir.file("absent") +
                       ") to a temp file. WEXITSTATUS()=1"));

    // A checksum tool that cannot be started (no descriptor left for its
    // pipe) leaves the boot loader as it is; a copy left behind is removed.
    WriteFile(tmp, "left by an earlier run");
    ClearLog();
    // open returns the lowest free descriptor number; once it is closed and made the soft limit,
    // any new descriptor would need that number or a higher one, so none can be opened.
    const int lowestFree = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    rlimit none = files;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const int match = UPDTBootLoaderMatches(dir.file("other").c_str(), changed.size(), device.c_str(), tmp.c_str());
    // The limit is restored before any assertion, so a failure cannot leave later tests without
    // descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    // 1 comes back even though this image differs from the device.
    EXPECT_EQ(match, 1);
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);
    // That is the only line logged, and it carries no function marker.
    EXPECT_THAT(FlashTexts(), ElementsAre("Fail to get checksum of " + device + "\n"));
}

TEST(PatchAdjust, BlocksComeFromThePartitionWithMostSpareRoom)
{
    gEraseBlockSize = 0x10000;
    // zImage needs 2 more blocks; rd.gz has 5 spare, RedBoot 3.
    PATCHINFO table[] = {
        Record("RedBoot", 0x0, 0x40000, 3),          Record("zImage", 0x40000, 0x300000, -2),
        Record("rd.gz", 0x340000, 0x490000, 5),       Record("vendor", 0x7D0000, 0x10000, 9),
        Record("RedBoot Config", 0x7E0000, 0x10000, 9), Record("FIS Directory", 0x7F0000, 0x10000, 9),
        PATCHINFO{},
    };
    // Clearing fneedupdate first shows which records the adjustment marks.
    for (PATCHINFO &r : table)
        r.fneedupdate = 0;
    // rd.gz, with the most spare, gives zImage 2 blocks: zImage grows to 0x300000 + 0x20000 =
    // 0x320000, rd.gz starts 0x20000 later at 0x360000 with 0x470000 bytes and 3 spare left, and
    // blockdelta records +2 and -2; the fixed partitions' 9 spare are not drawn on.
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(table, 6), 0);
    struct Expect {
        uint32_t start, size;
        int32_t balance, blockdelta, fneedupdate;
    };
    const Expect expected[] = {
        {0x0, 0x40000, 3, 0, 0},
        {0x40000, 0x320000, 0, 2, 1},
        {0x360000, 0x470000, 3, -2, 1},
        {0x7D0000, 0x10000, 9, 0, 0},
        {0x7E0000, 0x10000, 9, 0, 0},
        {0x7F0000, 0x10000, 9, 0, 0},
    };
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(table[i].part);
        EXPECT_EQ(table[i].start, expected[i].start);
        EXPECT_EQ(table[i].size, expected[i].size);
        EXPECT_EQ(table[i].balance, expected[i].balance);
        EXPECT_EQ(table[i].blockdelta, expected[i].blockdelta);
        EXPECT_EQ(table[i].fneedupdate, expected[i].fneedupdate);
    }
}

TEST(PatchAdjust, PartitionBetweenDonorAndTakerMovesAndIsRewritten)
{
    gEraseBlockSize = 0x10000;
    // The boot loader gives a block to the ramdisk; the kernel in between only moves.
    PATCHINFO table[] = {
        Record("RedBoot", 0x0, 0x40000, 3), Record("zImage", 0x40000, 0x300000, 0),
        Record("rd.gz", 0x340000, 0x490000, -1), Record("vendor", 0x7D0000, 0x10000, 0), PATCHINFO{},
    };
    for (PATCHINFO &r : table)
        r.fneedupdate = 0;
    // Here RedBoot's file is "RedBoot", not "RedBoot.msys", so it may give: it shrinks to 0x30000,
    // zImage keeps its size but starts at 0x30000, and rd.gz starts at 0x330000 with 0x4A0000
    // bytes, still ending at vendor's 0x7D0000.
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(table, 4), 0);
    EXPECT_EQ(table[0].size, 0x30000u);
    EXPECT_EQ(table[0].fneedupdate, 1);
    EXPECT_EQ(table[1].start, 0x30000u);
    EXPECT_EQ(table[1].size, 0x300000u);
    // A partition that only moves is still marked for rewriting.
    EXPECT_EQ(table[1].fneedupdate, 1);
    EXPECT_EQ(table[2].start, 0x330000u);
    EXPECT_EQ(table[2].size, 0x4A0000u);
    EXPECT_EQ(table[3].start, 0x7D0000u);
    // vendor lies past the taker, so it neither moves nor is rewritten.
    EXPECT_EQ(table[3].fneedupdate, 0);
}

// The first record is the donor to beat whatever its own balance; a later one
// must have strictly more spare blocks to take its place.
TEST(PatchAdjust, DonorTiesAndAShortFirstRecord)
{
    gEraseBlockSize = 0x10000;
    struct Case {
        const char *what;
        int32_t balances[3]; // RedBoot, zImage, rd.gz
        uint32_t starts[3];
        uint32_t sizes[3];
        int32_t fneedupdate[3];
    };
    // In the tie, RedBoot and rd.gz both have 2 spare and RedBoot stays the donor, so zImage
    // starts one block lower and rd.gz is untouched; in the second case zImage (0) and then rd.gz
    // (1) each beat RedBoot's -1, so rd.gz gives, RedBoot grows to 0x50000, zImage moves to
    // 0x50000 and rd.gz starts at 0x350000 with 0x480000 bytes.
    const Case cases[] = {
        {"tie keeps the boot loader", {2, -1, 2}, {0x0, 0x30000, 0x340000}, {0x30000, 0x310000, 0x490000}, {1, 1, 0}},
        {"short boot loader takes from the ramdisk",
         {-1, 0, 1},
         {0x0, 0x50000, 0x350000},
         {0x50000, 0x300000, 0x480000},
         {1, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PATCHINFO table[] = {
            Record("RedBoot", 0x0, 0x40000, c.balances[0]),
            Record("zImage", 0x40000, 0x300000, c.balances[1]),
            Record("rd.gz", 0x340000, 0x490000, c.balances[2]),
            Record("vendor", 0x7D0000, 0x10000, 9),
            PATCHINFO{},
        };
        for (PATCHINFO &r : table)
            r.fneedupdate = 0;
        ASSERT_EQ(ErrUPDTAdjustPartitionSize(table, 4), 0);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(table[i].part);
            // Every negative balance has been brought to zero or above.
            EXPECT_GE(table[i].balance, 0);
            EXPECT_EQ(table[i].start, c.starts[i]);
            EXPECT_EQ(table[i].size, c.sizes[i]);
            EXPECT_EQ(table[i].fneedupdate, c.fneedupdate[i]);
        }
        EXPECT_EQ(table[3].start, 0x7D0000u);
        EXPECT_EQ(table[3].fneedupdate, 0);
    }
}

TEST(PatchAdjust, NoSpareBlockOutsideTheFixedPartitions)
{
    gEraseBlockSize = 0x10000;
    PATCHINFO table[] = {
        Record("RedBoot", 0x0, 0x40000, 0),         Record("zImage", 0x40000, 0x300000, -1),
        Record("rd.gz", 0x340000, 0x490000, 0),     Record("vendor", 0x7D0000, 0x10000, 5),
        Record("RedBoot Config", 0x7E0000, 0x10000, 5), PATCHINFO{},
    };
    ClearLog();
    // Only the fixed partitions have spare blocks, so the one block zImage needs cannot be found
    // and -1 is returned.
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(table, 5), -1);
    EXPECT_THAT(FlashTexts(), ElementsAre("ErrUPDTAdjustPartitionSize(N): negative balance"));
    // The fixed vendor record keeps its 5 spare.
    EXPECT_EQ(table[3].balance, 5);
}

// The boot loader record is passed over however much room it has: the kernel
// takes its block from the ramdisk, or finds none at all.
TEST(PatchAdjust, BootLoaderNeverGivesBlocks)
{
    gEraseBlockSize = 0x10000;
    // With file set to "RedBoot.msys", RedBoot's 3 spare are never used: one spare ramdisk block
    // covers the kernel and gives 0, while none gives -1.
    const std::vector<std::pair<int32_t, int>> cases = {{1, 0}, {0, -1}}; // ramdisk's spare blocks, result
    for (const auto &[ramdiskSpare, result] : cases) {
        PATCHINFO table[] = {
            Record("RedBoot", 0x0, 0x40000, 3), Record("zImage", 0x40000, 0x300000, -1),
            Record("rd.gz", 0x340000, 0x490000, ramdiskSpare), Record("vendor", 0x7D0000, 0x10000, 9), PATCHINFO{},
        };
        table[0].file = "RedBoot.msys";
        EXPECT_EQ(ErrUPDTAdjustPartitionSize(table, 4), result) << ramdiskSpare;
        // In both cases the boot loader record keeps its balance, delta and size.
        EXPECT_EQ(table[0].balance, 3);
        EXPECT_EQ(table[0].blockdelta, 0);
        EXPECT_EQ(table[0].size, 0x40000u);
    }
}
