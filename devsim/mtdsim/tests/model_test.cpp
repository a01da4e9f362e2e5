// The simulated flash's rules, without FUSE: NOR and NAND programming, erase
// and lock rules, geometry and FIS directory requests, faults and journal.

#include "devsim/mtdsim/crc.h"
#include "devsim/mtdsim/model.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace mtdsim {
namespace {

using vumo::test::ReadFile;
using vumo::test::TempDir;

// Drives the flash model directly through Read, Write and Ioctl, without FUSE. A NOR fixture lays
// out a chip with a FIS directory and starts a Flash over it, and standalone tests cover NAND
// pages, bad and worn blocks, image layout, the journal, timing, config text and checksums. The
// fixture's chip vector is the device's storage, so tests check results by reading its bytes after
// each call. Start builds a new Flash over the current chip and config, which is how a restart is
// modelled. The killer hook only records the pids a power cut kills.
struct Geometry {
    uint32_t offset, size;
};

// memcpy writes the four bytes at any alignment, so records can be built at odd offsets inside
// byte arrays.
void Put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); } // the host is little-endian, as the device

// A chip as "mtdsim init" lays it out: default partitions, a FIS directory.
struct NorFixture : ::testing::Test {
    // Tests edit cfg and then call Start so the change takes effect; the running Flash never sees
    // later edits.
    Config cfg = DefaultRedBootConfig();
    // The whole chip, 0xFF (erased) after Build. The Flash works on this buffer in place, so tests
    // check results by indexing it at chip addresses.
    std::vector<uint8_t> chip;
    std::unique_ptr<Flash> flash;
    // Pids handed to the killer hook, in the order the cuts happened.
    std::vector<pid_t> killed;

    void SetUp() override { Build(); }

    // Writes entry i of the directory at fis_offset + i * kFisEntrySize, one per device, each with
    // data_length 0x100, then starts the Flash. Tests that edit entries in chip call Start rather
    // than Build, so their edits are not overwritten.
    void Build()
    {
        chip.assign(cfg.chip_size, 0xFF);
        for (int i = 0; i < kDevices; i++) {
            FisEntry e;
            e.name = cfg.parts[i].name;
            e.flash_base = uint32_t(cfg.parts[i].offset);
            e.size = uint32_t(cfg.parts[i].size);
            e.data_length = 0x100;
            EncodeFisEntry(e, &chip[cfg.fis_offset + i * kFisEntrySize]);
        }
        Start();
    }
    void Start()
    {
        flash = std::make_unique<Flash>(cfg, chip.data(), std::vector<uint8_t *>{});
        flash->SetKiller([this](pid_t p) { killed.push_back(p); });
        // Takes each partition's geometry from the directory in chip. The first test shows this
        // overrides the configured layout.
        flash->LoadPartitions();
    }
    // Packs two 32-bit words into an 8-byte record: start and length for erase, lock and unlock,
    // or offset and size for geometry. It passes 42 as the caller pid, which the erase power-cut
    // test later finds in killed.
    int Req(int dev, uint32_t cmd, uint32_t a, uint32_t b)
    {
        uint8_t rec[8];
        Put32(rec, a);
        Put32(rec + 4, b);
        return flash->Ioctl(dev, cmd, rec, 42);
    }
    MtdInfo Info(int dev)
    {
        MtdInfo info{};
        EXPECT_EQ(0, flash->Ioctl(dev, kMemGetInfo, &info));
        return info;
    }
    // The test fails unless the full length is read back.
    std::vector<uint8_t> ReadBack(int dev, uint64_t off, size_t len)
    {
        std::vector<uint8_t> buf(len);
        EXPECT_EQ(ssize_t(len), flash->Read(dev, off, buf.data(), len));
        return buf;
    }
    // Builds a 28-byte record: a 16-byte name, then base, size and data length. strncpy zero-pads
    // shorter names. The caller pid 7 is the one the directory power-cut test expects to be
    // killed.
    int SetFis(int dev, const char *name, uint32_t base, uint32_t size, uint32_t len)
    {
        uint8_t rec[28] = {};
        std::strncpy(reinterpret_cast<char *>(rec), name, 16);
        Put32(rec + 16, base);
        Put32(rec + 20, size);
        Put32(rec + 24, len);
        return flash->Ioctl(dev, kMemSetFisEntry, rec, 7);
    }
    // Parses the directory straight from chip bytes, so it shows what was stored, not the Flash's
    // running view.
    std::vector<FisEntry> Directory() { return ParseFisDirectory(&chip[cfg.fis_offset], cfg.erase_size); }
};

TEST_F(NorFixture, PartitionsComeFromTheFisDirectoryInDeviceOrder)
{
    for (int i = 0; i < kDevices; i++) {
        MtdInfo info = Info(i);
        // Every partition reports the same NOR type and flags; the NAND test below expects type 4
        // instead.
        EXPECT_EQ(3, info.type);
        EXPECT_EQ(0xC00u, info.flags);
        EXPECT_EQ(cfg.parts[i].size, info.size) << cfg.parts[i].name;
        EXPECT_EQ(0x10000u, info.erasesize);
        // NOR programs single bytes, so writesize is 1, and there is no out-of-band area.
        EXPECT_EQ(1u, info.writesize);
        EXPECT_EQ(0u, info.oobsize);
    }
    // A directory entry moved on flash moves the partition at the next start.
    uint8_t *zimage = &chip[cfg.fis_offset + 1 * kFisEntrySize];
    // The fields at +16 and +24 of the stored entry become mtd1's offset and size once Start
    // re-reads the directory.
    Put32(zimage + 16, 0x50000);
    Put32(zimage + 24, 0x20000);
    Start();
    EXPECT_EQ(0x50000u, flash->Offset(1));
    EXPECT_EQ(0x20000u, flash->Size(1));
    // An unusable entry (misaligned) keeps the configured geometry.
    Put32(zimage + 16, 0x50001);
    Start();
    EXPECT_EQ(0x40000u, flash->Offset(1));
}

TEST_F(NorFixture, WriteStoresOldAndNewAndEraseRestoresOnes)
{
    const uint8_t first[4] = {0xF0, 0x0F, 0xAA, 0xFF};
    const uint8_t second[4] = {0x3C, 0xFF, 0x55, 0x01};
    ASSERT_EQ(4, flash->Write(1, 0x100, first, 4));
    ASSERT_EQ(4, flash->Write(1, 0x100, second, 4));
    // NOR programming only clears bits, so each byte holds old AND new: 0xF0 & 0x3C = 0x30, 0xAA &
    // 0x55 = 0x00, 0xFF & 0x01 = 0x01.
    EXPECT_EQ((std::vector<uint8_t>{0x30, 0x0F, 0x00, 0x01}), ReadBack(1, 0x100, 4));
    // The window maps onto the chip at the partition's offset.
    EXPECT_EQ(0x30, chip[0x40000 + 0x100]);

    // Erasing the first 64 KiB block of mtd1 sets every byte in it back to 0xFF.
    ASSERT_EQ(0, Req(1, kMemErase, 0, 0x10000));
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}), ReadBack(1, 0x100, 4));
}

TEST_F(NorFixture, EraseRangeRules)
{
    struct Case {
        uint32_t start, len;
        int result;
    } cases[] = {
        {0, 0x10000, 0},
        {0x10000, 0x20000, 0},
        {0x1000, 0x10000, -EINVAL}, // start not on a block
        {0, 0x8000, -EINVAL}, // length not whole blocks
        {0, 0, -EINVAL}, // nothing
        {0x2F0000, 0x10000, 0}, // last block of zImage
        {0x2F0000, 0x20000, -EINVAL}, // one block past the end
        {0x300000, 0x10000, -EINVAL}, // starts at the end
    };
    // All cases go through mtd1 (zImage, 0x300000 bytes). Start and length must be whole 0x10000
    // blocks, and the range must end within the partition.
    for (const Case &c : cases)
        EXPECT_EQ(c.result, Req(1, kMemErase, c.start, c.len)) << std::hex << c.start << "+" << c.len;
}

TEST_F(NorFixture, LockedBlocksRefuseEraseAndWriteUntilUnlocked)
{
    // With this flag, the new Flash built by Start begins with its blocks locked.
    cfg.locked = true;
    Start();
    const uint8_t zero = 0;
    EXPECT_EQ(-EROFS, Req(2, kMemErase, 0, 0x10000));
    EXPECT_EQ(-EROFS, flash->Write(2, 5, &zero, 1));
    // A refused write leaves the chip byte erased.
    EXPECT_EQ(0xFF, chip[cfg.parts[2].offset + 5]);

    // Unlocking part of the partition frees only the blocks it touches.
    ASSERT_EQ(0, Req(2, kMemUnlock, 0x10000, 0x1000));
    EXPECT_EQ(0, Req(2, kMemErase, 0x10000, 0x10000));
    // This range covers the unlocked block too, yet the whole erase is refused because block 0 is
    // still locked.
    EXPECT_EQ(-EROFS, Req(2, kMemErase, 0, 0x20000));
    ASSERT_EQ(0, Req(2, kMemUnlock, 0, cfg.parts[2].size));
    EXPECT_EQ(0, Req(2, kMemErase, 0, uint32_t(cfg.parts[2].size)));
    EXPECT_EQ(1, flash->Write(2, 5, &zero, 1));
    // Locks belong to the chip's blocks, not to the partition.
    EXPECT_TRUE(flash->Locked(cfg.parts[1].offset));
    ASSERT_EQ(0, Req(2, kMemLock, 0, 0x10000));
    EXPECT_EQ(-EROFS, Req(2, kMemErase, 0, 0x10000));
    // A lock starting at the partition's size lies wholly past its end and is rejected.
    EXPECT_EQ(-EINVAL, Req(2, kMemLock, uint32_t(cfg.parts[2].size), 0x10000));
}

TEST_F(NorFixture, WritesAndReadsAtThePartitionEnd)
{
    uint64_t size = cfg.parts[3].size;
    std::vector<uint8_t> data(16, 0x00);
    // A write that starts exactly at the end has no room at all and gets ENOSPC. A read there
    // returns 0 bytes instead of an error.
    EXPECT_EQ(-ENOSPC, flash->Write(3, size, data.data(), data.size()));
    // A write that straddles the end is cut there, as the kernel does.
    EXPECT_EQ(8, flash->Write(3, size - 8, data.data(), data.size()));
    EXPECT_EQ(0xFF, chip[cfg.parts[4].offset]) << "the next partition is untouched";
    uint8_t buf[16];
    EXPECT_EQ(0, flash->Read(3, size, buf, sizeof buf));
    EXPECT_EQ(0, flash->Read(3, size + 100, buf, sizeof buf));
    // A read that straddles the end returns only the 8 bytes inside the partition.
    EXPECT_EQ(8, flash->Read(3, size - 8, buf, sizeof buf));
}

TEST_F(NorFixture, GeometryChangesOnlyTheRunningView)
{
    struct Case {
        uint32_t offset, size;
        int result;
    } cases[] = {
        {0x40000, 0x310000, 0},       {0x40001, 0x10000, -EINVAL}, {0x40000, 0x10001, -EINVAL},
        {0x40000, 0, -EINVAL},        {0x7F0000, 0x10000, 0}, // the chip's last block
        {0x7F0000, 0x20000, -EINVAL}, // past the chip
        {0x800000, 0x10000, -EINVAL},
    };
    // Offset and size must be 64 KiB multiples, the size must be nonzero, and the range must end
    // by 0x800000, the chip's end. The 0x310000 case shows the view may grow past mtd1's
    // configured size.
    for (const Case &c : cases)
        EXPECT_EQ(c.result, Req(1, kMemSetPartGeometry, c.offset, c.size)) << std::hex << c.offset;
    // The new view maps mtd1's byte 0 to chip 0x50000, which the write below lands on.
    ASSERT_EQ(0, Req(1, kMemSetPartGeometry, 0x50000, 0x20000));
    EXPECT_EQ(0x20000u, Info(1).size);
    const uint8_t byte = 0x12;
    ASSERT_EQ(1, flash->Write(1, 0, &byte, 1));
    EXPECT_EQ(0x12, chip[0x50000]);
    Start(); // a restart reads the geometry from the directory again
    EXPECT_EQ(0x300000u, Info(1).size);
    EXPECT_EQ(0x40000u, flash->Offset(1));
}

TEST_F(NorFixture, FisEntryIsReprogrammedWithChecksums)
{
    std::vector<uint8_t> image(0x1234, 0x5A);
    // Erased first, since NOR programming can only clear bits, so the chip then holds exactly the
    // image bytes the checksum is taken over.
    ASSERT_EQ(0, Req(1, kMemErase, 0, 0x20000));
    ASSERT_EQ(ssize_t(image.size()), flash->Write(1, 0, image.data(), image.size()));
    // Everything else in the block stays, even with the block locked.
    ASSERT_EQ(0, Req(5, kMemLock, 0, 0x10000));
    // The entry is found by name and rewritten with the new base, size and length. Its file
    // checksum is the CRC of the partition's first data_length bytes, here the whole image.
    ASSERT_EQ(0, SetFis(5, "zImage", 0x40000, 0x310000, 0x1234));
    std::vector<FisEntry> dir = Directory();
    ASSERT_EQ(6u, dir.size());
    EXPECT_EQ("zImage", dir[1].name);
    EXPECT_EQ(0x40000u, dir[1].flash_base);
    EXPECT_EQ(0x310000u, dir[1].size);
    EXPECT_EQ(0x1234u, dir[1].data_length);
    EXPECT_EQ(Crc32(0, image.data(), image.size()), dir[1].file_cksum);
    // The descriptor checksum is the CRC of the entry's first 248 bytes as stored on the chip.
    EXPECT_EQ(Crc32(0, &chip[cfg.fis_offset + kFisEntrySize], 248), dir[1].desc_cksum);
    // Other entries are rewritten unchanged, so rd.gz keeps its original 0x100 length.
    EXPECT_EQ("rd.gz", dir[2].name);
    EXPECT_EQ(0x100u, dir[2].data_length);
    // The directory block is still locked after the rewrite.
    EXPECT_TRUE(flash->Locked(cfg.fis_offset));
    // The new geometry is what the next start sees.
    Start();
    EXPECT_EQ(0x310000u, Info(1).size);

    EXPECT_EQ(-ENOENT, SetFis(5, "zimage", 0, 0x10000, 0)) << "names compare exactly";
    EXPECT_EQ(-ENOENT, SetFis(5, "kernel", 0, 0x10000, 0));
}

TEST_F(NorFixture, PowerCutInTheDirectoryUpdateLeavesHalfABlock)
{
    Fault f;
    std::string why;
    // N=1 cuts the first directory update on any device.
    ASSERT_EQ(0, ParseFault("powercut:setfisentry:any:1", &f, &why)) << why;
    flash->SetFaults({f});
    // The cut returns EIO and kills pid 7, the caller pid that SetFis passes.
    EXPECT_EQ(-EIO, SetFis(5, "vendor", 0x7D0000, 0x10000, 0x10));
    EXPECT_EQ(std::vector<pid_t>{7}, killed);
    // Entries in the first half were reprogrammed, the rest is erased flash.
    std::vector<FisEntry> dir = Directory();
    // All six entries still parse, and the byte at the block's midpoint is still erased. So the
    // cut fell after the rewritten entries but no later than half the block.
    EXPECT_EQ(6u, dir.size());
    EXPECT_EQ(0x10u, dir[3].data_length);
    EXPECT_EQ(0xFF, chip[cfg.fis_offset + cfg.erase_size / 2]);
}

TEST(FaultPlan, Parsing)
{
    // dev -1 means any device. err is compared only for fail rows: an errno may be a name or a
    // number (25), and a fail with none defaults to EIO.
    struct Case {
        const char *spec;
        bool ok;
        Fault::Action action;
        int dev;
        uint64_t n;
        int err;
    } cases[] = {
        {"fail:erase:mtd1:3:EROFS", true, Fault::Fail, 1, 3, EROFS},
        {"fail:MEMGETINFO:any:1:25", true, Fault::Fail, -1, 1, 25},
        {"fail:write:mtd5:2", true, Fault::Fail, 5, 2, EIO},
        {"bitflip:write:mtd2:1:77", true, Fault::BitFlip, 2, 1, EIO},
        {"powercut:mutating:any:12", true, Fault::PowerCut, -1, 12, EIO},
        {"powercut:erase:mtd0:1", true, Fault::PowerCut, 0, 1, EIO},
        {"fail:erase:mtd6:1", false, Fault::Fail, 0, 0, 0},
        {"fail:erase:mtd1:0", false, Fault::Fail, 0, 0, 0},
        {"fail:erase:mtd1:x", false, Fault::Fail, 0, 0, 0},
        {"fail:erase:mtd1:1:ENOTANERRNO", false, Fault::Fail, 0, 0, 0},
        {"fail:format:mtd1:1", false, Fault::Fail, 0, 0, 0},
        {"bitflip:erase:mtd1:1", false, Fault::Fail, 0, 0, 0},
        {"powercut:read:mtd1:1", false, Fault::Fail, 0, 0, 0},
        {"powercut:write:mtd1:1:3", false, Fault::Fail, 0, 0, 0},
        {"crash:write:mtd1:1", false, Fault::Fail, 0, 0, 0},
        {"fail:write:mtd1", false, Fault::Fail, 0, 0, 0},
        {"wear:erase:mtd3:4", true, Fault::Wear, 3, 4, EIO},
        {"wear:write:mtd4:7:10", true, Fault::Wear, 4, 7, EIO},
        {"ecc:read:mtd4:1", true, Fault::Ecc, 4, 1, EIO},
        {"ecc:read:any:3", true, Fault::Ecc, -1, 3, EIO},
        {"ecc:write:mtd4:1", false, Fault::Fail, 0, 0, 0},
        {"ecc:read:mtd4:0", false, Fault::Fail, 0, 0, 0},
        {"ecc:read:mtd4:1:2", false, Fault::Fail, 0, 0, 0},
        {"wear:erase:any:4", false, Fault::Fail, 0, 0, 0},
        {"wear:erase:mtd3:0", false, Fault::Fail, 0, 0, 0},
        {"wear:write:mtd3:2", false, Fault::Fail, 0, 0, 0},
        {"wear:erase:mtd3:2:1", false, Fault::Fail, 0, 0, 0},
        {"wear:read:mtd3:2", false, Fault::Fail, 0, 0, 0},
    };
    for (const Case &c : cases) {
        Fault f;
        std::string why;
        ASSERT_EQ(c.ok ? 0 : -1, ParseFault(c.spec, &f, &why)) << c.spec;
        if (!c.ok) {
            // Rejects only need a non-empty complaint here; fault_test.cpp checks the exact words.
            EXPECT_FALSE(why.empty()) << c.spec;
            continue;
        }
        EXPECT_EQ(c.action, f.action) << c.spec;
        EXPECT_EQ(c.dev, f.dev) << c.spec;
        EXPECT_EQ(c.n, f.n) << c.spec;
        if (c.action == Fault::Fail) {
            EXPECT_EQ(c.err, f.err) << c.spec;
        }
    }
}

TEST_F(NorFixture, FaultsFireOnTheNthMatchingOperationOnce)
{
    std::vector<Fault> plan(3);
    std::string why;
    ASSERT_EQ(0, ParseFault("fail:erase:mtd1:2:EIO", &plan[0], &why));
    ASSERT_EQ(0, ParseFault("fail:ioctl:mtd2:1:ENODEV", &plan[1], &why));
    ASSERT_EQ(0, ParseFault("bitflip:write:any:2:9", &plan[2], &why));
    flash->SetFaults(plan);
    // The ioctl filter on mtd2 matches this erase, so it fails with ENODEV. The mtd1 erase fault
    // counts only erases on mtd1 and is not advanced by it.
    EXPECT_EQ(-ENODEV, Req(2, kMemErase, 0x10000, 0x10000));
    EXPECT_EQ(0, Req(0, kMemErase, 0, 0x10000)) << "other devices do not count";
    // The first mtd1 erase is count 1 and succeeds; the next is count 2, which N=2 fails.
    EXPECT_EQ(0, Req(1, kMemErase, 0, 0x10000));
    EXPECT_EQ(-EIO, Req(1, kMemErase, 0, 0x10000));
    EXPECT_EQ(0, Req(1, kMemErase, 0, 0x10000)) << "a fault fires once";

    const uint8_t data[4] = {0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(4, flash->Write(1, 0, data, 4));
    ASSERT_EQ(4, flash->Write(1, 4, data, 4)); // bit 9: byte 1, bit 1
    // The flip hits the second write: 9 / 8 = 1 and 9 % 8 = 1, so offset 4 + 1 reads 1 << 1 = 0x02
    // over the erased block. The first write is untouched.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 0, 0x02, 0, 0}), ReadBack(1, 0, 8));
}

TEST_F(NorFixture, PowerCutWritesHalfKillsTheCallerAndFreezesTheChip)
{
    Fault f;
    std::string why;
    // mutating:mtd1:2 counts every changing request on mtd1: the erase below is count 1 and the
    // write is count 2.
    ASSERT_EQ(0, ParseFault("powercut:mutating:mtd1:2", &f, &why));
    flash->SetFaults({f});
    ASSERT_EQ(0, Req(1, kMemErase, 0, 0x10000));
    std::vector<uint8_t> data(0x4000, 0x00);
    // The fifth argument is the caller pid, the one the cut kills.
    EXPECT_EQ(-EIO, flash->Write(1, 0, data.data(), data.size(), 1234));
    EXPECT_EQ(std::vector<pid_t>{1234}, killed);
    // Only the first 0x2000 bytes, half of 0x4000, reached the chip: the last byte of that half is
    // programmed and the next one is still erased.
    EXPECT_EQ(0x00, chip[0x40000 + 0x1FFF]);
    EXPECT_EQ(0xFF, chip[0x40000 + 0x2000]);

    // Nothing runs after a cut: whatever still reaches the chip (another
    // process, the same one's next request) changes nothing.
    const std::vector<uint8_t> before = chip;
    uint8_t rec[28] = "zImage";
    EXPECT_EQ(-EIO, flash->Write(1, 0x8000, data.data(), 0x2000));
    EXPECT_EQ(-EIO, Req(1, kMemErase, 0x10000, 0x10000));
    EXPECT_EQ(-EIO, flash->Ioctl(1, kMemSetFisEntry, rec));
    // Comparing the whole chip catches a stray change anywhere, not just in the ranges these calls
    // aimed at.
    EXPECT_TRUE(before == chip);
    EXPECT_EQ(0x2000, flash->Read(1, 0, data.data(), 0x2000)) << "reads still work";
}

TEST_F(NorFixture, PowerCutInAnEraseLeavesItsSecondHalf)
{
    Fault f;
    std::string why;
    std::vector<uint8_t> data(0x2000, 0x00);
    ASSERT_EQ(0, ParseFault("powercut:erase:mtd1:1", &f, &why));
    flash->SetFaults({f});
    // Zeros in the block's second half show whether the cut erase reached that half.
    ASSERT_EQ(0x2000, flash->Write(1, 0x8000, data.data(), 0x2000));
    EXPECT_EQ(-EIO, Req(1, kMemErase, 0, 0x10000));
    EXPECT_EQ(0xFF, chip[0x40000]) << "the first half is erased";
    EXPECT_EQ(0x00, chip[0x40000 + 0x8000]) << "the second half is as it was";
    // Req passes pid 42, so that is the pid killed.
    EXPECT_EQ((std::vector<pid_t>{42}), killed);
}

// The appliance's power is shared: a cut elsewhere (a disk) freezes the
// flash too, without a fault of its own.
TEST_F(NorFixture, PowerOffElsewhereFreezesTheChip)
{
    bool on = true;
    // The callback is checked on each request. Once on turns false, the next write fails with EIO
    // and leaves its bytes erased.
    flash->SetPowered([&on] { return on; });
    std::vector<uint8_t> data(0x100, 0x00);
    ASSERT_EQ(0x100, flash->Write(1, 0x8000, data.data(), data.size()));
    on = false;
    EXPECT_EQ(-EIO, flash->Write(1, 0x9000, data.data(), data.size()));
    EXPECT_EQ(0xFF, chip[0x40000 + 0x9000]);
}

TEST(NandFlash, PageRules)
{
    Config cfg = DefaultUbifsConfig();
    std::vector<uint8_t> n3(cfg.parts[3].size, 0xFF), n4(cfg.parts[4].size, 0xFF), n5(cfg.parts[5].size, 0xFF);
    // No chip is given. Each NAND device has its own buffer by device index, and nullptr leaves
    // devices 0 to 2 with no storage.
    Flash flash(cfg, nullptr, {nullptr, nullptr, nullptr, n3.data(), n4.data(), n5.data()});
    MtdInfo info{};
    ASSERT_EQ(0, flash.Ioctl(4, kMemGetInfo, &info));
    EXPECT_EQ(4, info.type);
    EXPECT_EQ(0x800000u, info.size);
    EXPECT_EQ(0x20000u, info.erasesize);
    EXPECT_EQ(2048u, info.writesize);
    EXPECT_EQ(64u, info.oobsize);
    ASSERT_EQ(0, flash.Ioctl(0, kMemGetInfo, &info));
    EXPECT_EQ(0u, info.size) << "absent devices exist with size 0";

    std::vector<uint8_t> page(4096, 0x11);
    // 4096 bytes are two whole 2048-byte pages programmed in one call.
    EXPECT_EQ(4096, flash.Write(3, 0, page.data(), 4096));
    EXPECT_EQ(0x11, n3[4095]);
    // Writes must be whole pages at page-aligned offsets, or they get EINVAL.
    EXPECT_EQ(-EINVAL, flash.Write(3, 4096, page.data(), 100)) << "partial page";
    EXPECT_EQ(-EINVAL, flash.Write(3, 100, page.data(), 2048)) << "unaligned page";
    // Page 1 was programmed just above, and NAND refuses to program a page again until its block
    // is erased.
    EXPECT_EQ(-EIO, flash.Write(3, 2048, page.data(), 2048)) << "page not erased";
    uint8_t rec[8];
    Put32(rec, 0);
    Put32(rec + 4, 0x20000);
    // The same record, offset 0 and length 0x20000, then goes to lock and geometry, which NAND
    // rejects as unsupported.
    ASSERT_EQ(0, flash.Ioctl(3, kMemErase, rec));
    EXPECT_EQ(2048, flash.Write(3, 2048, page.data(), 2048));
    EXPECT_EQ(-EOPNOTSUPP, flash.Ioctl(3, kMemLock, rec));
    EXPECT_EQ(-EOPNOTSUPP, flash.Ioctl(3, kMemSetPartGeometry, rec));
    // An unrecognised request number gets ENOTTY, unlike the known requests NAND does not support.
    EXPECT_EQ(-ENOTTY, flash.Ioctl(3, 0x40044D0B, rec));
}

// Factory bad block 2 (1-based) of mtd3; block 4 wears out on erase, page 10
// of block 7 and page 0 of block 5 on programming; from the second read on,
// the ECC corrects a bit flip in every page read.
TEST(NandFlash, BadAndWornBlocks)
{
    Config cfg = DefaultUbifsConfig();
    // Bad-block sets are 0-based, so index 1 is the factory bad block 2 named above.
    cfg.bad[3].insert(1);
    const uint64_t eb = cfg.erase_size, pg = cfg.page_size;
    std::vector<uint8_t> n3(cfg.parts[3].size, 0x5A), n4(cfg.parts[4].size, 0xFF), n5(cfg.parts[5].size, 0xFF);
    Flash flash(cfg, nullptr, {nullptr, nullptr, nullptr, n3.data(), n4.data(), n5.data()});
    std::vector<Fault> faults(4);
    std::string why;
    // Counts in wear specs are 1-based: erase block 4 is index 3, page 10 of block 7 is in index
    // 6, and page 0 of block 5 is in index 4. The ECC fault starts on the second read.
    ASSERT_EQ(0, ParseFault("wear:erase:mtd3:4", &faults[0], &why));
    ASSERT_EQ(0, ParseFault("wear:write:mtd3:7:10", &faults[1], &why));
    ASSERT_EQ(0, ParseFault("wear:write:mtd3:5:0", &faults[2], &why));
    ASSERT_EQ(0, ParseFault("ecc:read:mtd3:2", &faults[3], &why));
    flash.SetFaults(faults);
    std::vector<std::set<uint64_t>> kept;
    // Runs once for each newly marked block, with the config holding the updated table; only
    // mtd3's set is kept.
    flash.SetOnMarkBad([&kept](const Config &now) { kept.push_back(now.bad[3]); });
    std::vector<uint8_t> data(eb, 0x11);
    auto ioctl = [&](uint32_t cmd, uint64_t off) {
        uint8_t rec[8];
        Put32(rec, uint32_t(off));
        // For erase the second word is one block's length. For the bad-block requests it carries
        // off's high 32 bits.
        Put32(rec + 4, cmd == kMemErase ? uint32_t(eb) : uint32_t(off >> 32));
        return flash.Ioctl(3, cmd, rec);
    };
    auto corrected = [&] {
        uint32_t stats[4] = {};
        const int r = flash.Ioctl(3, kEccGetStats, stats);
        // stats[0] is the count of corrected flips, which the last row expects to be 2.
        return r < 0 ? r : int(stats[0]);
    };
    auto erased = [&](uint64_t from, uint64_t len) {
        return std::all_of(n3.begin() + from, n3.begin() + from + len, [](uint8_t b) { return b == 0xFF; });
    };
    // Worked rows: the whole-block write at index 6 programs pages 0 to 10, so page 10 holds 0x11,
    // then fails, leaving erased from 6 * eb + 11 * pg. Marking index 4 fails because its marker
    // page 0 is worn, yet the table records it. The two-page read at 0 is the second read, so each
    // page gets one corrected flip and the stored 0x5A comes back.
    struct Row {
        const char *what;
        std::function<int()> request;
        int result;
        uint64_t erasedFrom, erasedLen; // erased afterwards (len 0: no check)
    } rows[] = {
        {"good block", [&] { return ioctl(kMemGetBadBlock, 0); }, 0, 0, 0},
        {"factory bad block", [&] { return ioctl(kMemGetBadBlock, eb + 100); }, 1, 0, 0},
        {"past the end", [&] { return ioctl(kMemGetBadBlock, cfg.parts[3].size); }, -EINVAL, 0, 0},
        {"erase a bad block", [&] { return ioctl(kMemErase, eb); }, -EIO, 0, 0},
        {"program a bad block", [&] { return int(flash.Write(3, eb, data.data(), pg)); }, -EIO, 0, 0},
        {"read a bad block", [&] { return int(flash.Read(3, eb, data.data(), pg)); }, int(pg), 0, 0},
        {"no flip in the first read", corrected, 0, 0, 0},
        {"worn block erases, then fails", [&] { return ioctl(kMemErase, 3 * eb); }, -EIO, 3 * eb, eb},
        {"and fails again", [&] { return ioctl(kMemErase, 3 * eb); }, -EIO, 3 * eb, eb},
        {"erase before the worn page", [&] { return ioctl(kMemErase, 6 * eb); }, 0, 6 * eb, eb},
        {"the worn page fails", [&] { return int(flash.Write(3, 6 * eb, data.data(), eb)); }, -EIO, 6 * eb + 11 * pg,
         eb - 11 * pg},
        {"which was programmed first", [&] { return int(n3[6 * eb + 10 * pg]); }, 0x11, 0, 0},
        {"marking erases the block", [&] { return ioctl(kMemSetBadBlock, 6 * eb + pg); }, 0, 6 * eb, eb},
        {"marked from now on", [&] { return ioctl(kMemGetBadBlock, 6 * eb); }, 1, 0, 0},
        {"marking again", [&] { return ioctl(kMemSetBadBlock, 6 * eb); }, 0, 0, 0},
        {"marker page worn", [&] { return ioctl(kMemSetBadBlock, 4 * eb); }, -EIO, 4 * eb, eb},
        {"yet marked in the table", [&] { return ioctl(kMemGetBadBlock, 4 * eb); }, 1, 0, 0},
        {"the ECC corrects the second read", [&] { return int(flash.Read(3, 0, data.data(), 2 * pg)); }, int(2 * pg), 0,
         0},
        {"which returns the stored data", [&] { return int(data[pg + 5]); }, 0x5A, 0, 0},
        {"a flip counted per page", corrected, 2, 0, 0},
    };
    // Rows run in order and share state: fault counts, read counts and the bad table carry from
    // one row to the next, so reordering rows changes their results.
    for (const Row &row : rows) {
        EXPECT_EQ(row.result, row.request()) << row.what;
        if (row.erasedLen) {
            EXPECT_TRUE(erased(row.erasedFrom, row.erasedLen)) << row.what;
        }
    }
    // The block was bad from the start, so none of the requests above changed its 0x5A fill.
    EXPECT_EQ(0x5A, n3[eb]) << "the bad block was never touched";
    // Marking index 6 and then index 4 each called the hook once; marking 6 a second time did not.
    ASSERT_EQ(2u, kept.size()) << "the table is kept once per new mark";
    EXPECT_EQ((std::set<uint64_t>{1, 6}), kept[0]);
    EXPECT_EQ((std::set<uint64_t>{1, 4, 6}), kept[1]);
}

TEST(NandFlash, ImagesLaidAroundBadBlocks)
{
    Config cfg = DefaultUbifsConfig();
    cfg.bad[5] = {1, 3}; // vendor: 8 blocks, 2 bad
    const uint64_t eb = cfg.erase_size;
    // Eight blocks with two bad leave six good ones, so 6 * eb bytes fit and one byte more does
    // not.
    struct Row {
        uint64_t bytes;
        bool fits;
    } rows[] = {{0, true}, {eb + 1, true}, {6 * eb, true}, {6 * eb + 1, false}};
    for (const Row &row : rows) {
        std::string image(row.bytes, '\0');
        for (size_t i = 0; i < image.size(); i++)
            image[i] = char(i / eb + 1);
        std::vector<uint8_t> raw;
        ASSERT_EQ(row.fits, LayOutImage(cfg, 5, image, &raw)) << row.bytes;
        if (!row.fits)
            continue;
        // Reading back skips the bad blocks, so the result starts with the whole image.
        std::string back = ReadGoodBlocks(cfg, 5, std::string(raw.begin(), raw.end()));
        EXPECT_EQ(image, back.substr(0, image.size())) << row.bytes;
        EXPECT_EQ(0xFF, raw[eb]) << "bad block left erased";
        if (row.bytes > eb) {
            EXPECT_EQ(2, raw[2 * eb]) << "the second block's data in the third";
        }
    }
    int dev = 0;
    uint64_t block = 0;
    std::string why;
    // Block refs are 1-based: mtd4:64 is index 63, the last of mtd4's 0x800000 / 0x20000 = 64
    // blocks.
    EXPECT_TRUE(ParseBlockRef(cfg, "mtd4:64", &dev, &block, &why));
    EXPECT_EQ(4, dev);
    EXPECT_EQ(63u, block);
    // mtd4:65 is past the end and 0 is below the 1-based range. mtd1 has no storage in this
    // layout, and the others are not of the form mtdN:K.
    for (const char *ref : {"mtd4:65", "mtd4:0", "mtd1:1", "mtd4", "nand4:1", "mtd4:x"})
        EXPECT_FALSE(ParseBlockRef(cfg, ref, &dev, &block, &why)) << ref;
}

TEST(Journal, LinesAndCoalescedReads)
{
    TempDir dir;
    Config cfg = DefaultRedBootConfig();
    std::vector<uint8_t> chip(cfg.chip_size, 0xFF);
    {
        Journal j;
        // The inner scope ends the Journal and the Flash before the file is read back.
        ASSERT_EQ(0, j.Open(dir.file("journal.log")));
        Flash flash(cfg, chip.data(), {});
        flash.SetJournal(&j);
        uint8_t buf[8192];
        // Ten back-to-back 8192-byte reads become one line, 0x0 81920 10x8192. Each read costs 512
        // units * 265 ns, so the line shows 1356800 ns.
        for (int i = 0; i < 10; i++)
            flash.Read(1, uint64_t(i) * 8192, buf, 8192);
        // Starting again at 0 breaks the run, so this gets its own line: 100 bytes is 7
        // sixteen-byte units, and 7 * 265 = 1855 ns.
        flash.Read(1, 0, buf, 100);
        uint8_t rec[8];
        Put32(rec, 0x80000);
        Put32(rec + 4, 0x80000);
        // 0x80000 bytes is eight 64 KiB blocks at 0.5 s each, which gives the 4000000000 ns shown.
        flash.Ioctl(1, kMemErase, rec);
        Put32(rec, 0x1000);
        // Only the start word changes; the length stays 0x80000, so the line shows 524288 with
        // EINVAL.
        flash.Ioctl(1, kMemErase, rec);
        // 0x300000 is mtd1's end, so the write gets ENOSPC and the read there returns 0 bytes
        // logged as ok. Rejected or empty requests cost 0 ns.
        flash.Write(1, 0x300000, buf, 16);
        flash.Read(1, 0x300000, buf, 16);
    }
    EXPECT_EQ("mtd1 read 0x0 81920 ok 10x8192 time_ns=1356800\n"
              "mtd1 read 0x0 100 ok time_ns=1855\n"
              "mtd1 erase 0x80000 524288 ok time_ns=4000000000\n"
              "mtd1 erase 0x1000 524288 EINVAL time_ns=0\n"
              "mtd1 write 0x300000 16 ENOSPC time_ns=0\n"
              "mtd1 read 0x300000 0 ok time_ns=0\n",
              ReadFile(dir.file("journal.log")));
}

// Modelled device time: erase by blocks, program and read by units plus the
// bus per byte; figures follow the layout and any key set in flash.conf.
TEST(Timing, OperationCostsByLayoutAndKeys)
{
    struct Case {
        const char *conf_extra;
        bool nand;
        uint64_t erase_size, erase_len, program_len, read_len;
        uint64_t erase_ns, program_ns, read_ns;
    } cases[] = {
        // NOR, 64 KiB sectors: 0.5 s each, 32-byte buffers, 16-byte pages
        {"", false, 0x10000, 0x30000, 100, 8192, 1500000000, 4 * 240000, 512 * 265},
        // a 128 KiB-block NOR erases for 1 s a block
        {"", false, 0x20000, 0x20000, 32, 16, 1000000000, 240000, 265},
        // NAND: 1.5 ms a block, 200 us a page, 25 us a page read, 25 ns a byte on the bus
        {"", true, 0x20000, 0x40000, 4096, 2048, 3000000, 2 * 200000 + 4096 * 25, 25000 + 2048 * 25},
        // every figure can be set
        {"erase_ns=7\nprogram_unit=10\nprogram_ns=3\nread_unit=4\nread_ns=2\nbus_ns=1\n", false, 0x10000, 0x20000, 25,
         9, 14, 9 + 25, 6 + 9},
    };
    for (const Case &c : cases) {
        // flash.conf without timing keys takes the layout's figures, keys given win
        Config base = c.nand ? DefaultUbifsConfig() : DefaultRedBootConfig();
        std::string text = FormatConfig(base), why;
        // Keeps the formatted text up to the timing section's heading, then appends the case's
        // keys.
        text = text.substr(0, text.find("# modelled device time")) + c.conf_extra;
        Config cfg;
        ASSERT_EQ(0, ParseConfig(text, &cfg, &why)) << why;
        SCOPED_TRACE(text);
        // Without keys, the expected figures come from DefaultTiming for the case's block size.
        // That can differ from the layout's own, as in the 128 KiB NOR row, so the parsed erase
        // figure is compared only when the sizes match.
        const Timing t = *c.conf_extra ? cfg.time : DefaultTiming(c.nand, c.erase_size);
        if (!*c.conf_extra && c.erase_size == base.erase_size) {
            EXPECT_EQ(t.erase_ns, cfg.time.erase_ns);
        }
        // In the all-keys row: 0x20000 / 0x10000 = 2 blocks * 7 = 14. Programming 25 bytes is 3
        // units of 10 * 3 + 25 * 1 bus = 34, and reading 9 bytes is 3 units of 4 * 2 + 9 = 15.
        EXPECT_EQ(c.erase_ns, t.Erase(c.erase_len, c.erase_size));
        EXPECT_EQ(c.program_ns, t.Program(c.program_len));
        EXPECT_EQ(c.read_ns, t.Read(c.read_len));
        Config again;
        // Timing keys survive a format and parse round trip.
        ASSERT_EQ(0, ParseConfig(FormatConfig(cfg), &again, &why)) << why;
        EXPECT_EQ(cfg.time.program_ns, again.time.program_ns);
    }
    Config cfg;
    std::string why;
    // A zero unit and a non-numeric time are both rejected.
    EXPECT_EQ(-1, ParseConfig("layout=redboot\nprogram_unit=0\n", &cfg, &why));
    EXPECT_EQ(-1, ParseConfig("layout=redboot\nerase_ns=soon\n", &cfg, &why));
}

TEST(ConfigFile, RoundTripAndRejects)
{
    for (const Config &c : {DefaultRedBootConfig(), DefaultUbifsConfig()}) {
        Config back;
        std::string why;
        ASSERT_EQ(0, ParseConfig(FormatConfig(c), &back, &why)) << why;
        // Formatting a parsed config must reproduce the original text exactly.
        EXPECT_EQ(FormatConfig(c), FormatConfig(back));
    }
    std::vector<const char *> bad = {
        "layout=redboot\n", // no partitions
        "layout=floppy\n", // unknown layout
        "chip_size=0x800000\n", // no layout
        "layout=ubifs\nerase_size=0x20000\npage_size=0x800\nnand3=a,../x,0x20000\n", // image outside
        "layout=ubifs\nerase_size=0x30000\npage_size=0x800\n", // not a power of two
        "layout=ubifs\nerase_size=0x20000\npage_size=0x800\nnand3=a,a.img,0x100000000\n", // past 32 bits
        "layout=ubifs\nerase_size=0x20000\npage_size=0x800\nnand3=a,a.img,0x40000\nbad3=3\n", // no block 3
        "layout=ubifs\nerase_size=0x20000\npage_size=0x800\nnand3=a,a.img,0x40000\nbad3=0\n", // 1-based
    };
    Config marked = DefaultUbifsConfig();
    // Indices are stored 0-based but written 1-based, so {0, 9} appears as bad4=1,10.
    marked.bad[4] = {0, 9};
    Config back;
    std::string whyNot;
    ASSERT_EQ(0, ParseConfig(FormatConfig(marked), &back, &whyNot)) << whyNot;
    EXPECT_EQ(marked.bad[4], back.bad[4]);
    EXPECT_NE(std::string::npos, FormatConfig(marked).find("bad4=1,10\n"));
    // A RedBoot chip whose blocks cannot hold the six directory entries.
    Config small = DefaultRedBootConfig();
    small.erase_size = 0x400;
    std::string tiny = FormatConfig(small);
    // tiny must outlive the loop below, since bad holds only its c_str pointer.
    bad.push_back(tiny.c_str());
    for (const char *text : bad) {
        Config c;
        std::string why;
        EXPECT_EQ(-1, ParseConfig(text, &c, &why)) << text;
    }
}

TEST(Checksums, KnownValues)
{
    const char *s = "123456789";
    EXPECT_EQ(0xCBF43926u, Crc32(0, s, 9)); // zlib's crc32
    // Crc32 takes a running value, so feeding 4 bytes and then 5 equals feeding all 9 at once.
    EXPECT_EQ(Crc32(Crc32(0, s, 4), s + 4, 5), Crc32(0, s, 9));
    PosixCksum p;
    p.Update(s, 9);
    EXPECT_EQ(930766865u, p.Final(9)); // GNU cksum of "123456789"
    PosixCksum empty;
    // Final takes the length even when no data was given; for length 0 the result is 0xFFFFFFFF.
    EXPECT_EQ(4294967295u, empty.Final(0));
    // FillerData depends only on name and length, and different names give different bytes.
    EXPECT_EQ(FillerData("zImage", 64), FillerData("zImage", 64));
    EXPECT_NE(FillerData("zImage", 64), FillerData("rd.gz", 64));
}

// Both sums fold eight bytes a step: every length and split of a run must
// give what one byte at a time gives.
TEST(Checksums, EightAtATimeMatchesByteWise)
{
    std::vector<uint8_t> data(80);
    // 80 bytes give ten 8-byte steps, and every n up to 80 also tests each shorter tail.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 167 + 13);
    for (size_t n = 0; n <= data.size(); n++) {
        // Byte-wise reference sums: reflected starts all-ones and is complemented at the end as
        // Crc32 returns it. msb starts at 0, with no length and no complement.
        uint32_t reflected = 0xFFFFFFFFu, msb = 0;
        for (size_t i = 0; i < n; i++) {
            reflected = detail::kReflected[(reflected ^ data[i]) & 0xFF] ^ (reflected >> 8);
            msb = (msb << 8) ^ detail::kMsb[((msb >> 24) ^ data[i]) & 0xFF];
        }
        // Splitting at every fifth offset starts the second Update at varying alignments within
        // the 8-byte steps.
        for (size_t cut = 0; cut <= n; cut += 5) {
            EXPECT_EQ(~reflected, Crc32(Crc32(0, data.data(), cut), data.data() + cut, n - cut)) << n << " " << cut;
            PosixCksum p;
            p.Update(data.data(), cut);
            p.Update(data.data() + cut, n - cut);
            // p.crc is read without Final, so it is the bare register, without the length folded
            // in.
            EXPECT_EQ(msb, p.crc) << n << " " << cut;
        }
    }
}

} // namespace
} // namespace mtdsim
