// The board's nandsim parameters: the partitions in erase blocks, the pages
// the images use, and each fault as the weak block or page it becomes.
#include "devsim/appliance/board_nand.h"

#include <gtest/gtest.h>

namespace {

TEST(BoardNandTest, LinesFromLayoutImagesAndFaults)
{
    // zImage 4 MiB, rd.gz 8 MiB, vendor 1 MiB: 32, 64 and 8 blocks of 128 KiB
    const mtdsim::Config ubifs = mtdsim::DefaultUbifsConfig();
    const uint64_t used[3] = {0, 1, 2049};
    const std::string head = "NAND_PAGES_3=0\nNAND_PAGES_4=1\nNAND_PAGES_5=2\nNAND_ID=0x20,0xf1,0x80,0x15\n"
                             "NAND_PAGE=2048\nNAND_PARTS=32,64,8\n";
    const std::string tail = "UBI_PATCH_MB=24\nUBI_ROOTFS_MB=40\n";
    const struct {
        std::vector<std::string> faults;
        int status;
        std::string nandFaults;
    } rows[] = {
        {{}, 0, ""},
        // the second block of rd.gz, the first of the chip's 33rd
        {{"fail:erase:mtd4:2"}, 0, "weakblocks=33:0"},
        // the first page of zImage's first block and of vendor's third
        {{"fail:write:mtd3:1", "fail:write:mtd5:3:EIO"}, 0, "weakpages=0:0,6272:0"},
        {{"fail:write:mtd3:1", "fail:erase:mtd4:2"}, 0, "weakblocks=33:0 weakpages=0:0"},
        // worn: the same blocks, and page 10 of vendor's third block
        {{"wear:erase:mtd4:2"}, 0, "weakblocks=33:0"},
        {{"wear:write:mtd5:3:10"}, 0, "weakpages=6282:0"},
        {{"wear:write:mtd3:1:64"}, 3, ""},
        // vendor's old image goes through its first two pages: the first
        // program of the run is the page's second
        {{"wear:write:mtd5:1:1", "wear:write:mtd5:1:2"}, 0, "weakpages=6145:1,6146:0"},
        {{"wear:erase:mtd3:33"}, 3, ""},
        // reads see bit flips the ECC corrects: nandsim's are chip-wide
        {{"ecc:read:mtd4:1"}, 0, "bitflips=1"},
        {{"wear:erase:mtd4:2", "ecc:read:any:1"}, 0, "weakblocks=33:0 bitflips=1"},
        {{"ecc:read:mtd4:2"}, 3, ""},
        {{"ecc:read:mtd1:1"}, 3, ""},
        // nothing else has a counterpart on the board's NAND
        {{"bitflip:write:mtd3:1"}, 3, ""},
        {{"fail:read:mtd3:1"}, 3, ""},
        {{"fail:erase:mtd1:1"}, 3, ""},
        {{"fail:erase:mtd3:1:EPERM"}, 3, ""},
        {{"fail:mutating:any:1"}, 3, ""},
        {{"fail:erase:mtd3:0"}, 3, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.faults.empty() ? "no fault" : row.faults.back());
        std::string out, why;
        ASSERT_EQ(devsim::BoardNandConf(ubifs, used, row.faults, "24", "40", &out, &why), row.status) << why;
        if (row.status == 0) {
            EXPECT_EQ(out, head + "NAND_FAULTS='" + row.nandFaults + "'\n" + tail);
        } else {
            EXPECT_NE(why.find("no counterpart on the board's NAND"), std::string::npos) << why;
        }
    }
    // factory bad blocks: nandsim's own, and the partitions' lists for
    // writing the images around them
    mtdsim::Config marked = ubifs;
    marked.bad[3] = {1};
    marked.bad[5] = {0, 7};
    std::string text, whyNot;
    ASSERT_EQ(devsim::BoardNandConf(marked, used, {"wear:erase:mtd4:2"}, "24", "40", &text, &whyNot), 0) << whyNot;
    EXPECT_NE(text.find("NAND_BAD_3='1'\nNAND_BAD_5='0 7'\n"), std::string::npos) << text;
    EXPECT_NE(text.find("NAND_FAULTS='badblocks=1,96,103 weakblocks=33:0'\n"), std::string::npos) << text;
    mtdsim::Config bigPages = ubifs;
    bigPages.page_size = 4096;
    std::string out, why;
    EXPECT_EQ(devsim::BoardNandConf(bigPages, used, {}, "24", "40", &out, &why), 1);
}

TEST(BoardNandTest, UsedBytesStopAtTheTrailingErasedBytes)
{
    EXPECT_EQ(devsim::UsedBytes(""), 0u);
    EXPECT_EQ(devsim::UsedBytes(std::string(4096, '\xff')), 0u);
    EXPECT_EQ(devsim::UsedBytes(std::string("ab\xff"
                                            "c") +
                                std::string(10, '\xff')),
              4u);
}

} // namespace
