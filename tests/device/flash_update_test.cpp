// The RedBoot flash update in the appliance: partitions programmed and read
// back, FIS entries rewritten, erase steps, retries, roll-back from the
// partition backup, erase blocks moved to a grown image, locked chips.
#include "tests/device/fixtures.h"

#include <algorithm>
#include <cstdint>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using vumo::device::Appliance;
using vumo::device::FisEntry;

namespace {

// Directory on the volume holding the unpacked package; ExpectProgrammed and the kernel check
// after a failed roll-back read the image files from here to compare with the FIS entries.
constexpr const char *kPackageDir = "/volume1/upd@te";

// Bitwise CRC-32 in its common reflected form (polynomial 0xEDB88320, initial value all ones,
// final inversion), the value the FIS entries' crc32 field is compared with. An empty string gives
// ~0xFFFFFFFF = 0.
uint32_t Crc32(const std::string &data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is XORed in only after a 1 bit is shifted out, without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Returns the first entry with exactly that name by linear search. A missing name records a
// non-fatal failure and returns a value-initialized FisEntry, so the caller's field checks still
// run and fail against it instead of stopping the test.
FisEntry Entry(const std::vector<FisEntry> &fis, const std::string &name)
{
    for (const FisEntry &e : fis) {
        if (e.name == name)
            return e;
    }
    ADD_FAILURE() << "no FIS entry " << name;
    return {};
}

// The flash engine names its function with the line: "UPDTDoPatch(292): "
// and "flash_update:252(UPDTDoPatch) " become "UPDTDoPatch(N): " and
// "flash_update:N(UPDTDoPatch) ".
std::vector<std::string> FlashLog(const Appliance &a)
{
    // Both patterns are anchored at the line start and compiled once. The module pattern needs
    // lowercase letters or underscores before the colon, so it never matches a name like
    // UPDTDoPatch; the function pattern needs only letters before the parenthesis, so the
    // underscore in flash_update keeps it off a line the module pattern already rewrote.
    static const std::regex moduleLine(R"(^([a-z_]+):\d+\()");
    static const std::regex functionLine(R"(^([A-Za-z]+)\(\d+\):)");
    std::vector<std::string> lines;
    // Lines with no digits in either position, such as "updater:N ..." or "UPDTDoPatch: Finish
    // ...", pass through unchanged; each line is taken by value so it can be rewritten before it
    // is stored.
    for (std::string line : a.SysLogScrubbed()) {
        line = std::regex_replace(line, moduleLine, "$1:N(");
        line = std::regex_replace(line, functionLine, "$1(N):");
        lines.push_back(line);
    }
    return lines;
}

// Counts lines equal to text as a whole, not lines containing it, so callers pass the full
// normalized line.
int Count(const std::vector<std::string> &lines, const std::string &text)
{
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

// The FIS entry holds exactly the package's image.
void ExpectProgrammed(Appliance &a, const std::vector<FisEntry> &fis, const std::string &part, const std::string &file)
{
    // In a void helper the ASSERT below returns only from here and the test goes on. An empty
    // image is refused because its length 0 and CRC 0 would otherwise pass against an entry
    // holding zero length and CRC 0.
    std::string image = a.ReadVolumeFile(std::string(kPackageDir) + "/" + file);
    ASSERT_FALSE(image.empty()) << file;
    FisEntry e = Entry(fis, part);
    EXPECT_EQ(e.data_length, image.size()) << part;
    EXPECT_EQ(e.crc32, Crc32(image)) << part;
}

// Compares position by position, so the entries must also keep their order; the size check stops
// the helper before indexing past the shorter list. Name, base, size, data length and CRC are all
// compared.
void ExpectSameFis(const std::vector<FisEntry> &before, const std::vector<FisEntry> &after)
{
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].name, before[i].name);
        EXPECT_EQ(after[i].flash_base, before[i].flash_base) << before[i].name;
        EXPECT_EQ(after[i].size, before[i].size) << before[i].name;
        EXPECT_EQ(after[i].data_length, before[i].data_length) << before[i].name;
        EXPECT_EQ(after[i].crc32, before[i].crc32) << before[i].name;
    }
}

} // namespace

TEST(FlashUpdate, EveryNewImageIsProgrammedAndRecorded)
{
    // A boot loader of its own size: the package's default is the one on flash.
    DEVICE_FIXTURE(a, {.package = {"--image", "RedBoot.msys=200000"}});
    ASSERT_EQ(a.Run(), 0) << a.LastStderr();
    std::vector<FisEntry> fis = a.Fis();
    // Partition and file names differ for the ramdisk: the rd.gz entry must hold the package's
    // rd.bin.
    ExpectProgrammed(a, fis, "RedBoot", "RedBoot.msys");
    ExpectProgrammed(a, fis, "zImage", "zImage");
    ExpectProgrammed(a, fis, "rd.gz", "rd.bin");
    ExpectProgrammed(a, fis, "vendor", "vendor");
    // After a successful run the partition backup tree is gone.
    EXPECT_FALSE(a.Exists("/volume1/mtdb@ckup"));
    EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();

    const auto log = FlashLog(a);
    EXPECT_THAT(log, Contains("flashsize = 0x00800000, eraseblock = 0x00010000"));
    // Sizes print in decimal after "0x": 3145728 is 0x300000, the kernel partition's length,
    // starting at 0x40000.
    EXPECT_THAT(log, Contains(HasSubstr("PATCHINFO: part[zImage] file[zImage] start = [0x00040000] size[0x3145728]")));
    EXPECT_THAT(log, Contains("UPDTInitPatchInfo(N): file [RedBoot Config] not included in the patch package "));
    // A partition the package does not contain is still backed up before anything is written.
    EXPECT_THAT(log,
                Contains("UPDTBackupOldPartition(N): copy [/dev/mtd4] to [/volume1/mtdb@ckup/mtd_RedBoot Config]"));
    EXPECT_THAT(log, Contains("flash_update:N(UPDTDoPatch) Try to Erase MTD Partition(/dev/mtd1), [0/3]..."));
    EXPECT_THAT(log, Contains("flash_update:N(UPDTDoPatch) Try to Verify MTD Partition(/dev/mtd2), [0/3]..."));
    for (const char *part : {"RedBoot", "zImage", "rd.gz", "vendor"})
        EXPECT_THAT(log, Contains(std::string("UPDTDoPatch: Finish updating [") + part + "]"));
    EXPECT_THAT(log, Contains("UPDTDoPatch: skip updating [RedBoot Config]"));
    EXPECT_THAT(log, Contains("UPDTDoPatch: skip updating [FIS Directory]"));

    // The new geometry and FIS entry of each written partition, and only of those.
    const auto journal = a.RunJournal();
    int geometry = 0;
    int fisEntries = 0;
    for (const std::string &line : journal) {
        // Each comparison adds 1 or 0 to its count.
        geometry += line.find(" setgeometry ") != std::string::npos;
        fisEntries += line.find(" setfisentry ") != std::string::npos;
    }
    // Four each: RedBoot, zImage, rd.gz and vendor; RedBoot Config and FIS Directory, logged as
    // skipped, must get none.
    EXPECT_EQ(geometry, 4);
    EXPECT_EQ(fisEntries, 4);
}

TEST(FlashUpdate, ErasesInHalfMegabyteStepsThenSingleBlocks)
{
    DEVICE_FIXTURE(a, {.sets = {"flash.chip_size=0x1000000", "flash.erase_size=0x20000", "flash.zImage_size=0x520000",
                                "flash.rd.gz_size=0x480000", "flash.vendor_size=0x20000",
                                "flash.RedBoot_Config_size=0x20000", "flash.FIS_Directory_size=0x20000"},
                       .package = {"--without", "rd.bin", "--without", "vendor", "--without", "RedBoot.msys"}});
    ASSERT_EQ(a.Run(), 0) << a.LastStderr();
    std::vector<std::string> erases;
    for (const std::string &line : a.RunJournal()) {
        if (line.rfind("mtd1 erase ", 0) == 0)
            erases.push_back(line);
    }
    // The kernel partition is 0x520000 bytes: ten 512 KiB steps of 0x80000 reach 0x500000, and the
    // remaining 0x20000 is one 128 KiB erase block, eleven erases in all. Only mtd1 is collected,
    // since the package leaves the other images out.
    ASSERT_EQ(erases.size(), 11u) << testing::PrintToString(erases);
    for (int i = 0; i < 10; ++i) {
        char expected[64];
        // Offsets are i * 0x80000 in lowercase hex, so the second step is at 0x80000 and the tenth
        // at 0x480000.
        std::snprintf(expected, sizeof(expected), "mtd1 erase 0x%x 524288 ok", i * 0x80000);
        EXPECT_EQ(erases[static_cast<size_t>(i)], expected);
    }
    EXPECT_EQ(erases[10], "mtd1 erase 0x500000 131072 ok");
    EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
}

TEST(FlashUpdate, VerifyDifferenceIsRepairedOnTheSecondAttempt)
{
    DEVICE_FIXTURE(a, {});
    // The fault flips a bit in the first write to mtd1 only, so the second attempt writes clean
    // data and the run still ends with status 0.
    ASSERT_EQ(a.Run({}, {.faults = {"bitflip:write:mtd1:1"}}), 0) << a.LastStderr();
    const auto log = FlashLog(a);
    // The flipped bit sits in the middle of the first 16 KiB write: the
    // second 8 KiB round differs, its offset printed in decimal after "0x".
    EXPECT_THAT(log, Contains("flash_update:N(UPDTVerifyFile) compare file [/volume1/upd@te/zImage] vs [/dev/mtd1] "
                              "error at offset 0x8192"));
    // Exactly one line for attempt 0 and one for attempt 1 of every step shows the partition is
    // erased, written and verified again from the start, not only rewritten.
    for (const char *step : {"Erase", "Write", "Verify"}) {
        EXPECT_EQ(Count(log, std::string("flash_update:N(UPDTDoPatch) Try to ") + step +
                                 " MTD Partition(/dev/mtd1), [0/3]..."),
                  1);
        EXPECT_EQ(Count(log, std::string("flash_update:N(UPDTDoPatch) Try to ") + step +
                                 " MTD Partition(/dev/mtd1), [1/3]..."),
                  1);
    }
    EXPECT_THAT(log, Contains("UPDTDoPatch: Finish updating [zImage]"));
    ExpectProgrammed(a, a.Fis(), "zImage", "zImage");
    EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
}

TEST(FlashUpdate, ThreeFailedAttemptsRollTheFlashBack)
{
    DEVICE_FIXTURE(a, {});
    const std::vector<FisEntry> before = a.Fis(); // packaging leaves the flash alone
    // The first write of each attempt on the ramdisk fails; the kernel and
    // the boot loader before it are already rewritten by then.
    EXPECT_EQ(a.Run({}, {.faults = {"fail:write:mtd2:1", "fail:write:mtd2:2", "fail:write:mtd2:3"}}), 20);
    // The progress record pairs a stage letter with the negated exit status: P for the flash
    // update here, C when staging fails after it.
    EXPECT_EQ(a.ProgressRecord(), "P:-20");
    const auto log = FlashLog(a);
    EXPECT_THAT(log, Contains("flash_update:N(UPDTDoPatch) Try to Write MTD Partition(/dev/mtd2), [2/3]..."));
    EXPECT_THAT(log, Contains("flash_update:N(UPDTDoPatch) Try to Update [/dev/mtd2] 3 counts failed ..."));
    EXPECT_THAT(log, Contains("updater:N fail to patch new binaries!!"));
    EXPECT_THAT(log, Contains("UPDTRollBack: skip recoverying [RedBoot Config]"));
    // The kernel, already rewritten when the ramdisk failed, is copied back from its backup file.
    EXPECT_THAT(log, Contains("UPDTRollBack(N): copy [mtd_zImage] to [/dev/mtd1]"));
    EXPECT_THAT(log, Contains("flash_update:N(UPDTRollBack) VUMOMTDErasePartition(/dev/mtd3)..."));
    EXPECT_THAT(log, Not(Contains("updater:N UPDTRollBack() fail")));
    // Every field of every entry is as before the run, and the backup tree is removed after a
    // complete roll-back.
    ExpectSameFis(before, a.Fis());
    EXPECT_FALSE(a.Exists("/volume1/mtdb@ckup"));
    EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
}

TEST(FlashUpdate, GroupUpdateTakesNoBackupAndDoesNotRollBack)
{
    DEVICE_FIXTURE(a, {});
    // The same three failing ramdisk writes as with a normal run, and the same status 20.
    EXPECT_EQ(a.Run({"-g"}, {.faults = {"fail:write:mtd2:1", "fail:write:mtd2:2", "fail:write:mtd2:3"}}), 20);
    const auto log = FlashLog(a);
    // No line with "szCmd=" and none naming UPDTRollBack is how the log shows that neither backup
    // nor roll-back ran.
    EXPECT_THAT(log, Not(Contains(HasSubstr("szCmd="))));
    EXPECT_THAT(log, Not(Contains(HasSubstr("UPDTRollBack"))));
    // The kernel stays rewritten.
    ExpectProgrammed(a, a.Fis(), "zImage", "zImage");
    EXPECT_FALSE(a.Exists("/volume1/mtdb@ckup"));
}

TEST(FlashUpdate, StagingFailureRollsTheRewrittenFlashBack)
{
    DEVICE_FIXTURE(a, {.package = {"--bad-hda1"}});
    const std::vector<FisEntry> before = a.Fis(); // packaging leaves the flash alone
    // -x adds staging after the flash update; the update finishes, then the bad hda1 archive fails
    // staging with status 26.
    EXPECT_EQ(a.Run({"-x"}), 26);
    EXPECT_EQ(a.ProgressRecord(), "C:-26");
    const auto log = FlashLog(a);
    EXPECT_THAT(log, Contains("updater:N ==== Finish flash update ===="));
    // The roll-back runs although the flash update itself succeeded.
    EXPECT_THAT(log, Contains("UPDTRollBack: skip recoverying [FIS Directory]"));
    ExpectSameFis(before, a.Fis());
    EXPECT_FALSE(a.Exists("/volume1/mtdb@ckup"));
    EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
}

TEST(FlashUpdate, GrownImageTakesBlocksFromTheRamdisk)
{
    // One erase block more than the kernel partition holds.
    DEVICE_FIXTURE(a, {.package = {"--image", "zImage=" + std::to_string(0x300000 + 0x10000)}});
    ASSERT_EQ(a.Run(), 0) << a.LastStderr();
    const auto log = FlashLog(a);
    EXPECT_THAT(log, Contains("UPDTDoPatch(N): NEED RESIZE THE PARTITION"));
    std::vector<FisEntry> fis = a.Fis();
    // The kernel grows from 0x300000 to 0x310000 at base 0x40000, so the ramdisk starts one block
    // later at 0x40000 + 0x310000 = 0x350000 and shrinks by that block to 0x480000; vendor stays
    // at 0x350000 + 0x480000 = 0x7D0000.
    EXPECT_EQ(Entry(fis, "zImage").flash_base, 0x40000u);
    EXPECT_EQ(Entry(fis, "zImage").size, 0x310000u);
    EXPECT_EQ(Entry(fis, "rd.gz").flash_base, 0x350000u);
    EXPECT_EQ(Entry(fis, "rd.gz").size, 0x480000u);
    EXPECT_EQ(Entry(fis, "vendor").flash_base, 0x7D0000u);
    ExpectProgrammed(a, fis, "zImage", "zImage");
    ExpectProgrammed(a, fis, "rd.gz", "rd.bin");
    EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
}

TEST(FlashUpdate, UnchangedBootLoaderIsSkipped)
{
    DEVICE_FIXTURE(a, {.package = {"--same", "RedBoot.msys"}});
    const std::vector<FisEntry> before = a.Fis(); // packaging leaves the flash alone
    ASSERT_EQ(a.Run(), 0) << a.LastStderr();
    const auto log = FlashLog(a);
    EXPECT_THAT(log, Contains("Skipping RedBoot.msys due to the checksum matches"));
    // nblock[0] and fneedupdate[0] show no block of the boot loader is rewritten; its size
    // 0x262144 is 0x40000 in decimal, ending where the kernel starts.
    EXPECT_THAT(log, Contains(HasSubstr("PATCHINFO: part[RedBoot] file[RedBoot.msys] start = [0x00000000] "
                                        "size[0x262144] datalen=[0x0002E000] nblock[0] balance[1] fneedupdate[0]")));
    EXPECT_THAT(log, Contains("UPDTDoPatch: skip updating [RedBoot]"));
    // The CRC is unchanged because the boot loader was not written.
    EXPECT_EQ(Entry(a.Fis(), "RedBoot").crc32, Entry(before, "RedBoot").crc32);
}

TEST(FlashUpdate, LockedChipIsUnlockedAndProgrammed)
{
    DEVICE_FIXTURE(a, {.sets = {"locked=yes"}});
    ASSERT_EQ(a.Run(), 0) << a.LastStderr();
    std::vector<FisEntry> fis = a.Fis();
    ExpectProgrammed(a, fis, "zImage", "zImage");
    ExpectProgrammed(a, fis, "vendor", "vendor");
    // 3145728 bytes is 0x300000, the whole kernel partition.
    EXPECT_THAT(a.RunJournal(), Contains(HasSubstr("mtd1 unlock 0x0 3145728 ok")));
    EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
}

TEST(FlashUpdate, EraseBlockAboveHalfAMegabyteGivesUpAtOnce)
{
    // A 1 MiB erase block is larger than the 512 KiB erase step, so no step can cover a whole
    // block.
    DEVICE_FIXTURE(a, {.sets = {"flash.chip_size=0x1000000", "flash.erase_size=0x100000", "flash.RedBoot_size=0x100000",
                            "flash.zImage_size=0x400000", "flash.rd.gz_size=0x500000", "flash.vendor_size=0x100000",
                            "flash.RedBoot_Config_size=0x100000", "flash.FIS_Directory_size=0x100000"}});
    const std::vector<FisEntry> before = a.Fis(); // packaging leaves the flash alone
    EXPECT_EQ(a.Run(), 20);
    const auto log = FlashLog(a);
    // The error appears once and the kernel gives up after its first attempt ("1 counts"), not
    // three, before any write.
    EXPECT_EQ(Count(log, "flash_update:N(UPDTDoPatch) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase "
                         "Size!!"),
              1);
    EXPECT_THAT(log, Contains("flash_update:N(UPDTDoPatch) Try to Update [/dev/mtd1] 1 counts failed ..."));
    EXPECT_THAT(log, Not(Contains(HasSubstr("Try to Write MTD Partition"))));
    // The roll-back erases whole partitions and needs no steps.
    EXPECT_THAT(log, Not(Contains("updater:N UPDTRollBack() fail")));
    ExpectSameFis(before, a.Fis());
}

TEST(FlashUpdate, ErasedFisDirectoryStopsBeforeAnythingIsWritten)
{
    DEVICE_FIXTURE(a, {});
    // The FIS directory partition is erased before the run, leaving the updater no partition table
    // to read.
    ASSERT_EQ(a.Exec({"/usr/vumo/bin/flash_erase", "/dev/mtd5", "0", "0"}), 0) << a.LastStderr();
    EXPECT_EQ(a.Run(), 18);
    EXPECT_EQ(a.ProgressRecord(), "P:-18");
    const auto log = FlashLog(a);
    // Times(0) asserts that no line equals the partition count line, so the run stops before
    // counting partitions.
    EXPECT_THAT(log, Contains("updater:N number of partitions = [0]").Times(0));
    EXPECT_THAT(log, Contains("VUMOMTDGetPartitionInfo(N): parameter error"));
    EXPECT_THAT(log, Contains("updater:N fail to get partition info"));
    // No partition is erased or written before status 18 and P:-18 are reported.
    for (const std::string &line : a.RunJournal()) {
        EXPECT_EQ(line.find(" erase "), std::string::npos) << line;
        EXPECT_EQ(line.find(" write "), std::string::npos) << line;
    }
}

TEST(FlashUpdate, RollBackCarriesOnPastThePartitionItCannotRestore)
{
    DEVICE_FIXTURE(a, {});
    const std::vector<FisEntry> before = a.Fis(); // packaging leaves the flash alone
    // The kernel partition is erased in six steps by the update; the
    // roll-back's three erases of it (its attempts) fail.
    EXPECT_EQ(a.Run({}, {.faults = {"fail:write:mtd2:1", "fail:write:mtd2:2", "fail:write:mtd2:3",
                                    "fail:erase:mtd1:7", "fail:erase:mtd1:8", "fail:erase:mtd1:9"}}),
              20);
    // Six steps follow from 0x300000 / 0x80000, so the faults on erases 7 to 9 hit only the
    // roll-back.
    const auto log = FlashLog(a);
    EXPECT_THAT(log, Contains("UPDTRollBack: VUMOMTDErasePartition() fail"));
    EXPECT_THAT(log, Contains("flash_update:N(UPDTRollBack) Try to Restore [/dev/mtd1] 3 counts failed ..."));
    EXPECT_THAT(log, Contains("updater:N UPDTRollBack() fail"));
    // The ramdisk after it is put back all the same.
    EXPECT_THAT(log, Contains("UPDTRollBack(N): copy [mtd_rd.gz] to [/dev/mtd2]"));
    EXPECT_EQ(Entry(a.Fis(), "rd.gz").data_length, Entry(before, "rd.gz").data_length);
    // The kernel keeps its new FIS entry; the backup tree stays for the next run.
    std::string image = a.ReadVolumeFile(std::string(kPackageDir) + "/zImage");
    // The kernel entry holds the new image's length, not the old one, because its restore failed.
    EXPECT_EQ(Entry(a.Fis(), "zImage").data_length, image.size());
    EXPECT_NE(Entry(a.Fis(), "zImage").data_length, Entry(before, "zImage").data_length);
    EXPECT_THAT(log, Contains("updater:N backup kept in /volume1/mtdb@ckup"));
    EXPECT_TRUE(a.Exists("/volume1/mtdb@ckup/.unfinished"));
}

TEST(FlashUpdate, FailedRollBackKeepsTheBackupAndTheNextRunRepairs)
{
    DEVICE_FIXTURE(a, {});
    // The kernel's FIS entry cannot be written in any of its attempts; the
    // roll-back then cannot erase the kernel's partition in any of its
    // attempts and leaves the new kernel under the old entry.
    EXPECT_EQ(a.Run({}, {.faults = {"fail:setfisentry:any:1", "fail:setfisentry:any:2", "fail:setfisentry:any:3",
                                    "fail:erase:mtd1:7", "fail:erase:mtd1:8", "fail:erase:mtd1:9"}}),
              20);
    EXPECT_THAT(FlashLog(a), Contains("updater:N UPDTRollBack() fail"));
    EXPECT_TRUE(a.Exists("/volume1/mtdb@ckup/mtd_rd.gz"));
    // The new kernel under the old entry leaves the appliance unable to boot until the next run.
    EXPECT_NE(a.BootCheck(), 0);

    // A second run without faults programs both partitions and removes the backup tree.
    ASSERT_EQ(a.Run(), 0) << a.LastStderr();
    std::vector<FisEntry> fis = a.Fis();
    ExpectProgrammed(a, fis, "zImage", "zImage");
    ExpectProgrammed(a, fis, "rd.gz", "rd.bin");
    EXPECT_FALSE(a.Exists("/volume1/mtdb@ckup"));
    EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
}

TEST(FlashUpdate, BootLoaderGivesNoBlocksToGrownImages)
{
    // The kernel grows by a block and the ramdisk fills its partition: only
    // the boot loader would have a block to spare.
    DEVICE_FIXTURE(a, {.package = {"--without", "RedBoot.msys", "--image",
                                   "zImage=" + std::to_string(0x300000 + 0x10000), "--image",
                                   "rd.bin=" + std::to_string(0x490000)}});
    const std::vector<FisEntry> before = a.Fis(); // packaging leaves the flash alone
    // A 0x310000 kernel and a 0x490000 ramdisk need one block more than their partitions hold
    // (0x300000 + 0x490000), and the ramdisk has none to give, so resizing reports a negative
    // balance and the run exits 20.
    EXPECT_EQ(a.Run(), 20);
    EXPECT_THAT(FlashLog(a), Contains("ErrUPDTAdjustPartitionSize(N): negative balance"));
    // rfind(op, 0) is 0 only for a line starting with op, so no erase, write or geometry change of
    // the boot loader may appear.
    for (const std::string &line : a.RunJournal()) {
        for (const char *op : {"mtd0 erase ", "mtd0 write ", "mtd0 setgeometry "})
            EXPECT_NE(line.rfind(op, 0), 0u) << line;
    }
    ExpectSameFis(before, a.Fis());
    EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
}
