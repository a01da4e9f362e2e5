// The raw NAND copies of the boot images on UBIFS appliances: written with
// the device's tools, and put back from the boot image backup when the
// install fails.
#include "tests/device/harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

using testing::Contains;
using testing::HasSubstr;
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
    DEVICE_REQUIRE_ROOT();
    Appliance a("ubifs");
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_EQ(a.Package(), 0) << a.LastStderr();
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

TEST(FlashNand, HalfWrittenRamdiskIsPutBackFromItsBackup)
{
    DEVICE_REQUIRE_ROOT();
    Appliance a("ubifs");
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_EQ(a.Package({"--image", "rd.bin=300000"}), 0) << a.LastStderr();
    // The second write of the ramdisk's raw partition fails: the kernel is
    // already installed, the ramdisk half written.
    EXPECT_EQ(a.Run({}, {.faults = {"fail:write:mtd4:2"}}), 16);
    const auto log = a.SysLogScrubbed();
    EXPECT_THAT(log, Contains("nand:N Failed do command [/usr/vumo/bin/nandwrite -p /dev/mtd4 rd.bin]"));
    // The ramdisk's backup is kept under its partition name; the new image
    // never reached the boot volume, so there is nothing to remove there.
    EXPECT_THAT(log, Contains("nand:N Fail to restore [rd.bin]"));
    ASSERT_EQ(a.BootCheck(), 0) << a.LastStdout();
    EXPECT_THAT(a.LastStdout(), HasSubstr("zImage holds image factory"));
    EXPECT_THAT(a.LastStdout(), HasSubstr("rd.gz holds image factory"));
}
