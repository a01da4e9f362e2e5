// The raw images are checked against their partitions' good blocks before
// anything is erased. The block counts are scripted per device; the device
// tools through the command runner's shell, which records what ran.
#include "core/execute_internal.h"
#include "flash/nand.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

using namespace vumo::test;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

constexpr uint32_t kBlock = 0x20000;

std::map<std::string, NAND_GOOD_BLOCKS> gDevices; // a device missing here cannot be counted
std::vector<std::string> gCommands;

int ScriptedGoodBlocks(const char *dev, NAND_GOOD_BLOCKS *blocks)
{
    auto it = gDevices.find(dev);
    if (it == gDevices.end())
        return -1;
    *blocks = it->second;
    return 0;
}

int RecordingShell(const char *command)
{
    gCommands.push_back(command);
    return 0;
}

class NandFit : public testing::Test {
protected:
    void SetUp() override
    {
        ClearLog();
        gDevices.clear();
        gCommands.clear();
        beforeQuery_ = UPDTNandSetGoodBlocksQuery(ScriptedGoodBlocks);
        beforeShell_ = UPDTSetShell(RecordingShell);
    }
    void TearDown() override
    {
        UPDTNandSetGoodBlocksQuery(beforeQuery_);
        UPDTSetShell(beforeShell_);
    }
    std::string Image(const char *name, uint64_t size)
    {
        const std::string path = dir_.file(name);
        WriteFile(path, std::string(size, 'i'));
        return path;
    }
    // The log line of a refusal, with the image's directory as "D".
    std::vector<std::string> Refusals() const
    {
        std::vector<std::string> texts;
        for (std::string text : ScrubbedTexts()) {
            for (size_t at; (at = text.find(dir_.path())) != std::string::npos;)
                text.replace(at, dir_.path().size(), "D");
            texts.push_back(text);
        }
        return texts;
    }

    TempDir dir_;
    UPDTNandGoodBlocksQuery beforeQuery_ = nullptr;
    UPDTShell beforeShell_ = nullptr;
};

struct FitRow {
    const char *name;
    NAND_GOOD_BLOCKS blocks;
    bool countable;
    uint64_t imageSize;
    int result;
    std::string logged; // "": nothing
};

// The refusal of an image; with a reserve, the install's.
std::string Needs(int blocks, int good, int reserve = 0)
{
    const std::string kept = reserve > 0 ? " and " + std::to_string(reserve) + " in reserve" : "";
    return "nand_image_fits:N [D/zImage] needs " + std::to_string(blocks) + " erase blocks" + kept +
           ", MTD [/dev/mtd3] has " + std::to_string(good) + " good ones";
}

const std::string kUncounted = "nand_image_fits:N Fail to count the good blocks of MTD [/dev/mtd3] for [D/zImage]";

const FitRow kFitRows[] = {
    {"ExactlyTheGoodBlocks", {kBlock, 24, 24}, true, 24ull * kBlock, 0, ""},
    {"OneByteIntoABlockTooMany", {kBlock, 24, 24}, true, 24ull * kBlock + 1, -1, Needs(25, 24)},
    // The partition has room for the image, its good blocks do not.
    {"MarkedBlocksDoNotCount", {kBlock, 24, 22}, true, 23ull * kBlock, -1, Needs(23, 22)},
    {"UncountablePartition", {}, false, 1, -1, kUncounted},
    {"NoEraseBlockSize", {0, 0, 0}, true, 1, -1, kUncounted},
};

void PrintTo(const FitRow &row, std::ostream *os) { *os << row.name; }

class NandFitRows : public NandFit, public testing::WithParamInterface<FitRow> {};

} // namespace

// A refused image is never erased over; one that fits is erased and then
// written with bad-block marking.
TEST_P(NandFitRows, ProgramOnlyWhatFits)
{
    const FitRow &row = GetParam();
    if (row.countable)
        gDevices["/dev/mtd3"] = row.blocks;
    const std::string image = Image("zImage", row.imageSize);
    EXPECT_EQ(UPDTProgramNandImage("zImage", image.c_str()), row.result);
    if (row.result == 0) {
        EXPECT_THAT(gCommands, ElementsAre("/usr/vumo/bin/flash_erase /dev/mtd3 0 0",
                                           "/usr/vumo/bin/nandwrite -m -p /dev/mtd3 " + image));
    } else {
        EXPECT_THAT(gCommands, IsEmpty());
    }
    std::vector<std::string> logged;
    if (!row.logged.empty())
        logged.push_back(row.logged);
    EXPECT_EQ(Refusals(), logged);
}

INSTANTIATE_TEST_SUITE_P(Rows, NandFitRows, testing::ValuesIn(kFitRows),
                         [](const testing::TestParamInfo<FitRow> &param) { return std::string(param.param.name); });

// The whole table is checked before the install erases anything: the ramdisk
// that does not fit is found although the kernel before it fits, an image not
// being updated or without a raw partition is not asked about.
TEST_F(NandFit, TableRefusedAsAWhole)
{
    gDevices["/dev/mtd3"] = {kBlock, 24, 24};
    gDevices["/dev/mtd4"] = {kBlock, 8, 7};
    gDevices["/dev/mtd5"] = {kBlock, 4, 0};
    const std::string kernel = Image("zImage", 2 * kBlock);
    const std::string ramdisk = Image("rd.bin", 7 * kBlock + 1);
    const std::string vendor = Image("vendor", kBlock);
    const std::string loader = Image("RedBoot", 64 * kBlock);
    PATCHINFO table[] = {
        {"zImage", kernel.c_str(), 0, 0, 0, 0, 0, 1, 1},
        {"rd.gz", ramdisk.c_str(), 0, 0, 0, 0, 0, 1, 1},
        {"vendor", vendor.c_str(), 0, 0, 0, 0, 0, 0, 0},
        {"RedBoot", loader.c_str(), 0, 0, 0, 0, 0, 1, 0},
    };
    EXPECT_EQ(UPDTNandImagesFit(table, 4), -1);
    EXPECT_THAT(Refusals(),
                ElementsAre("nand_image_fits:N [D/rd.bin] needs 8 erase blocks and 1 in reserve, MTD [/dev/mtd4] has "
                            "7 good ones"));
    table[1].fneedupdate = 0;
    ClearLog();
    EXPECT_EQ(UPDTNandImagesFit(table, 4), 0);
    EXPECT_THAT(Refusals(), IsEmpty());
    EXPECT_THAT(gCommands, IsEmpty());
}

// Before the install, each partition must keep good blocks beyond its image
// (2 % of its blocks, at least one): a block that wears out during the write
// then still leaves room for the new image or the old one. A restore asks
// only that the image fits (the rows above).
TEST_F(NandFit, InstallKeepsAReserve)
{
    constexpr uint32_t kSmall = 512; // keeps the images small
    struct Case {
        NAND_GOOD_BLOCKS blocks;
        uint64_t imageBlocks;
        int reserve;
        bool fits;
    };
    const Case cases[] = {
        {{kSmall, 24, 24}, 23, 1, true},    {{kSmall, 24, 24}, 24, 1, false}, // fills the partition: no block to spare
        {{kSmall, 100, 100}, 99, 2, false}, {{kSmall, 101, 101}, 98, 3, true}, // 2 % rounded up
        {{kSmall, 101, 100}, 98, 3, false}, {{kSmall, 2048, 2048}, 2008, 41, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.blocks.blocks) + " blocks, " + std::to_string(c.blocks.good) + " good, image " +
                     std::to_string(c.imageBlocks));
        ClearLog();
        gDevices["/dev/mtd3"] = c.blocks;
        const std::string image = Image("zImage", c.imageBlocks * kSmall);
        PATCHINFO table[] = {{"zImage", image.c_str(), 0, 0, 0, 0, 0, 1, 1}};
        EXPECT_EQ(UPDTNandImagesFit(table, 1), c.fits ? 0 : -1);
        std::vector<std::string> logged;
        if (!c.fits)
            logged.push_back(Needs(static_cast<int>(c.imageBlocks), static_cast<int>(c.blocks.good), c.reserve));
        EXPECT_EQ(Refusals(), logged);
    }
    EXPECT_THAT(gCommands, IsEmpty());
}

// The install checks its whole table, then writes each image without asking
// for the good blocks again: here they cannot even be counted.
TEST_F(NandFit, FittedImageIsNotCountedAgain)
{
    const std::string image = Image("zImage", kBlock);
    EXPECT_EQ(UPDTProgramFittedNandImage("zImage", image.c_str()), 0);
    EXPECT_THAT(gCommands, ElementsAre("/usr/vumo/bin/flash_erase /dev/mtd3 0 0",
                                       "/usr/vumo/bin/nandwrite -m -p /dev/mtd3 " + image));
    EXPECT_THAT(Refusals(), IsEmpty());
}
