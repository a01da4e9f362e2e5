// Staging of the payload in the appliance: unpack or move by free space, the
// companions, and the copy kept for a system migration.
#include "tests/device/fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using vumo::device::Appliance;
using vumo::device::RunOptions;

namespace {

// A package whose staging needs extractKB plus the 10240 KB reserve, and no
// flash stage that could take room from the volume first.
std::vector<std::string> SizedPackage(int extractKB)
{
    return {"--noflashupdate", "--set", "extractsize=" + std::to_string(extractKB), "--set", "packageextractsize=0",
            "--set", "indexdbextractsize=0", "--set", "vumohdpackimgextractsize=0"};
}

// Runs script in the appliance's shell in place of the updater.
int RunScript(Appliance &a, const std::string &script)
{
    RunOptions shell;
    shell.program = "/bin/sh";
    return a.Run({"-c", script}, shell);
}

} // namespace

TEST(DriverStaging, UnpacksOnlyWithRoomForArchiveAndReserve)
{
    DEVICE_REQUIRE_ROOT();
    struct Case {
        int freeKB;
        bool unpacked;
    };
    for (const Case &c : {Case{11240, true}, Case{11239, false}}) {
        DEVICE_FIXTURE(a, {.sets = {"volume.volume1=192,free=" + std::to_string(c.freeKB)},
                           .package = SizedPackage(1000)});
        EXPECT_EQ(a.Run(), 0) << a.LastStderr();
        EXPECT_EQ(a.Exists("/volume1/VumoUpgrade.tar"), c.unpacked) << c.freeKB;
        EXPECT_EQ(a.Exists("/volume1/VumoUpgrade.tar.gz"), !c.unpacked) << c.freeKB;
        // Unpacking leaves the archive in the package, moving takes it.
        EXPECT_EQ(a.Exists("/volume1/upd@te/hda1.tgz"), c.unpacked) << c.freeKB;
        if (c.unpacked)
            EXPECT_TRUE(a.SysLogHas("stage_payload:N Decompress hda1.tgz to VumoUpgrade.tar"));
        else
            EXPECT_TRUE(a.SysLogHas("stage_payload:N Require 11240 KB > free space 11239 KB"));
    }
}

TEST(DriverStaging, UnusableSizesMoveTheArchive)
{
    DEVICE_FIXTURE(a, {.package = SizedPackage(0)});
    EXPECT_EQ(a.Run(), 0) << a.LastStderr();
    EXPECT_TRUE(a.SysLogHas("stage_payload:N Bad parameters 0"));
    EXPECT_TRUE(a.SysLogHas("stage_payload:N Move hda1.tgz to VumoUpgrade.tar.gz"));
    EXPECT_TRUE(a.Exists("/volume1/VumoUpgrade.tar.gz"));
    EXPECT_FALSE(a.Exists("/volume1/upd@te/hda1.tgz"));

    // Onto another volume the archive is copied under a partial name first.
    DEVICE_FIXTURE(other, {.sets = {"volume.volume2=64"}, .package = SizedPackage(0)});
    EXPECT_EQ(other.Run({"-v", "/volume2"}), 0) << other.LastStderr();
    EXPECT_EQ(other.ListDir("/volume2"), (std::vector<std::string>{"VumoUpgrade.tar.gz", "lost+found"}));
    EXPECT_FALSE(other.Exists("/volume1/upd@te/hda1.tgz"));

    // A copy that does not fit names the archive it could not copy.
    std::vector<std::string> big = SizedPackage(0);
    big.insert(big.end(), {"--rootfs-kb", "16384"});
    DEVICE_FIXTURE(full, {.sets = {"volume.volume2=8"}, .package = big});
    EXPECT_EQ(full.Run({"-v", "/volume2"}), 26) << full.LastStderr();
    EXPECT_TRUE(full.SysLogHas("stage_payload:N copy /volume1/upd@te/hda1.tgz fail [No space left on device]"));
    EXPECT_EQ(full.ListDir("/volume2"), std::vector<std::string>{"lost+found"});
    EXPECT_TRUE(full.Exists("/volume1/upd@te/hda1.tgz"));
}

TEST(DriverStaging, CompanionsAndMigrationCopy)
{
    DEVICE_FIXTURE(a, {.package = {"--packages", "--indexdb", "--vumohdpack"}});
    EXPECT_EQ(a.Run(), 0) << a.LastStderr();
    for (const char *name : {"/volume1/VumoUpgrade.tar", "/volume1/VumoUpgradePackages",
                             "/volume1/VumoUpgradeIndexdb.tgz", "/volume1/VumoUpgradeVumohdpackImg.tgz"})
        EXPECT_TRUE(a.Exists(name)) << name;
    for (const char *name : {"/volume1/upd@te/packages", "/volume1/upd@te/indexdb.tgz",
                             "/volume1/upd@te/vumohdpack_img.tgz"})
        EXPECT_FALSE(a.Exists(name)) << name;
    EXPECT_THAT(a.SysLogScrubbed(), Not(Contains(HasSubstr(" fail."))));
    EXPECT_TRUE(a.SysLogHas(
        "stage_payload:N successfully backup image for System Migration in path (/tmpRoot/.vumo/patch)."));

    // A USB kiosk keeps no migration copy and leaves the disk alone.
    DEVICE_FIXTURE(kiosk, {.sets = {"usbkiosk=yes"}});
    EXPECT_EQ(kiosk.Run(), 0) << kiosk.LastStderr();
    EXPECT_THAT(kiosk.SysLogScrubbed(), Not(Contains(HasSubstr("System Migration"))));
    EXPECT_TRUE(kiosk.Exists("/volume1/VumoUpgrade.tar"));
}

// A run cut off (the whole process group killed) while xz writes leaves no
// "VumoUpgrade.tar" for the next boot; the next run stages it completely.
TEST(DriverStaging, KilledUnpackingLeavesNoArchiveUnderItsFinalName)
{
    DEVICE_FIXTURE(a, {.package = {"--rootfs-kb", "8192"}});
    EXPECT_EQ(
        RunScript(a, "setsid /volume1/upd@te/updater -x & pid=$!; "
                     "while [ ! -s /volume1/.VumoUpgrade.tar.part ] && [ ! -s /volume1/VumoUpgrade.tar ]; do :; done; "
                     "kill -9 -$pid; wait $pid"),
        137);
    EXPECT_FALSE(a.Exists("/volume1/VumoUpgrade.tar"));

    ASSERT_EQ(a.Run({"-x"}), 0) << a.LastStderr();
    EXPECT_EQ(a.Exec({"/bin/sh", "-c", "/usr/bin/xz -cd /volume1/upd@te/hda1.tgz | cmp -s - /volume1/VumoUpgrade.tar"}),
              0);
    EXPECT_FALSE(a.Exists("/volume1/.VumoUpgrade.tar.part"));
    EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
}

// A disk cache that loses power must not keep the archive's name over a
// short archive: its data is synced before the name is given, and the
// volume's directory after it, before the run goes on.
TEST(DriverStaging, UnpackedArchiveIsOnTheDiskBeforeItsName)
{
    DEVICE_FIXTURE(a, {});
    RunOptions traced;
    traced.program = "/usr/bin/strace";
    ASSERT_EQ(a.Run({"-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,linkat", "-e", "signal=none", "-o",
                     "/tmp/staging.trace", "/volume1/upd@te/updater", "-x"},
                    traced),
              0)
        << a.LastStderr();
    std::istringstream trace(vumo::device::ReadHostFile(a.RootPath("/tmp/staging.trace")));
    int archiveSynced = 0, linked = 0, volumeSynced = 0, n = 0;
    for (std::string line; std::getline(trace, line);) {
        ++n;
        const bool ok = line.size() > 3 && line.compare(line.size() - 3, 3, "= 0") == 0;
        if (line.find("fsync(") != std::string::npos && line.find(".VumoUpgrade.tar.part>") != std::string::npos && ok)
            archiveSynced = n;
        if (line.find("linkat(") != std::string::npos &&
            line.find("\"/volume1/VumoUpgrade.tar\"") != std::string::npos && ok)
            linked = n;
        if (line.find("fsync(") != std::string::npos && line.find("</volume1>)") != std::string::npos && ok && linked)
            volumeSynced = volumeSynced ? volumeSynced : n;
    }
    ASSERT_GT(linked, 0) << vumo::device::ReadHostFile(a.RootPath("/tmp/staging.trace"));
    EXPECT_GT(archiveSynced, 0);
    EXPECT_LT(archiveSynced, linked);
    EXPECT_GT(volumeSynced, linked) << vumo::device::ReadHostFile(a.RootPath("/tmp/staging.trace"));
}

// A target volume that is not there fails the staging before the flash is
// touched, instead of after a program-and-restore cycle.
TEST(DriverStaging, MissingTargetVolumeIsRefusedBeforeTheFlash)
{
    DEVICE_FIXTURE(a, {});
    EXPECT_EQ(a.Run({"-v", "/volume9"}), 26);
    EXPECT_EQ(a.ProgressRecord(), "C:-26");
    EXPECT_TRUE(a.SysLogHas("updater:N Fail to move/extract hda1 and packages!!"));
    for (const std::string &line : a.RunJournal()) {
        for (const char *op : {" erase ", " write ", " setgeometry ", " setfisentry "})
            EXPECT_EQ(line.find(op), std::string::npos) << line;
    }
    EXPECT_TRUE(a.Exists("/volume1/upd@te/hda1.tgz"));
    EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
}

// A failed unpack removes what it staged itself: without a rewritten flash
// the run has no roll-back that would clean up after it.
TEST(DriverStaging, FailureWithoutFlashRemovesTheStagedNames)
{
    DEVICE_FIXTURE(a, {.package = {"--noflashupdate", "--bad-hda1"}});
    EXPECT_EQ(a.Run({"-x"}), 26);
    EXPECT_EQ(a.ProgressRecord(), "C:-26");
    EXPECT_TRUE(a.SysLogHas("updater:N ==== Skip flash update ===="));
    EXPECT_FALSE(a.Exists("/volume1/VumoUpgrade.tar"));
    EXPECT_FALSE(a.Exists("/volume1/.VumoUpgrade.tar.part"));
}

// What stands at the packages' staged name goes whatever its depth, and what
// runs cut off earlier left aside on the volume (trees moved aside to be
// removed, package copies) goes with the next run. A mount inside a staged
// tree (a share bound there, of the same volume) is not emptied with it.
TEST(DriverStaging, StagedTreesAndLeftoversAreRemovedButNotMountsInside)
{
    DEVICE_FIXTURE(a, {.package = {"--packages"}});
    ASSERT_EQ(a.Exec({"/bin/sh", "-c",
                      "d=/volume1/VumoUpgradePackages; for i in $(seq 100); do d=$d/d; done; mkdir -p $d && "
                      "echo x >$d/f && mkdir -p /volume1/.updater-removed.99999.0/a /volume1/.updater-custody.99999 "
                      "&& echo x >/volume1/.updater-custody.99999/hda1.tgz"}),
              0)
        << a.LastStderr();
    EXPECT_EQ(a.Run(), 0) << a.LastStderr();
    EXPECT_EQ(a.ListDir("/volume1/VumoUpgradePackages"), std::vector<std::string>{"base.pkg"});
    for (const std::string &name : a.ListDir("/volume1"))
        EXPECT_THAT(name, Not(testing::StartsWith(".updater-"))) << "left on the volume";

    ASSERT_EQ(a.Package({"--packages"}), 0) << a.LastStderr();
    ASSERT_EQ(a.Exec({"/bin/sh", "-c",
                      "mkdir -p /volume1/homes /volume1/VumoUpgradePackages/homes && echo keep >/volume1/homes/keep"}),
              0)
        << a.LastStderr();
    EXPECT_EQ(RunScript(a, "mount --bind /volume1/homes /volume1/VumoUpgradePackages/homes || exit 99; "
                           "/volume1/upd@te/updater; s=$?; umount /volume1/VumoUpgradePackages/homes "
                           "/volume1/.updater-removed.*/homes 2>/dev/null; exit $s"),
              0)
        << a.LastStderr();
    EXPECT_EQ(a.ReadVolumeFile("/volume1/homes/keep"), "keep\n");
}
