// devsim create's configuration: what it refuses, the keys it derives, and
// the disk and devices a profile comes out as.
#include "devsim/appliance/appliance.h"
#include "devsim/appliance/tests/appliance_dir.h"

#include <gtest/gtest.h>

namespace devsim {
namespace {

// PROFILES_DIR must be a string literal, because it is pasted together with "/" at compile time.
std::string Profile(const std::string &name) { return ReadFile(std::string(PROFILES_DIR "/") + name + ".conf"); }

// Holds CreateConf's result, its reason, and the configuration it filled, so a test can check all
// three.
struct Created {
    bool ok;
    std::string why;
    ApplianceConf conf;
};

// Loads the named profile and applies the --set and --unset lists on top of it. The profile name
// is passed along as well, and it comes back as the "profile" key.
Created Create(const std::string &profile, const std::vector<std::string> &sets,
               const std::vector<std::string> &unsets = {})
{
    Created made;
    made.ok = CreateConf(Profile(profile), profile, sets, unsets, &made.conf, &made.why);
    return made;
}

TEST(CreateConf, BadInputIsRefusedWithItsReason)
{
    const struct {
        std::vector<std::string> sets, unsets;
        const char *why;
    } cases[] = {
        {{"layout"}, {}, "create: --set needs KEY=VALUE, not 'layout'"},
        {{"colour=red"}, {}, "create: unknown key 'colour'"},
        {{}, {"image.kernel"}, "create: unknown key 'image.kernel'"},
        {{"sda1_start=0x800"}, {}, "create: sda1_start must be a number, not '0x800'"},
        {{"locked=maybe"}, {}, "create: locked must be yes or no, not 'maybe'"},
        {{"volume.volume2=64,rw"}, {}, "create: volume.volume2 must be MB[,ro][,vfat][,free=KB], not '64,rw'"},
        {{"volume.volume2=7"}, {}, "create: volume.volume2: a volume needs at least 8 MB"},
        {{"image.zImage=big"}, {}, "create: image.zImage must be a number of bytes"},
        {{"sysfs_mb=999"}, {}, "create: sysfs_mb does not fit sda1_sectors"},
        {{"sda1_sectors=4000"}, {}, "create: sda1_sectors too small for a system file system (8192 at least)"},
        {{"sda1_start=0"}, {}, "create: sda1_start must be 1 or more"},
        {{"sda3_start=540000"}, {}, "create: sda3_start leaves no room after sda1 for swap (and sda4)"},
    };
    // Every case runs against the emmc profile and must fail with exactly its message.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const Created made = Create("emmc", c.sets, c.unsets);
        EXPECT_FALSE(made.ok);
        EXPECT_EQ(made.why, c.why);
    }
}

TEST(CreateConf, DerivedKeysFollowTheRunningSystem)
{
    // "YES" is accepted for locked. The sys.* settings and the unsets carry over to the matching
    // disk.* keys.
    Created made = Create("redboot", {"sys.buildnumber=1200", "supportraid=yes", "sda1_sectors=20480", "locked=YES"},
                          {"sys.buildphase", "unique"});
    ASSERT_TRUE(made.ok) << made.why;
    const ApplianceConf &conf = made.conf;
    EXPECT_EQ(conf.Val("disk.buildnumber"), "1200");
    EXPECT_TRUE(conf.IsUnset("disk.buildphase")) << "left out of both systems";
    EXPECT_TRUE(conf.IsUnset("disk.unique"));
    EXPECT_EQ(conf.Val("md0_mb"), "2048") << "RAID brings its device";
    // 20480 sectors × 512 bytes is 10 MiB, so the system file system shrinks to 10 MB.
    EXPECT_EQ(conf.Val("sysfs_mb"), "10") << "a smaller partition gets a smaller file system";
    EXPECT_EQ(conf.Val("profile"), "redboot");
    // written back in the order the keys came, left-out keys as "-key"
    const std::string text = conf.Text();
    // rfind starting at position 0 can only match at the front, so this is a prefix check on the
    // written text.
    EXPECT_EQ(text.rfind("# devsim appliance; written by devsim create\nlayout=redboot\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n-sys.buildphase\n"), std::string::npos) << text;
    // Applying the written text and writing it again must give the same text, left-out keys
    // included.
    ApplianceConf back;
    back.Apply(text);
    EXPECT_EQ(back.Text(), text);
}

TEST(Layout, EmmcDiskAndDevices)
{
    Created made = Create("emmc", {"volume.volume2=64,ro,free=100", "volume.volume10=16"});
    ASSERT_TRUE(made.ok) << made.why;
    // Rows come out in partition order, so sda4 at 4912896 is listed after sda3, even though sda3
    // starts later at 4980480.
    EXPECT_EQ(PartitionTable(made.conf), "label: dos\nunit: sectors\n"
                                         "start=2048, size=530082, type=83\n"
                                         "start=532480, size=4378368, type=82\n"
                                         "start=4980480, size=393216, type=83\n"
                                         "start=4912896, size=65536, type=83\n");
    std::vector<std::string> devices;
    for (const Device &dev : Devices(made.conf, "/a"))
        devices.push_back(dev.name + " " + dev.file + " " + std::to_string(dev.offset) + " " +
                          std::to_string(dev.size));
    // Offsets and sizes are sectors × 512: sda1 starts at 2048 × 512 = 1048576 and is 530082 × 512
    // = 271401984 bytes long. Whole-disk and volume-image entries show 0 0. Volume images are
    // taken in name order, so "volume10" comes before "volume2" and gets sdb1.
    EXPECT_EQ(devices,
              (std::vector<std::string>{"sda /a/disk.img 0 0", "sda1 /a/disk.img 1048576 271401984",
                                        "sda3 /a/disk.img 2550005760 201326592", "sda4 /a/disk.img 2515402752 33554432",
                                        "sdb1 /a/vol-volume10.img 0 0", "sdc1 /a/vol-volume2.img 0 0"}));
    const std::vector<Volume> volumes = Volumes(made.conf);
    ASSERT_EQ(volumes.size(), 3u);
    EXPECT_EQ(volumes[0].name, "volume1") << "volume1 first, then by name";
    EXPECT_TRUE(volumes[2].readOnly);
    EXPECT_EQ(volumes[2].freeKb, "100");
    // Each key under the given prefix comes out as key="value", with the prefix removed.
    EXPECT_EQ(SystemInfo(made.conf, "disk."),
              "unique=\"VS-4012\"\nsupportraid=\"no\"\nsupport_ubifs_volume=\"no\"\nsupport_emmc_boot=\"yes\"\n"
              "usbkiosk=\"no\"\n");
    EXPECT_EQ(SystemVersion(made.conf, "sys."),
              "majorversion=\"5\"\nminorversion=\"1\"\nbuildphase=\"3\"\nbuildnumber=\"1000\"\n");
}

// The script evaluates ShellEnv: whatever a value holds, bash reads it back
// as it stands.
TEST(ShellEnv, BashReadsEveryValueBack)
{
    ApplianceConf conf;
    // The unique value mixes quotes, $(), backquotes and a backslash. The flash.timing value
    // contains a blank.
    conf.Apply("layout=ubifs\nunique=it's \"$(odd)\" `x` \\ \n-usbkiosk\nvolume.volume1=32\nflash.timing=a b\n");
    TempDir dir;
    // ShellEnv's output runs first, and declare -p then prints back what bash ended up holding.
    WriteFile(dir.file("env"), ShellEnv(conf, "/a b") + "declare -p CONF VOLUMES DEVICES FLASH_SETS BOOTVOL_ARGS\n");
    const std::string out = dir.file("out");
    // The whole script must exit 0, so a quoting error in ShellEnv fails the test here, and its
    // output is shown.
    ASSERT_EQ(system(("bash " + dir.file("env") + " >" + out + " 2>&1").c_str()), 0) << ReadFile(out);
    const std::string shown = ReadFile(out);
    // declare -p escapes the value again in its own way, so the match is against that escaped
    // form.
    EXPECT_NE(shown.find("[unique]=\"it's \\\"\\$(odd)\\\" \\`x\\` \\\\ \""), std::string::npos) << shown;
    EXPECT_EQ(shown.find("usbkiosk"), std::string::npos) << "left-out keys are absent";
    // flash.* keys become FLASH_SETS elements with the "flash." prefix removed. The blank stays
    // inside the element.
    EXPECT_NE(shown.find("declare -a FLASH_SETS=([0]=\"timing=a b\")"), std::string::npos) << shown;
    // With the ubifs layout the patch volume is a device entry, and the directory "/a b" with its
    // blank stays inside one array element.
    EXPECT_NE(shown.find("[3]=\"ubi0:patch /a b/ubi-patch.img 0 0\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("BOOTVOL_ARGS=\"-t ubifs ubi0:patch\""), std::string::npos) << shown;
}

} // namespace
} // namespace devsim
