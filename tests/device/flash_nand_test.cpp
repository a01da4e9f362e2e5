// The raw NAND copies of the boot images on UBIFS appliances: written with
// the device's tools, and put back from the boot image backup when the
// install fails.
#include "tests/device/fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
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
        EXPECT_EQ(a.Run({}, {.faults = {"fail:write:mtd4:2:EINVAL"}}), 16);
        const auto log = a.SysLogScrubbed();
        EXPECT_THAT(log, Contains("nand:N Failed do command [/usr/vumo/bin/nandwrite -m -p /dev/mtd4 rd.bin]"));
        EXPECT_THAT(log, Not(Contains(HasSubstr("boot_image:N Fail to restore"))));
        ASSERT_EQ(a.BootCheck(), 0) << a.LastStdout();
        EXPECT_EQ(a.LastStdout(), before);
        ASSERT_EQ(a.Exec({"/bin/sh", "-c", listScript}), 0);
        EXPECT_EQ(a.LastStdout(), volume);
    }
}
