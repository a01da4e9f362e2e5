// The appliance as the reports read it: devsim.conf's yes/no spellings, the
// known images, the boot-volume listing, and the device time of the last run
// summed from the flash journal.
#include "devsim/appliance/appliance.h"
#include "devsim/appliance/commands.h"

#include "devsim/mtdsim/model.h"
#include "tests/support/log_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devsim {
namespace {

using vumo::test::ReadFile;
using vumo::test::TempDir;
using vumo::test::WriteFile;

struct ApplianceDir {
    TempDir dir;
    ApplianceDir(const std::string &conf, const std::string &journal) {
        mkdir(dir.file("flash").c_str(), 0755);
        mkdir(dir.file("images").c_str(), 0755);
        WriteFile(dir.file("devsim.conf"), conf);
        WriteFile(dir.file("flash/flash.conf"), mtdsim::FormatConfig(mtdsim::DefaultRedBootConfig()));
        WriteFile(dir.file("flash/journal.log"), journal);
        WriteFile(dir.file("images/known"), "11 100 RedBoot Config\tfactory\n22 200 zImage\tv5.1-1001\n");
    }
};

TEST(ApplianceConf, YesInAnyCaseAndLeftOutKeys) {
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
    EXPECT_EQ(app.Identify("RedBoot Config", 11, 100), "factory") << "names with blanks";
    EXPECT_EQ(app.Identify("zImage", 22, 201), "");
    EXPECT_FALSE(Appliance().Load(a.dir.file("nosuch"), &why));
}

TEST(BootFiles, ListingLines) {
    std::vector<BootFile> files = ParseBootFiles("1 10 zImage\n\n2 20 rd gz\njunk\n");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].name, "rd gz");
    EXPECT_EQ(files[1].size, 20u);
    EXPECT_EQ(files[0].crc, 1u);
}

// Only the last run counts, from its mark to the daemon's stop; coalesced
// reads count each read; lines of one operation on one partition add up.
TEST(DeviceTime, LastRunByOperationAndPartition) {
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
    } want[] = {{"erase", 1, "zImage", 2, 15}, {"read", 1, "zImage", 10, 30}, {"write", 1, "zImage", 1, 2},
                {"setfisentry", 5, "FIS Directory", 1, 4}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(want[i].op);
        EXPECT_EQ(t[i].op, want[i].op);
        EXPECT_EQ(t[i].dev, want[i].dev);
        EXPECT_EQ(t[i].part, want[i].part);
        EXPECT_EQ(t[i].ops, want[i].ops);
        EXPECT_EQ(t[i].ns, want[i].ns);
    }
    ApplianceDir none("layout=redboot\n", "mtd1 erase 0x0 65536 ok time_ns=7\n");
    ASSERT_TRUE(app.Load(none.dir.path(), &why));
    EXPECT_FALSE(app.LastRunTime(&t)) << "no run yet";
}

// Whatever the appliance's files hold, the JSON report stays JSON.
TEST(Inspect, JsonEscapesWhatTheFilesHold) {
    ApplianceDir a("profile=redboot\nlayout=redboot\n", "");
    mkdir(a.dir.file("root").c_str(), 0755);
    mkdir(a.dir.file("root/tmp").c_str(), 0755);
    WriteFile(a.dir.file("root/tmp/update.message"), "extramsg=\"say \\hi\"\n\x01\tend\n\n");
    const std::string out = a.dir.file("out");
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    fflush(stdout);
    int saved = dup(1);
    dup2(fd, 1);
    std::string dir = a.dir.path();
    char *argv[] = {dir.data(), const_cast<char *>("--json"), nullptr};
    int rc = CmdInspect(2, argv);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    EXPECT_EQ(rc, 0);
    const std::string json = ReadFile(out);
    EXPECT_NE(json.find("\"message\": \"extramsg=\\\"say \\\\hi\\\"\\n\\u0001\\tend\",\n"), std::string::npos) << json;
    EXPECT_NE(json.find("\"fis\": [],\n"), std::string::npos) << json;
    EXPECT_NE(json.find("\"device_time\": []\n}\n"), std::string::npos) << json;
}

} // namespace
} // namespace devsim
