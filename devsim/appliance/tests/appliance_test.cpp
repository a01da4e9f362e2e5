// The appliance as the reports read it: devsim.conf's yes/no spellings, the
// known images, the boot-volume listing, and the device time of the last run
// summed from the flash journal.
#include "devsim/appliance/appliance.h"
#include "devsim/appliance/tests/appliance_dir.h"

#include "devsim/mtdsim/model.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devsim {
namespace {

// The yes test compares without regard to case ("YES" and "Yes" count), but "yess" does not count.
// A line starting with '-' leaves its key out, so Val falls back to the given default. The '#'
// line is skipped.
TEST(ApplianceConf, YesInAnyCaseAndLeftOutKeys)
{
    ApplianceDir a("# devsim appliance\nlayout=redboot\nsupportraid=YES\nsupport_emmc_boot=Yes\nlocked=no\n"
                   "-usbkiosk\ninitrd=yess\n",
                   "");
    Appliance app;
    std::string why;
    ASSERT_TRUE(app.Load(a.dir.path(), &why)) << why;
    EXPECT_TRUE(app.Conf().On("supportraid"));
    EXPECT_FALSE(app.Conf().On("locked"));
    EXPECT_FALSE(app.Conf().On("initrd")) << "only yes is yes";
    EXPECT_EQ(app.Conf().Val("usbkiosk", "absent"), "absent");
    EXPECT_EQ(app.BootDevice(), "/dev/sda4");
    // The known-images line "11 100 RedBoot Config\tfactory" holds the crc, the size, and a name
    // that contains blanks, with a tab before the tag. A lookup returns the tag only when the
    // name, crc and size all match. The second lookup asks for size 201 against the listed 200, so
    // it returns "".
    EXPECT_EQ(app.Identify("RedBoot Config", 11, 100), "factory") << "names with blanks";
    EXPECT_EQ(app.Identify("zImage", 22, 201), "");
    // Loading a directory that does not exist fails, and the reason goes into why.
    EXPECT_FALSE(Appliance().Load(a.dir.file("nosuch"), &why));
}

TEST(BootFiles, ListingLines)
{
    // Each listing line is crc, then size, then a name that may contain blanks: "2 20 rd gz" gives
    // crc 2, size 20, name "rd gz". The blank line and "junk" produce no entry.
    std::vector<BootFile> files = ParseBootFiles("1 10 zImage\n\n2 20 rd gz\njunk\n");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].name, "rd gz");
    EXPECT_EQ(files[1].size, 20u);
    EXPECT_EQ(files[0].crc, 1u);
}

// Only the last run counts, from its mark to the daemon's stop; coalesced
// reads count each read; lines of one operation on one partition add up.
TEST(DeviceTime, LastRunByOperationAndPartition)
{
    // Only the second "# devsim run" section counts. The 500 ns erase belongs to the earlier run,
    // and the 1000 ns erase comes after the last stop line. Inside the run, the two mtd1 erases
    // add up to 2 ops and 15 ns. "10x8192" counts as 10 reads. The failed EIO write is still
    // counted. The mtd5 FIS entry is filed under "FIS Directory".
    ApplianceDir a("layout=redboot\n", "# devsim run\n"
                                       "mtd1 erase 0x0 65536 ok time_ns=500\n"
                                       "# mtdsim serve stopped\n"
                                       "# devsim run\n"
                                       "# mtdsim serve started, pid 9, mount /x\n"
                                       "mtd1 erase 0x0 65536 ok time_ns=7\n"
                                       "mtd1 erase 0x10000 65536 ok time_ns=8\n"
                                       "mtd1 read 0x0 81920 ok 10x8192 time_ns=30\n"
                                       "mtd5 setfisentry 0x40000 3145728 ok name=zImage,data_length=5 time_ns=4\n"
                                       "mtd1 write 0x0 16 EIO powercut pid=3 time_ns=2\n"
                                       "# mtdsim serve stopped\n"
                                       "mtd1 erase 0x0 65536 ok time_ns=1000\n");
    Appliance app;
    std::string why;
    ASSERT_TRUE(app.Load(a.dir.path(), &why)) << why;
    std::vector<DeviceTime> t;
    ASSERT_TRUE(app.LastRunTime(&t));
    ASSERT_EQ(t.size(), 4u);
    struct Want {
        const char *op;
        int dev;
        const char *part;
        uint64_t ops, ns;
    } want[] = {{"erase", 1, "zImage", 2, 15},
                {"read", 1, "zImage", 10, 30},
                {"write", 1, "zImage", 1, 2},
                {"setfisentry", 5, "FIS Directory", 1, 4}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(want[i].op);
        EXPECT_EQ(t[i].op, want[i].op);
        EXPECT_EQ(t[i].dev, want[i].dev);
        EXPECT_EQ(t[i].part, want[i].part);
        EXPECT_EQ(t[i].ops, want[i].ops);
        EXPECT_EQ(t[i].ns, want[i].ns);
    }
    // The same Appliance is reloaded. This journal has no run mark, so LastRunTime reports
    // nothing.
    ApplianceDir none("layout=redboot\n", "mtd1 erase 0x0 65536 ok time_ns=7\n");
    ASSERT_TRUE(app.Load(none.dir.path(), &why));
    EXPECT_FALSE(app.LastRunTime(&t)) << "no run yet";
}

} // namespace
} // namespace devsim
