/*
 * Checks the simulated disk's write cache against an image held in a memfd. Each case adds one
 * disk over a window of that file, may install a parsed fault plan, and runs writes and flushes.
 * It then reads the file directly with pread to see what reached the medium, and counts the power
 * cuts. The fixture shares its power state with Disks through the two SetPower lambdas: a step can
 * drop `on` to cut power from outside, and a cut made by the disk itself also bumps `cuts`. The
 * remaining tests check the fault grammar, its exact complaints, and which of several faults acts.
 */
#include "devsim/disksim/disk.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace disksim {
namespace {

// Medium adds this to every offset, so the offsets in each Row's steps and regions are disk
// offsets, not file offsets.
constexpr uint64_t kWindow = 4096; // the disk starts inside its image
constexpr uint64_t kDiskSize = 64 * 1024;
// The whole image, window included, starts as this byte, so a region still holding kOld has never
// been written back.
constexpr uint8_t kOld = 0xEE;

struct Step {
    char kind; // W write, F flush, X the power goes elsewhere (the flash)
    uint64_t off = 0, len = 0;
    uint8_t fill = 0;
    // The return expected from Write or Flush: the byte count for a write, 0 for a flush, or a
    // negative errno.
    long rc = 0;
};
// A run of len bytes at disk offset off that must all equal byte on the medium once the row's
// steps have run.
struct Region {
    uint64_t off, len;
    uint8_t byte;
};
struct Row {
    const char *name;
    const char *fault; // "" none
    std::vector<Step> steps;
    std::vector<Region> medium;
    // How many times the disk called the power-off lambda; an 'X' step clears `on` directly and is
    // not counted.
    int cuts;
};

class DiskFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An anonymous file that the test can read back with pread, so the medium can be inspected
        // apart from whatever the disk still caches.
        fd = ::memfd_create("disk", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> image(kWindow + kDiskSize, kOld);
        ASSERT_EQ(ssize_t(image.size()), ::pwrite(fd, image.data(), image.size(), 0));
        // The tests address this first added disk as disk 0 in Write, Read, Flush and Unflushed.
        disks.Add("sda4", fd, kWindow, kDiskSize);
        // Both lambdas capture the fixture, so one bool and one counter carry the cut in both
        // directions.
        disks.SetPower([this] { return on; },
                       [this] {
                           on = false;
                           ++cuts;
                       });
    }
    void TearDown() override { ::close(fd); }
    std::vector<uint8_t> Medium(uint64_t off, uint64_t len)
    {
        std::vector<uint8_t> buf(len);
        // Reads the file itself, so a result shows only written-back data and never bytes still in
        // the cache.
        EXPECT_EQ(ssize_t(len), ::pread(fd, buf.data(), len, off_t(kWindow + off)));
        return buf;
    }
    int fd = -1;
    bool on = true;
    int cuts = 0;
    Disks disks;
};

TEST_F(DiskFixture, WriteCacheAtAPowerCutAndOnFaults)
{
    // Trace of the first row. The 8192 bytes at 0 are flushed and stay as 0x11. The 4096 at 8192
    // are only acknowledged and are lost, so they read as kOld. The third write is the fault's
    // third counted write and returns -EIO; of its 8192 bytes only the first 4096-byte sector
    // lands, so 16384..20479 hold 0x33 and 20480 onward keeps kOld.
    const Row rows[] = {
        {"acknowledged writes since the last flush are lost, flushed ones kept, the write in flight torn",
         "powercut:write:sda4:3",
         {{'W', 0, 8192, 0x11, 8192}, {'F'}, {'W', 8192, 4096, 0x22, 4096}, {'W', 16384, 8192, 0x33, -EIO}},
         {{0, 8192, 0x11}, {8192, 4096, kOld}, {16384, 4096, 0x33}, {20480, 4096, kOld}},
         1},
        {"a torn write tears at a sector",
         "powercut:write:sda4:1",
         {{'W', 0, 12288, 0x44, -EIO}},
         {{0, 4096, 0x44}, {4096, 8192, kOld}},
         1},
        {"a cut in a flush has written back half the cache",
         "powercut:flush:sda4:1",
         {{'W', 0, 4096, 0x55, 4096}, {'W', 8192, 4096, 0x66, 4096}, {'F', 0, 0, 0, -EIO}},
         {{0, 4096, 0x55}, {8192, 4096, kOld}},
         1},
        {"a failed write changes nothing and says its errno",
         "fail:write:sda4:2:ENOSPC",
         {{'W', 0, 4096, 0x77, 4096}, {'W', 4096, 4096, 0x88, -ENOSPC}, {'F'}},
         {{0, 4096, 0x77}, {4096, 4096, kOld}},
         0},
        {"a flush with nothing cached is not counted: the cut falls on the next that writes back",
         "powercut:flush:sda4:1",
         {{'F'}, {'W', 0, 4096, 0x5A, 4096}, {'W', 8192, 4096, 0x5B, 4096}, {'F', 0, 0, 0, -EIO}},
         {{0, 4096, 0x5A}, {8192, 4096, kOld}},
         1},
        {"a failed flush keeps the cache for the next one",
         "fail:flush:disk:1",
         {{'W', 0, 4096, 0xAA, 4096}, {'F', 0, 0, 0, -EIO}, {'F'}},
         {{0, 4096, 0xAA}},
         0},
        {"a cut elsewhere drops the cache and freezes the disk",
         "",
         {{'W', 0, 4096, 0x99, 4096}, {'X'}, {'W', 4096, 4096, 0x98, -EIO}, {'F', 0, 0, 0, -EIO}},
         {{0, 8192, kOld}},
         0},
        {"a partial block keeps the rest of what the medium holds",
         "",
         {{'W', 100, 10, 0xBB, 10}, {'F'}},
         {{0, 100, kOld}, {100, 10, 0xBB}, {110, 3986, kOld}},
         0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // TEST_F runs SetUp once per test, so each row rebuilds the fixture by hand. The old memfd
        // is closed, and disks, on and cuts are reset before SetUp adds the new file and installs
        // the lambdas.
        TearDown();
        disks = Disks();
        on = true;
        cuts = 0;
        SetUp();
        // An empty fault string leaves the row without a fault plan.
        if (*row.fault) {
            Fault f;
            std::string why;
            ASSERT_EQ(0, ParseFault(row.fault, &f, &why)) << why;
            disks.SetFaults({f});
        }
        for (const Step &s : row.steps) {
            if (s.kind == 'W') {
                std::vector<uint8_t> data(s.len, s.fill);
                EXPECT_EQ(s.rc, disks.Write(0, s.off, data.data(), data.size()));
            } else if (s.kind == 'F') {
                EXPECT_EQ(s.rc, disks.Flush(0));
            } else {
                // Any kind other than W or F is an outside power cut: later writes and flushes
                // must fail, and cuts stays 0.
                on = false;
            }
        }
        // Each region is compared byte for byte, and the stream note gives its offset when it
        // fails.
        for (const Region &r : row.medium)
            EXPECT_EQ(std::vector<uint8_t>(r.len, r.byte), Medium(r.off, r.len)) << "at " << r.off;
        EXPECT_EQ(row.cuts, cuts);
    }
}

// Reads see the cache over the medium; the end of a run with the power on
// writes the cache back.
TEST_F(DiskFixture, ReadsSeeTheCacheAndAPoweredStopWritesItBack)
{
    // Trace: 6000 bytes at 4000 cover 4000..9999. A 12288-byte read from 0 then gives kOld for
    // 0..3999, the data for 4000..9999, and kOld for the last 2288 bytes, 10000..12287.
    std::vector<uint8_t> data(6000, 0x5A), back(12288);
    ASSERT_EQ(6000, disks.Write(0, 4000, data.data(), data.size()));
    ASSERT_EQ(12288, disks.Read(0, 0, back.data(), back.size()));
    EXPECT_EQ(std::vector<uint8_t>(4000, kOld), std::vector<uint8_t>(back.begin(), back.begin() + 4000));
    EXPECT_EQ(data, std::vector<uint8_t>(back.begin() + 4000, back.begin() + 10000));
    EXPECT_EQ(std::vector<uint8_t>(2288, kOld), std::vector<uint8_t>(back.begin() + 10000, back.end()));
    // Until Stop, the write lives only in the cache and the medium still holds kOld.
    EXPECT_EQ(std::vector<uint8_t>(6000, kOld), Medium(4000, 6000));
    // Stopping with the power on writes the cache back, after which nothing is left unflushed.
    ASSERT_EQ(0, disks.Stop());
    EXPECT_EQ(data, Medium(4000, 6000));
    EXPECT_EQ(0u, disks.Unflushed(0));
}

TEST(DiskFault, Grammar)
{
    // disk is what IsDiskFault must say about the spec; ok is whether ParseFault must accept it.
    // Several rows are recognised as disk faults yet rejected, so the two checks are separate.
    struct {
        const char *spec;
        bool disk, ok;
    } rows[] = {
        {"powercut:write:sda4:3", true, true},         {"powercut:mutating:disk:40", true, true},
        {"fail:flush:ubi0_patch:1:EROFS", true, true}, {"fail:read:sda3:2", true, true},
        {"powercut:read:sda3:1", true, false},         {"bitflip:write:sda3:1", true, false},
        {"powercut:flush:sda4:1:EIO", true, false},    {"fail:write:sda3:0", true, false},
        {"powercut:mutating:any:113", false, false},   {"fail:erase:mtd1:3", false, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.spec);
        EXPECT_EQ(r.disk, IsDiskFault(r.spec));
        Fault f;
        std::string why;
        // why holds the parser's reason, printed only when the expectation fails.
        EXPECT_EQ(r.ok ? 0 : -1, ParseFault(r.spec, &f, &why)) << why;
    }
}

// The complaint a user sees for each kind of mistake in a disk's fault.
TEST(DiskFault, Complaints)
{
    // Each spec must be rejected, and its reason must match this text exactly.
    const std::pair<const char *, const char *> rows[] = {
        {"fail:write:sda3", "expected ACTION:OP:DEV:N[:ARG]"},
        {"bitflip:write:sda3:1", "a disk takes fail or powercut, not 'bitflip'"},
        {"fail:erase:sda3:1", "a disk's operations are read, write, flush, mutating and any, not 'erase'"},
        {"powercut:any:mtd1:0", "powercut applies to write, flush or mutating"},
        {"fail:read:mtd1:1", "unknown disk 'mtd1' (sda3, sda4, ubi0_patch or disk)"},
        {"fail:read:any:1", "unknown disk 'any' (sda3, sda4, ubi0_patch or disk)"},
        {"fail:read:sda3:-1:EBOGUS", "N must be a positive count"},
        {"fail:read:sda3:1:EBOGUS", "unknown errno 'EBOGUS'"},
        {"powercut:flush:sda4:1:", "powercut takes no argument"},
    };
    for (const auto &[spec, complaint] : rows) {
        Fault f;
        std::string why;
        EXPECT_EQ(-1, ParseFault(spec, &f, &why)) << spec;
        EXPECT_EQ(complaint, why) << spec;
    }
}

// A fault counts only its own disk's operations; when two reach their N at
// one operation, the first listed acts and the other is spent.
TEST_F(DiskFixture, WhichFaultActs)
{
    // Trace: plan[0] counts only sda3's writes, so the write to disk 0 is not counted by it. The
    // write is sda4's first mutating operation. The first flush is its second, which reaches
    // plan[1]'s N of 2, and it is also the first flush counted by plan[2]. plan[1] is listed
    // first, so that flush returns -EROFS and plan[2] is spent, which leaves the second flush
    // returning 0.
    std::vector<Fault> plan(3);
    std::string why;
    ASSERT_EQ(0, ParseFault("fail:write:sda3:1", &plan[0], &why)) << why;
    ASSERT_EQ(0, ParseFault("fail:mutating:sda4:2:EROFS", &plan[1], &why)) << why;
    ASSERT_EQ(0, ParseFault("fail:flush:disk:1:ENOSPC", &plan[2], &why)) << why;
    disks.SetFaults(plan);
    std::vector<uint8_t> data(4096, 0x12);
    EXPECT_EQ(4096, disks.Write(0, 0, data.data(), data.size()));
    EXPECT_EQ(-EROFS, disks.Flush(0));
    EXPECT_EQ(0, disks.Flush(0));
}

} // namespace
} // namespace disksim
