// Boot-volume updates in the appliance: UBIFS models (files on "ubi0:patch"
// plus raw NAND copies in mtd3..mtd5) and eMMC models (files on /dev/sda4,
// then the RedBoot flash), with their failures and restores.
#include "tests/device/fixtures.h"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using vumo::device::Appliance;

namespace {

// A file of the boot volume after the run ("<missing>" when it is not there).
std::string BootFile(Appliance &a, const std::string &mountArgs, const std::string &name)
{
    const std::string script = "mkdir -p /tmp/.t && /bin/mount " + mountArgs +
                               " /tmp/.t && cat /tmp/.t/" + name + "; r=$?; /bin/umount /tmp/.t; exit $r";
    if (a.Exec({"/bin/sh", "-c", script}) != 0)
        return "<missing>";
    return a.LastStdout();
}

// Every entry of the boot volume with the checksum of each file: equal
// states mean the same file set with the same contents.
std::string BootVolumeState(Appliance &a, const std::string &mountArgs)
{
    const std::string script = "mkdir -p /tmp/.t && /bin/mount " + mountArgs +
                               " /tmp/.t || exit 1; cd /tmp/.t && for f in $(ls -A); do if [ -f \"$f\" ]; "
                               "then cksum \"$f\"; else echo \"other $f\"; fi; done; r=$?; cd /; "
                               "/bin/umount /tmp/.t; exit $r";
    if (a.Exec({"/bin/sh", "-c", script}) != 0)
        return "<unreadable>";
    return a.LastStdout();
}

constexpr const char *kUbifs = "-t ubifs ubi0:patch";
constexpr const char *kEmmc = "/dev/sda4";

bool JournalTouches(const std::vector<std::string> &journal, const std::string &device)
{
    for (const std::string &line : journal)
        if (line.rfind(device + " ", 0) == 0)
            return true;
    return false;
}

} // namespace

TEST(BootVolumeUbifs, UpdateWritesVolumeAndRawNand)
{
    DEVICE_FIXTURE(a, {.profile = "ubifs",
                       .package = {"--image", "zImage=70000", "--image", "rd.bin=50000", "--image", "vendor=3000"}});
    ASSERT_EQ(a.Run(), 0) << a.LastStderr();
    EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();

    // The new images are on the volume under their package names and in NAND.
    const std::string kernel = a.ReadVolumeFile("/volume1/upd@te/zImage");
    EXPECT_EQ(BootFile(a, kUbifs, "zImage"), kernel);
    EXPECT_EQ(BootFile(a, kUbifs, "rd.bin"), a.ReadVolumeFile("/volume1/upd@te/rd.bin"));
    const auto journal = a.RunJournal();
    for (const char *dev : {"mtd3", "mtd4", "mtd5"})
        EXPECT_TRUE(JournalTouches(journal, dev)) << dev;

    // The boot volume's list holds the package's lines of the three images.
    const std::string list = BootFile(a, kUbifs, "checksum.vumo");
    const std::string package = a.ReadVolumeFile("/volume1/upd@te/checksum.vumo");
    EXPECT_THAT(list, HasSubstr(" zImage "));
    EXPECT_THAT(list, HasSubstr(" rd.bin "));
    EXPECT_THAT(list, HasSubstr(" vendor "));
    EXPECT_THAT(list, Not(HasSubstr("Vumocksum")));
    EXPECT_THAT(package, HasSubstr(list.substr(0, list.find('\n'))));

    // The old images are kept on the target volume.
    EXPECT_THAT(a.ListDir("/volume1/vumob@ckup"),
                ElementsAre(".manifest", "checksum.vumo", "rd.gz", "vendor", "zImage"));
    EXPECT_FALSE(a.SysLogHas("ubifs_volume:N Fail to verify MTD image"));
    EXPECT_EQ(a.ProgressRecord(), "R:0");
    EXPECT_THAT(a.LeftMounted(), testing::IsEmpty());
}

TEST(BootVolumeUbifs, WithoutVendorLeavesItsPartition)
{
    DEVICE_FIXTURE(a, {.profile = "ubifs", .package = {"--without", "vendor"}});
    ASSERT_EQ(a.Run(), 0) << a.LastStderr();
    const auto journal = a.RunJournal();
    EXPECT_TRUE(JournalTouches(journal, "mtd3"));
    EXPECT_TRUE(JournalTouches(journal, "mtd4"));
    EXPECT_FALSE(JournalTouches(journal, "mtd5"));
    EXPECT_THAT(BootFile(a, kUbifs, "checksum.vumo"), Not(HasSubstr("vendor")));
    EXPECT_FALSE(a.Exists("/volume1/vumob@ckup/vendor"));
    EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
}

TEST(BootVolumeUbifs, ListThatDoesNotVerifyRollsBack)
{
    DEVICE_FIXTURE(a, {.profile = "ubifs", .package = {"--corrupt", "zImage:sum"}});
    EXPECT_EQ(a.Run(), 21) << a.LastStderr();
    EXPECT_THAT(a.SysLogScrubbed(), Contains(testing::AllOf(HasSubstr("VUMOUbifsVolumeVerifyPatch("),
                                                            HasSubstr("): fail to copy checksum file."))));
    EXPECT_TRUE(a.SysLogHas("updater:N failed to verify images"));
    EXPECT_FALSE(a.SysLogHas("ubifs_volume:N Fail to verify MTD image"));
    EXPECT_EQ(a.ProgressRecord(), "P:-21");
    // The roll-back puts the factory images back where a backup exists.
    EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
    EXPECT_THAT(a.LeftMounted(), testing::IsEmpty());
}

// Flash faults while the raw copies are written: an erase tool that cannot
// query its device stops the install (16; a block that fails to erase is
// only reported by the tool, which goes on), a flipped bit is caught by
// reading the partition back (21); both put the old kernel back into its raw
// partition.
TEST(BootVolumeUbifs, RawNandFaults)
{
    DEVICE_REQUIRE_ROOT();
    struct Case {
        const char *fault;
        int status;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        // The ramdisk's device is queried by the good-block check of the
        // whole table first; its write does not ask again.
        {"fail:getinfo:mtd4:2", 16, {"nand:N Fail to erase MTD [/dev/mtd4]", "updater:N failed to install images"}},
        {"bitflip:write:mtd3:1",
         21,
         {"ubifs_volume:N Checksum of [zImage] and MTD [zImage] are not match.",
          "ubifs_volume:N Fail to verify MTD image", "updater:N failed to verify images"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        DEVICE_FIXTURE(a, {.profile = "ubifs"});
        EXPECT_EQ(a.Run({}, {.faults = {c.fault}}), c.status) << a.LastStderr();
        for (const std::string &line : c.lines)
            EXPECT_TRUE(a.SysLogHas(line)) << line << testing::PrintToString(a.SysLogScrubbed());
        ASSERT_EQ(a.Devsim("inspect"), 0);
        EXPECT_THAT(a.LastStdout(), testing::ContainsRegex("zImage +factory"));
        EXPECT_EQ(BootFile(a, kUbifs, "zImage"), a.ReadVolumeFile("/volume1/vumob@ckup/zImage"));
        EXPECT_THAT(a.LeftMounted(), testing::IsEmpty());
    }
}

TEST(BootVolumeUbifs, GroupUpdateBacksUpButSkipsVerification)
{
    // A list that would not verify: the group update does not look.
    DEVICE_FIXTURE(a, {.profile = "ubifs", .package = {"--corrupt", "zImage:sum"}});
    EXPECT_EQ(a.Run({"-g"}), 0) << a.LastStderr();
    EXPECT_THAT(a.ListDir("/volume1/vumob@ckup"),
                ElementsAre(".manifest", "checksum.vumo", "rd.gz", "vendor", "zImage"));
    EXPECT_THAT(a.SysLogScrubbed(), Not(Contains(HasSubstr("fail to copy checksum file."))));
}

TEST(BootVolumeEmmc, UpdateThenRedBoot)
{
    DEVICE_FIXTURE(a, {.profile = "emmc"});
    ASSERT_EQ(a.Run(), 0) << a.LastStderr();
    EXPECT_EQ(BootFile(a, kEmmc, "zImage"), a.ReadVolumeFile("/volume1/upd@te/zImage"));
    const std::string list = BootFile(a, kEmmc, "checksum.vumo");
    EXPECT_THAT(list, HasSubstr(" zImage "));
    EXPECT_THAT(list, HasSubstr(" rd.bin "));
    EXPECT_TRUE(a.SysLogHas("boot_image:N checksum file updated by [/bin/cp -f /var/run/updater/checksum.vumo.tmp "
                            "/var/run/updater/bootmnt/checksum.vumo]"));
    EXPECT_TRUE(a.SysLogHas("boot_image:N file [/var/run/updater/bootmnt/zImage] process done."));
    EXPECT_TRUE(a.SysLogHas("updater:N ==== Finish flash update ===="));
    EXPECT_EQ(a.ProgressRecord(), "R:0");
    EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
}

TEST(BootVolumeEmmc, KeepListLeavesTheOldList)
{
    // The same images again: the old list still describes them.
    DEVICE_FIXTURE(a, {.profile = "emmc", .package = {"--same", "zImage", "--same", "rd.bin", "--same", "vendor"}});
    const std::string before = BootFile(a, kEmmc, "checksum.vumo");
    ASSERT_NE(before, "<missing>");
    EXPECT_EQ(a.Run({"-r", "/volume1"}), 0) << a.LastStderr();
    EXPECT_EQ(BootFile(a, kEmmc, "checksum.vumo"), before);
    EXPECT_FALSE(a.SysLogHas("boot_image:N checksum file updated by [/bin/cp -f /var/run/updater/checksum.vumo.tmp "
                             "/var/run/updater/bootmnt/checksum.vumo]"));
}

// A list without a zImage line: collecting it fails before zImage is copied,
// and the boot files are as they were. A group update takes no backup, so
// there nothing is restored (deleting the images without one would leave the
// device unable to boot).
TEST(BootVolumeEmmc, InstallFailureRestoresTheBootFiles)
{
    DEVICE_REQUIRE_ROOT();
    struct Case {
        std::vector<std::string> args;
        const char *restoreLine;
    };
    const Case cases[] = {
        {{}, "boot_image:N Restoring [zImage]"},
        {{"-g"}, "updater:N No backup in a group update, nothing restored"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.restoreLine);
        DEVICE_FIXTURE(a, {.profile = "emmc", .packaged = false});
        const std::string kernel = BootFile(a, kEmmc, "zImage");
        const std::string list = a.dir() + "/no-zimage.vumo";
        std::ofstream(list) << "1 2 rd.bin 3 4\n1 2 vendor 3 4\n";
        ASSERT_EQ(a.Package({"--checksum-file", list}), 0) << a.LastStderr();
        EXPECT_EQ(a.Run(c.args), 16) << a.LastStderr();
        EXPECT_THAT(a.SysLogScrubbed(), Contains(HasSubstr("boot_image:N Fail to get checksum. [/bin/grep -i zImage")));
        EXPECT_TRUE(a.SysLogHas("updater:N failed to install images"));
        EXPECT_TRUE(a.SysLogHas(c.restoreLine));
        EXPECT_EQ(BootFile(a, kEmmc, "zImage"), kernel);
        EXPECT_EQ(a.ProgressRecord(), "P:-16");
        EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
        EXPECT_THAT(a.LeftMounted(), testing::IsEmpty());
    }
}

TEST(BootVolumeEmmc, RestoreDeletesAnImageWithoutBackup)
{
    DEVICE_FIXTURE(a, {.profile = "emmc", .package = {"--corrupt", "vendor:crc"}});
    // The boot volume has no vendor: nothing to back up, so the restore
    // after the failed verification removes the new one again.
    ASSERT_EQ(a.Exec({"/bin/sh", "-c",
                      "mkdir -p /tmp/.t && /bin/mount /dev/sda4 /tmp/.t && rm -f /tmp/.t/vendor; r=$?; "
                      "/bin/umount /tmp/.t; exit $r"}),
              0);
    EXPECT_EQ(a.Run(), 21) << a.LastStderr();
    EXPECT_THAT(a.SysLogScrubbed(), Contains(HasSubstr("VUMOBootVerifyPatch(")));
    EXPECT_TRUE(a.SysLogHas("boot_image:N Removing file [/var/run/updater/bootmnt/vendor], result[0]"));
    EXPECT_EQ(BootFile(a, kEmmc, "vendor"), "<missing>");
    EXPECT_EQ(a.ProgressRecord(), "P:-21");
}

// Without a copy of the running kernel nothing may be replaced: a restore
// could only delete the new one.
TEST(BootVolumeEmmc, BackupWithoutTheKernelStopsBeforeInstalling)
{
    DEVICE_FIXTURE(a, {.profile = "emmc"});
    ASSERT_EQ(a.Exec({"/bin/sh", "-c",
                      "mkdir -p /tmp/.t && /bin/mount /dev/sda4 /tmp/.t && rm -f /tmp/.t/zImage; r=$?; "
                      "/bin/umount /tmp/.t; exit $r"}),
              0);
    const std::string ramdisk = BootFile(a, kEmmc, "rd.gz");
    EXPECT_EQ(a.Run(), 15) << a.LastStderr();
    EXPECT_TRUE(a.SysLogHas(
        "boot_image:N fail to backup images. /bin/cp -f /var/run/updater/bootmnt/zImage /volume1/vumob@ckup"));
    EXPECT_TRUE(a.SysLogHas("updater:N failed to backup images"));
    EXPECT_EQ(a.ProgressRecord(), "P:-15");
    EXPECT_EQ(BootFile(a, kEmmc, "zImage"), "<missing>");
    EXPECT_EQ(BootFile(a, kEmmc, "rd.bin"), "<missing>");
    EXPECT_EQ(BootFile(a, kEmmc, "rd.gz"), ramdisk);
    EXPECT_THAT(a.LeftMounted(), testing::IsEmpty());
}

// A failure after the boot files verified (here the staging) enters the
// driver's roll-back, which puts the eMMC boot files back as well.
TEST(BootVolumeEmmc, LaterFailureRestoresTheBootFiles)
{
    DEVICE_FIXTURE(a, {.profile = "emmc", .package = {"--bad-hda1"}});
    const std::string kernel = BootFile(a, kEmmc, "zImage");
    EXPECT_EQ(a.Run(), 26) << a.LastStderr();
    EXPECT_TRUE(a.SysLogHas("boot_image:N file [/var/run/updater/bootmnt/zImage] process done."));
    EXPECT_TRUE(
        a.SysLogHas("boot_image:N Copying file [/volume1/vumob@ckup/zImage] as [/var/run/updater/bootmnt/zImage], "
                    "result[0]"));
    EXPECT_EQ(BootFile(a, kEmmc, "zImage"), kernel);
    EXPECT_THAT(a.LeftMounted(), testing::IsEmpty());
}

namespace {

// A package that fails after the new ramdisk was copied: the verification
// finds a wrong list entry, or collecting the list stops at vendor, after
// zImage and rd.bin are installed.
struct FailedUpdate {
    const char *name;
    bool updatedBefore; // the volume already holds an rd.bin of an earlier update
    bool withoutList;   // the volume has no checksum.vumo
    bool failInstall;   // else the verification fails
};

const FailedUpdate kFailedUpdates[] = {
    {"factory volume, verification fails", false, false, false},
    {"factory volume, install fails", false, false, true},
    {"updated volume, verification fails", true, false, false},
    {"updated volume, install fails", true, false, true},
    {"volume without list, install fails", false, true, true},
};

// Brings the boot volume into the case's state.
void Prepare(Appliance &a, const FailedUpdate &c, const std::string &mountArgs)
{
    if (c.updatedBefore) {
        ASSERT_EQ(a.Package({"--tag", "first"}), 0) << a.LastStderr();
        ASSERT_EQ(a.Run(), 0) << a.LastStderr();
        ASSERT_NE(BootFile(a, mountArgs, "rd.bin"), "<missing>");
    }
    if (c.withoutList) {
        ASSERT_EQ(a.Exec({"/bin/sh", "-c",
                          "mkdir -p /tmp/.t && /bin/mount " + mountArgs +
                              " /tmp/.t && rm -f /tmp/.t/checksum.vumo; r=$?; /bin/umount /tmp/.t; exit $r"}),
                  0);
    }
}

// Packages the failing update and runs it: the updater's status.
int RunFailingUpdate(Appliance &a, const FailedUpdate &c)
{
    std::vector<std::string> options = {"--set", "buildnumber=1002", "--tag", "second"};
    if (c.failInstall) {
        const std::string list = a.dir() + "/no-vendor.vumo";
        std::ofstream(list) << "1 2 zImage 3 4\n1 2 rd.bin 3 4\n";
        options.insert(options.end(), {"--checksum-file", list});
    } else {
        options.insert(options.end(), {"--corrupt", "zImage:sum"});
    }
    EXPECT_EQ(a.Package(options), 0) << a.LastStderr();
    return a.Run();
}

// Runs every failed update on a fresh appliance of the profile: afterwards
// the boot volume and what boot-check reports must be exactly as before.
void CheckFailedUpdatesLeaveTheVolume(const char *profile, const char *mountArgs)
{
    for (const FailedUpdate &c : kFailedUpdates) {
        SCOPED_TRACE(c.name);
        DEVICE_FIXTURE(a, {.profile = profile, .packaged = false});
        ASSERT_NO_FATAL_FAILURE(Prepare(a, c, mountArgs));
        const std::string before = BootVolumeState(a, mountArgs);
        ASSERT_EQ(a.BootCheck(), 0) << a.LastStdout();
        const std::string bootBefore = a.LastStdout();
        EXPECT_EQ(RunFailingUpdate(a, c), c.failInstall ? 16 : 21) << testing::PrintToString(a.SysLogScrubbed());
        EXPECT_FALSE(a.SysLogHas("updater:N fail to rollback flash (restore)"));
        EXPECT_EQ(BootVolumeState(a, mountArgs), before);
        EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
        EXPECT_EQ(a.LastStdout(), bootBefore);
        EXPECT_THAT(a.LeftMounted(), testing::IsEmpty());
    }
}

} // namespace

// The install also copies the package's rd.bin and a new list onto the boot
// volume; after the restore the volume must be exactly what it was, or the
// boot loader would take the new ramdisk with the old kernel.
TEST(BootVolumeEmmc, FailedUpdateLeavesTheBootVolumeAsItWas)
{
    DEVICE_REQUIRE_ROOT();
    CheckFailedUpdatesLeaveTheVolume("emmc", kEmmc);
}

// The same on UBIFS models, where the roll-back also writes the raw NAND
// partitions back (boot-check reports them): "rd.gz" gets the ramdisk the
// device booted before, the rd.bin of the earlier update or the factory image.
TEST(BootVolumeUbifs, RollBackLeavesTheBootVolumeAsItWas)
{
    DEVICE_REQUIRE_ROOT();
    CheckFailedUpdatesLeaveTheVolume("ubifs", kUbifs);
}
