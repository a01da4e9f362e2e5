// Uploads and volumes as they are on real appliances: an update directory
// that another user could change is installed from a copy of root's, a
// root-only volume with a set-group-ID bit or without Unix modes takes the
// update, and the shared /tmp names never carry a record through another
// user's link nor lose the keys another user's message file held.
#include "tests/device/hostile_scene.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using testing::HasSubstr;
using testing::Not;
using namespace hostile;

// Row 20: an update directory that another user could change (open to
// their writes, theirs, or in a share they can write) is copied into a
// directory of root's on the target volume before anything in it is read,
// and the update installs from that copy. Links and files of other kinds
// are refused there as in a directory of root's, a copy that does not fit
// is refused with its reason where the user reads it, and no copy outlives
// the run.
TEST(HostileVolume, Row20UpdateDirectoryOthersCanChangeIsTakenIntoCustody)
{
    DEVICE_REQUIRE_ROOT();
    const std::string copied = ": its files are copied before they are read";
    struct Row {
        const char *setup; // as root; the package is in /volume1/upd@te
        const char *dir; // where the package is run from
        std::vector<std::string> sets;
        int status;
        std::string logged; // scrubbed system-log line
        std::string told; // the start of what the message file and update log say ("": nothing)
    };
    const Row rows[] = {
        {"chmod 0777 /volume1/upd@te",
         "/volume1/upd@te",
         {},
         0,
         "updater:N update directory [/volume1/upd@te] can be written by others than root (owner 0, mode 0777)" +
             copied,
         ""},
        {"chown -R 1024:100 /volume1/upd@te",
         "/volume1/upd@te",
         {},
         0,
         "updater:N update directory [/volume1/upd@te] can be written by others than root (owner 1024, mode 0755)" +
             copied,
         ""},
        {"mkdir -m 0777 /volume1/public && mv /volume1/upd@te /volume1/public/",
         "/volume1/public/upd@te",
         {},
         0,
         "updater:N update directory [/volume1/public/upd@te] lies in [/volume1/public], which others than root can "
         "write (owner 0, mode 0777)" +
             copied,
         ""},
        {"chmod 0777 /volume1/upd@te && ln -sfn /etc.defaults/victim /volume1/upd@te/checksum.vumo",
         "/volume1/upd@te",
         {},
         19,
         "package_files:N package file [checksum.vumo] is a link out of the update directory or to nothing, refused",
         ""},
        {"chmod 0777 /volume1/upd@te && rm /volume1/upd@te/zImage && mkfifo /volume1/upd@te/zImage",
         "/volume1/upd@te",
         {},
         19,
         "package_files:N package file [zImage] is not a regular file, refused [Invalid argument]",
         ""},
        {"chmod 0777 /volume1/upd@te",
         "/volume1/upd@te",
         {"volume.volume1=192,free=4096"},
         16,
         "",
         "Not enough space on /volume1 for a copy of the update package: "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.setup);
        Scene s("redboot", row.sets);
        ASSERT_TRUE(s.a.ok()) << s.a.error();
        ASSERT_EQ(s.a.Package({"--rootfs-kb", "8192"}), 0) << s.a.LastStderr();
        ASSERT_EQ(s.a.Exec({"/bin/sh", "-c", row.setup}), 0) << s.a.LastStderr();
        RunOptions options = kBounded;
        options.program = std::string(row.dir) + "/updater";
        s.ExpectSafeEnd(s.a.Run({}, options), row.status);
        if (!row.logged.empty()) {
            EXPECT_TRUE(s.a.SysLogHas(row.logged));
        }
        if (!row.told.empty()) {
            EXPECT_THAT(s.a.Message(), HasSubstr("extramsg=\"" + row.told));
            EXPECT_THAT(s.a.UpdateLogTexts(), testing::Contains(testing::StartsWith(row.told)));
        }
        for (const std::string &name : s.a.ListDir("/volume1"))
            EXPECT_THAT(name, Not(testing::StartsWith(".updater-"))) << "left on the volume";
        if (row.status != 0) {
            EXPECT_EQ(s.a.ProgressRecord(), "A:-" + std::to_string(row.status));
            ExpectFlashUntouched(s.a);
            continue;
        }
        EXPECT_EQ(s.a.ProgressRecord(), "R:0");
        EXPECT_EQ(s.a.Exec(
                      {"/bin/sh", "-c",
                       std::string("/usr/bin/xz -cd ") + row.dir + "/hda1.tgz | cmp -s - /volume1/VumoUpgrade.tar"}),
                  0);
    }
}

// Row 21: another user keeps planting a link to the victim at the progress
// file's name in the shared /tmp from before the run to its end. Whatever
// the record it costs, no record is written through the link.
TEST(HostileVolume, Row21ProgressFileNeverWrittenThroughAPlantedLink)
{
    DEVICE_REQUIRE_ROOT();
    Scene s("redboot");
    ASSERT_TRUE(s.a.ok()) << s.a.error();
    ASSERT_EQ(s.a.Package(), 0) << s.a.LastStderr();
    unlink(s.a.RootPath("/tmp/update.progress").c_str());
    const pid_t planter = StartPlanter(s.a.RootPath("/tmp"), [](unsigned) { symlink(kVictim, "update.progress"); });
    ASSERT_GE(planter, 0);
    const int status = s.a.Run({}, kBounded);
    StopPlanter(planter);
    s.ExpectSafeEnd(status, 0);
}

// Row 22: a message file another user made (the watcher's, say) keeps its
// other keys when the run tells the user why it stops; the file is root's
// afterwards.
TEST(HostileVolume, Row22AnotherUsersMessageFileKeepsItsKeys)
{
    DEVICE_REQUIRE_ROOT();
    Scene s("redboot", {"sda1_sectors=620000"});
    ASSERT_TRUE(s.a.ok()) << s.a.error();
    ASSERT_EQ(s.a.Package({"--set", "extractsize=300000"}), 0) << s.a.LastStderr();
    ASSERT_EQ(s.AsOther("printf 'lang=\"enu\"\\nextramsg=\"old\"\\n' >/tmp/update.message"), 0);
    s.ExpectSafeEnd(s.a.Run({}, kBounded), 16);
    const std::string message = s.a.Message();
    EXPECT_THAT(message, testing::StartsWith("lang=\"enu\"\nextramsg=\"")) << message;
    EXPECT_THAT(message, Not(HasSubstr("old")));
    EXPECT_EQ(s.Stat("/tmp/update.message"), "regular file 0 644");
}

// Row 23: a target volume only root can write but whose modes are not
// exactly what the updater makes: the set-group-ID bit, which every new
// directory inherits (02700 backups), or a FAT file system (root's 0755
// throughout, no modes to set, no hard links to publish the archive with).
void ExpectUpdateOn(const std::string &profile, const std::vector<std::string> &sets, const std::string &setup)
{
    SCOPED_TRACE(profile + " " + (sets.empty() ? setup : sets[0]));
    Scene s(profile, sets);
    ASSERT_TRUE(s.a.ok()) << s.a.error();
    ASSERT_EQ(s.a.Package({"--packages"}), 0) << s.a.LastStderr();
    ASSERT_EQ(s.a.Exec({"/bin/sh", "-c", setup}), 0) << s.a.LastStderr();
    s.ExpectSafeEnd(s.a.Run({"-x"}, kBounded), 0);
    EXPECT_EQ(s.a.ProgressRecord(), "R:0");
    EXPECT_TRUE(s.a.Exists("/volume1/VumoUpgrade.tar"));
    EXPECT_EQ(s.a.ListDir("/volume1/VumoUpgradePackages"), std::vector<std::string>{"base.pkg"});
}

TEST(HostileVolume, Row23RootOnlyVolumesThatAreNotModePerfectUpdate)
{
    DEVICE_REQUIRE_ROOT();
    for (const char *profile : {"redboot", "emmc", "ubifs"})
        ExpectUpdateOn(profile, {}, "chmod 2755 /volume1");
}

TEST(HostileVolume, Row23FatVolumesUpdate)
{
    DEVICE_REQUIRE_ROOT();
    if (vumo::device::RunCommand({"/bin/sh", "-c", "grep -qw vfat /proc/filesystems || modprobe -q vfat"}).status != 0)
        GTEST_SKIP() << "this kernel has no vfat";
    for (const char *profile : {"redboot", "ubifs"})
        ExpectUpdateOn(profile, {"volume.volume1=192,vfat"}, "true");
}
