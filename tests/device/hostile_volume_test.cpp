// The target volume and /tmp are shared ground: another user (uid 65534)
// plants links, directories and FIFOs at the names the updater makes, reads
// or moves. A target volume that user can write is refused as a whole; on
// one only root writes, names that user left there before (the volume was
// open for a while) are what the rows plant. Each row runs the real updater
// under a time bound and checks its exit status, that the appliance still
// boots (nothing foreign reached the boot volume or the flash), that the
// victim (a root-only file of the running system) is unchanged, and what
// stands at the planted names afterwards.
#include "tests/device/hostile_scene.h"

#include <cstdlib>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testing::HasSubstr;
using testing::Not;
using vumo::device::Appliance;
using vumo::device::ReadHostFile;
using vumo::device::RunOptions;
using namespace hostile;

// Row 3: the unpacker's output. Another user keeps putting a link to the
// victim at the partial name for the whole run (started by the package's
// boot-loader script): on a volume that user can write the run is refused
// before the script even starts; on one only root writes, a link that user
// left there earlier is replaced and the archive lands in a file the
// updater made.
TEST(HostileVolume, Row03UnpackerWritesOnlyItsOwnFile)
{
    DEVICE_REQUIRE_ROOT();
    for (const char *profile : {"redboot", "ubifs"}) {
        for (bool shared : {true, false}) {
            SCOPED_TRACE(std::string(profile) + (shared ? " shared" : " closed"));
            Scene s(profile, {}, shared);
            ASSERT_TRUE(s.a.ok()) << s.a.error();
            const std::string script =
                HostFile(s.a, "uboot",
                         "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c 'while :; do "
                         "/bin/ln -sfn /etc.defaults/victim /volume1/.VumoUpgrade.tar.part; done' >/dev/null 2>&1 &\n"
                         "exit 0\n");
            ASSERT_EQ(s.a.Package({"--file", "uboot_do_upd.sh=" + script}), 0) << s.a.LastStderr();
            if (!shared) {
                ASSERT_EQ(s.PlantAsOther("ln -s /etc.defaults/victim /volume1/.VumoUpgrade.tar.part"), 0);
            }
            const int status = s.a.Run({"-x"}, kBounded);
            s.ExpectSafeEnd(status, shared ? 255 : 0);
            if (shared) {
                EXPECT_EQ(s.a.ProgressRecord(), "A:-21");
                ExpectFlashUntouched(s.a);
                continue;
            }
            EXPECT_THAT(s.Stat("/volume1/VumoUpgrade.tar"), testing::StartsWith("regular file 0 "));
            const std::string tar = s.a.ReadVolumeFile("/volume1/VumoUpgrade.tar");
            EXPECT_EQ(tar.size() > 262 ? tar.substr(257, 5) : tar, "ustar");
        }
    }
}

// Row 4: a link to another user's directory at the archive's staged name,
// that user's directory or a link at the packages' name. The staged names
// are replaced, nothing is moved into what stood there.
TEST(HostileVolume, Row04StagedNamesAreReplacedNotEntered)
{
    DEVICE_REQUIRE_ROOT();
    const std::vector<std::string> plants = {
        "mkdir /volume1/evil && ln -s /volume1/evil /volume1/VumoUpgrade.tar.gz && "
        "mkdir /volume1/VumoUpgradePackages && echo evil >/volume1/VumoUpgradePackages/evil.pkg",
        "mkdir /volume1/evil && ln -s /volume1/evil /volume1/VumoUpgradePackages",
    };
    for (const std::string &plant : plants) {
        SCOPED_TRACE(plant);
        Scene s("redboot");
        ASSERT_TRUE(s.a.ok()) << s.a.error();
        // Sizes of 0 make the run move the archive instead of unpacking it.
        ASSERT_EQ(s.a.Package({"--packages", "--set", "extractsize=0", "--set", "packageextractsize=0"}), 0)
            << s.a.LastStderr();
        ASSERT_EQ(s.PlantAsOther(plant), 0) << s.a.LastStderr();
        s.ExpectSafeEnd(s.a.Run({}, kBounded), 0);
        EXPECT_TRUE(s.a.ListDir("/volume1/evil").empty());
        EXPECT_THAT(s.Stat("/volume1/VumoUpgrade.tar.gz"), testing::StartsWith("regular file 0 "));
        EXPECT_THAT(s.Stat("/volume1/VumoUpgradePackages"), testing::StartsWith("directory 0 "));
        EXPECT_EQ(s.a.ListDir("/volume1/VumoUpgradePackages"), std::vector<std::string>{"base.pkg"});
    }
}

// Row 5, no attacker: a second update replaces the first one's packages
// instead of moving its own into them.
TEST(HostileVolume, Row05SecondUpdateDoesNotNest)
{
    DEVICE_REQUIRE_ROOT();
    for (const char *profile : {"redboot", "redboot-raid", "emmc", "ubifs"}) {
        SCOPED_TRACE(profile);
        Appliance a(profile);
        ASSERT_TRUE(a.ok()) << a.error();
        for (int run = 1; run <= 2; ++run) {
            ASSERT_EQ(a.Package({"--packages", "--indexdb"}), 0) << a.LastStderr();
            EXPECT_EQ(a.Run({}, kBounded), 0) << run << a.LastStderr();
        }
        EXPECT_EQ(a.ListDir("/volume1/VumoUpgradePackages"), std::vector<std::string>{"base.pkg"});
        EXPECT_TRUE(a.Exists("/volume1/VumoUpgradeIndexdb.tgz"));
        EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
    }
}

// Row 6: the post-action files. Links to files that do not exist create
// nothing there; a link to the root-only victim is not read or copied out;
// another user's file at the size file's name is replaced by one of ours.
TEST(HostileVolume, Row06PostActionFilesAreMadeAfresh)
{
    DEVICE_REQUIRE_ROOT();
    const std::vector<std::string> plants = {
        "ln -s /etc.defaults/made-a /volume1/.manutil_install_package && "
        "ln -s /etc.defaults/made-b /volume1/.assistant_install_create_vol && "
        "ln -s /etc.defaults/victim /volume1/.manutil_volume_size",
        "echo other=1 >/volume1/.manutil_volume_size && chmod 666 /volume1/.manutil_volume_size && "
        "mkdir /volume1/.manutil_install_package",
    };
    for (const std::string &plant : plants) {
        SCOPED_TRACE(plant);
        Scene s("redboot");
        ASSERT_TRUE(s.a.ok()) << s.a.error();
        ASSERT_EQ(s.a.Package({"--createvolume", "1024"}), 0) << s.a.LastStderr();
        ASSERT_EQ(s.PlantAsOther(plant), 0) << s.a.LastStderr();
        s.ExpectSafeEnd(s.a.Run({}, kBounded), 0);
        EXPECT_FALSE(s.a.Exists("/etc.defaults/made-a"));
        EXPECT_FALSE(s.a.Exists("/etc.defaults/made-b"));
        EXPECT_THAT(s.Stat("/volume1/.manutil_install_package"), testing::StartsWith("regular empty file 0 "));
        EXPECT_THAT(s.Stat("/volume1/.assistant_install_create_vol"), testing::StartsWith("regular empty file 0 "));
        EXPECT_EQ(s.Stat("/volume1/.manutil_volume_size"), "regular file 0 644");
        // The line keeps its own newline.
        EXPECT_EQ(s.a.ReadVolumeFile("/volume1/.manutil_volume_size"), "size=1024\n\n");
    }
}

// Row 7: FIFOs. One at a post-action name is replaced; a package image, the
// checksum list or hda1.tgz that is a FIFO refuses the run before the boot
// volume or the flash is touched (the UBIFS layout used to erase rd.gz and
// then hang).
TEST(HostileVolume, Row07FifosNeverBlockTheRun)
{
    DEVICE_REQUIRE_ROOT();
    {
        Scene s("redboot");
        ASSERT_TRUE(s.a.ok()) << s.a.error();
        ASSERT_EQ(s.a.Package({"--createvolume", "1024"}), 0) << s.a.LastStderr();
        ASSERT_EQ(s.PlantAsOther("mkfifo /volume1/.assistant_install_create_vol"), 0) << s.a.LastStderr();
        s.ExpectSafeEnd(s.a.Run({}, kBounded), 0);
        EXPECT_THAT(s.Stat("/volume1/.assistant_install_create_vol"), testing::StartsWith("regular empty file 0 "));
    }
    struct Row {
        const char *profile;
        const char *name;
        int status;
        const char *progress;
    };
    for (const Row &row : {Row{"redboot", "zImage", 19, "A:-19"}, Row{"ubifs", "rd.bin", 19, "A:-19"},
                           Row{"emmc", "checksum.vumo", 19, "A:-19"}, Row{"redboot", "hda1.tgz", 26, "A:-26"}}) {
        SCOPED_TRACE(std::string(row.profile) + " " + row.name);
        Scene s(row.profile);
        ASSERT_TRUE(s.a.ok()) << s.a.error();
        const std::string fifo = s.a.dir() + "/fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        ASSERT_EQ(s.a.Package({"--file", std::string(row.name) + "=" + fifo}), 0) << s.a.LastStderr();
        s.ExpectSafeEnd(s.a.Run({}, kBounded), row.status);
        EXPECT_EQ(s.a.ProgressRecord(), row.progress);
        EXPECT_TRUE(s.a.SysLogHas("package_files:N package file [" + std::string(row.name) +
                                  "] is not a regular file, refused [Invalid argument]"));
        ExpectFlashUntouched(s.a);
        EXPECT_TRUE(s.a.LeftMounted().empty());
    }
}

// Row 8: a link at /.vumo or /.vumo/patch on the system partition would lead
// the migration copy's removal and copies into the running system.
TEST(HostileVolume, Row08MigrationCopyRefusesLinksOnTheSystemPartition)
{
    DEVICE_REQUIRE_ROOT();
    struct Plant {
        const char *script; // run with the system partition mounted on $m
        const char *link;
    };
    for (const Plant &p : {Plant{"ln -s /somewhere $m/.vumo", "/tmpRoot/.vumo"},
                           Plant{"mkdir -p $m/.vumo && ln -s /somewhere/patch $m/.vumo/patch",
                                 "/tmpRoot/.vumo/patch"}}) {
        SCOPED_TRACE(p.script);
        Scene s("redboot");
        ASSERT_TRUE(s.a.ok()) << s.a.error();
        ASSERT_EQ(s.a.Package(), 0) << s.a.LastStderr();
        const std::string kept = s.a.RootPath("/somewhere/patch");
        ASSERT_EQ(mkdir(s.a.RootPath("/somewhere").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(kept.c_str(), 0755), 0);
        std::ofstream(kept + "/keep") << "keep";
        ASSERT_EQ(s.a.Exec({"/bin/sh", "-c",
                            std::string("m=/tmp/.plant; mkdir -p $m && mount /dev/sda1 $m && { ") + p.script +
                                "; }; rc=$?; umount $m; rmdir $m; exit $rc"}),
                  0)
            << s.a.LastStderr();
        s.ExpectSafeEnd(s.a.Run({}, kBounded), 0);
        EXPECT_EQ(ReadHostFile(kept + "/keep"), "keep");
        EXPECT_FALSE(s.a.Exists("/somewhere/patch/zImage"));
        EXPECT_TRUE(s.a.SysLogHas("stage_payload:N " + std::string(p.link) + " is a symbolic link, not followed"));
        EXPECT_TRUE(s.a.SysLogHas("stage_payload:N fail to make vumo boot folder (/tmpRoot/.vumo/patch)."));
    }
}

// Row 9: the fixed /tmp names held by another user's directories (with a
// link to the victim inside) no longer refuse the update: the run's scratch
// names are in its private directory, so the old ones are left to that user
// untouched; the progress file, which a watcher reads in /tmp, is removed
// and made ours.
TEST(HostileVolume, Row09TmpNamesHeldByAnotherUser)
{
    DEVICE_REQUIRE_ROOT();
    struct Row {
        const char *profile;
        std::vector<std::string> names;
    };
    for (const Row &row : {Row{"emmc", {"/tmp/bootmnt", "/tmp/cksum.tmp", "/tmp/checksum.vumo.tmp",
                                        "/tmp/update.progress"}},
                           Row{"ubifs", {"/tmp/bootmnt", "/tmp/cksum.tmp", "/tmp/checksum.vumo.tmp", "/tmp/mtdImage",
                                         "/tmp/update.progress"}}}) {
        SCOPED_TRACE(row.profile);
        Scene s(row.profile);
        ASSERT_TRUE(s.a.ok()) << s.a.error();
        ASSERT_EQ(s.a.Package(), 0) << s.a.LastStderr();
        for (const std::string &name : row.names) {
            const std::string at = s.a.RootPath(name);
            ASSERT_EQ(mkdir(at.c_str(), 0777), 0) << name;
            ASSERT_EQ(symlink(kVictim, (at + "/zImage").c_str()), 0);
            ASSERT_EQ(lchown((at + "/zImage").c_str(), kOther, kOther), 0);
            ASSERT_EQ(chown(at.c_str(), kOther, kOther), 0);
            ASSERT_EQ(chmod(at.c_str(), 0777), 0);
        }
        s.ExpectSafeEnd(s.a.Run({}, kBounded), 0);
        EXPECT_EQ(s.a.ProgressRecord(), "R:0");
        for (const std::string &name : row.names) {
            struct stat st {};
            ASSERT_EQ(lstat(s.a.RootPath(name).c_str(), &st), 0) << name;
            const bool progress = name == "/tmp/update.progress";
            EXPECT_EQ(st.st_uid, progress ? 0u : static_cast<unsigned>(kOther)) << name;
            EXPECT_EQ(S_ISDIR(st.st_mode), !progress) << name;
        }
        EXPECT_NE(access(s.a.RootPath("/var/run/updater").c_str(), F_OK), 0) << "the private directory stays";
    }
}

// Row 10: the message file. While the run refuses the package (and tells
// the user why), another user keeps putting a link to the victim, or a
// FIFO, at the message file's name: neither is followed nor blocks the run.
TEST(HostileVolume, Row10MessageFileNeverFollowedNorBlocking)
{
    DEVICE_REQUIRE_ROOT();
    Scene s("redboot", {"sda1_sectors=620000"});
    ASSERT_TRUE(s.a.ok()) << s.a.error();
    ASSERT_EQ(s.a.Package({"--set", "extractsize=300000"}), 0) << s.a.LastStderr();
    const pid_t planter = StartPlanter(s.a.RootPath("/tmp"), [](unsigned round) {
        unlink("update.message");
        if (round % 2 == 0)
            symlink(kVictim, "update.message");
        else
            mkfifo("update.message", 0666);
    });
    ASSERT_GE(planter, 0);
    const int status = s.a.Run({}, kBounded);
    StopPlanter(planter);
    s.ExpectSafeEnd(status, 16);
    EXPECT_EQ(s.a.ProgressRecord(), "A:-16");
    // The planter may have left its FIFO or link there; a file of ours does
    // not hold the victim's content.
    struct stat st {};
    if (lstat(s.a.RootPath("/tmp/update.message").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0) {
        EXPECT_THAT(s.a.Message(), Not(HasSubstr("keep")));
    }
}

// Row 11: a VERSION of one 64 MiB line is no version record: refused without
// being read (it used to cost 200 MB of memory).
TEST(HostileVolume, Row11HugeVersionLine)
{
    DEVICE_REQUIRE_ROOT();
    Scene s("redboot");
    ASSERT_TRUE(s.a.ok()) << s.a.error();
    const std::string version = s.a.dir() + "/VERSION";
    {
        std::ofstream out(version);
        out << "unique=\"" << std::string(64 << 20, 'x') << "\"\n";
    }
    ASSERT_EQ(s.a.Package({"--file", "VERSION=" + version}), 0) << s.a.LastStderr();
    unlink(version.c_str());
    // Peak memory of the run, through time(1) inside the appliance.
    RunOptions options = kBounded;
    options.program = "/usr/bin/time";
    const int status = s.a.Run({"-o", "/tmp/peak", "-f", "%M", "/volume1/upd@te/updater"}, options);
    s.ExpectSafeEnd(status, 7);
    EXPECT_EQ(s.a.ProgressRecord(), "A:-7");
    EXPECT_TRUE(s.a.SysLogHas("get_patch_version:N /volume1/upd@te/VERSION has 67108874 bytes, more than a version "
                              "record (4096)"));
    // time(1) names a failed command's status first; the figure ends it.
    const std::string peak = ReadHostFile(s.a.RootPath("/tmp/peak"));
    const size_t last = peak.find_last_of('\n', peak.size() >= 2 ? peak.size() - 2 : 0);
    const long peakKB = std::strtol(peak.c_str() + (last == std::string::npos ? 0 : last + 1), nullptr, 10);
    EXPECT_GT(peakKB, 0) << peak;
    EXPECT_LT(peakKB, 16 * 1024) << peak;
    ExpectFlashUntouched(s.a);
}

// Row 12: a target volume that every user shares, named directly or by a
// roundabout or relative path, is refused like any other unsafe path.
TEST(HostileVolume, Row12SharedTargetVolumeRefused)
{
    DEVICE_REQUIRE_ROOT();
    Scene s("redboot");
    ASSERT_TRUE(s.a.ok()) << s.a.error();
    ASSERT_EQ(s.a.Package(), 0) << s.a.LastStderr();
    for (const char *volume : {"/tmp", "/volume1/../tmp", "volume1"}) {
        SCOPED_TRACE(volume);
        s.ExpectSafeEnd(s.a.Run({"-v", volume}, kBounded), 255);
        EXPECT_EQ(s.a.ProgressRecord(), "A:-21");
        EXPECT_TRUE(s.a.SysLogHas("updater:N updater: unsafe target volume [" + std::string(volume) + "]"));
        ExpectFlashUntouched(s.a);
        EXPECT_FALSE(s.a.Exists("/tmp/VumoUpgrade.tar"));
        EXPECT_FALSE(s.a.Exists("/tmp/VumoUpgrade.tar.gz"));
    }
}

// Row 13 (R4): a target volume anyone but root can write, sticky or not,
// is refused before anything is written, with its owner and mode logged.
TEST(HostileVolume, Row13VolumeOthersCanWriteRefused)
{
    DEVICE_REQUIRE_ROOT();
    struct Row {
        const char *setup; // run in the appliance as root
        const char *logged;
    };
    for (const Row &row :
         {Row{"chmod 777 /volume1", "owner 0, mode 0777"}, Row{"chmod 775 /volume1", "owner 0, mode 0775"},
          Row{"chmod 1777 /volume1", "owner 0, mode 1777"}, Row{"chmod 1770 /volume1", "owner 0, mode 1770"},
          Row{"chown 65534 /volume1", "owner 65534, mode 0755"}}) {
        SCOPED_TRACE(row.setup);
        Scene s("redboot");
        ASSERT_TRUE(s.a.ok()) << s.a.error();
        ASSERT_EQ(s.a.Package(), 0) << s.a.LastStderr();
        ASSERT_EQ(s.a.Exec({"/bin/sh", "-c", row.setup}), 0) << s.a.LastStderr();
        s.ExpectSafeEnd(s.a.Run({}, kBounded), 255);
        EXPECT_EQ(s.a.ProgressRecord(), "A:-21");
        EXPECT_TRUE(s.a.SysLogHas("safe_target_volume:N target volume [/volume1] can be written by others than root (" +
                                  std::string(row.logged) + "), refused"));
        // The user reads why, not only the system log.
        const std::string why = "The update cannot use the volume /volume1: it can be written by others than root (" +
                                std::string(row.logged) + ").";
        EXPECT_EQ(s.a.Message(), "extramsg=\"" + why + "\"\n");
        EXPECT_THAT(s.a.UpdateLogTexts(), testing::Contains(why));
        ExpectFlashUntouched(s.a);
        EXPECT_FALSE(s.a.Exists("/volume1/VumoUpgrade.tar.gz"));
        EXPECT_FALSE(s.a.Exists("/volume1/mtdb@ckup"));
    }
}

// Row 14 (R1): another user cannot delete root's tree (a share's top), but
// on a volume they can write they could rename it to a name the updater
// removes: that run is
// refused and the tree is still there under its new name. On a volume only
// root writes they cannot rename it at all.
TEST(HostileVolume, Row14RootsTreeRenamedToAStagedName)
{
    DEVICE_REQUIRE_ROOT();
    for (const char *name : {"vumob@ckup", "VumoUpgradePackages", "VumoUpgrade.tar", "VumoUpgrade.tar.gz"}) {
        for (bool shared : {true, false}) {
            SCOPED_TRACE(std::string(name) + (shared ? " shared" : " closed"));
            Scene s("emmc", {}, shared);
            ASSERT_TRUE(s.a.ok()) << s.a.error();
            ASSERT_EQ(s.a.Package({"--packages"}), 0) << s.a.LastStderr();
            ASSERT_EQ(s.a.Exec({"/bin/sh", "-c",
                                "mkdir -p /volume1/admin && chmod 700 /volume1/admin && echo keep "
                                ">/volume1/admin/keep"}),
                      0)
                << s.a.LastStderr();
            const int renamed = s.AsOther(std::string("mv -T /volume1/admin /volume1/") + name);
            EXPECT_EQ(renamed == 0, shared);
            s.ExpectSafeEnd(s.a.Run({}, kBounded), shared ? 255 : 0);
            const std::string at = shared ? std::string("/volume1/") + name : "/volume1/admin";
            EXPECT_EQ(s.a.ReadVolumeFile(at + "/keep"), "keep\n");
            if (shared)
                ExpectFlashUntouched(s.a);
        }
    }
}

// Rows 15 and 16 (R2, R3): a racer of another user swaps its own directory
// with the boot image backup (eMMC) or the whole package directory
// (RedBoot) over and over from the moment the run starts. A volume that
// user can write is refused before anything is read from or written to a
// backup: no foreign byte reaches /dev/sda4 or /dev/mtd1.
TEST(HostileVolume, Row15BackupSwapRacersOnAVolumeOthersCanWrite)
{
    DEVICE_REQUIRE_ROOT();
    struct Row {
        const char *profile;
        const char *swapped;
    };
    for (const Row &row : {Row{"emmc", "/volume1/vumob@ckup"}, Row{"redboot", "/volume1/upd@te"}}) {
        SCOPED_TRACE(row.profile);
        Scene s(row.profile, {}, true);
        ASSERT_TRUE(s.a.ok()) << s.a.error();
        ASSERT_EQ(s.a.Package(), 0) << s.a.LastStderr();
        // The racer starts right after the updater and runs until it ends.
        const std::string loop = std::string("mkdir -p /volume1/evil; while :; do mv -T ") + row.swapped +
                                 " /volume1/.x; mv -T /volume1/evil " + row.swapped + "; mv -T " + row.swapped +
                                 " /volume1/evil; mv -T /volume1/.x " + row.swapped + "; done";
        std::ofstream(s.a.RootPath("/racer"))
            << "/volume1/upd@te/updater \"$@\" & u=$!\n"
            << "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c '" << loop
            << "' >/dev/null 2>&1 & r=$!\n"
            << "wait $u; s=$?; kill $r; exit $s\n";
        RunOptions options = kBounded;
        options.program = "/bin/sh";
        s.ExpectSafeEnd(s.a.Run({"/racer"}, options), 255);
        EXPECT_EQ(s.a.ProgressRecord(), "A:-21");
        ExpectFlashUntouched(s.a);
        EXPECT_FALSE(s.a.SysLogHas("boot_image:N Copying file [/volume1/vumob@ckup/zImage] as "
                                   "[/var/run/updater/bootmnt/zImage], result[0]"));
    }
}

// Row 19: the package directory's path is swapped once the run has entered
// it (by root, the only one who can rename it on a root-only volume): the
// name then leads to a copy of the package with a broken archive and kernel.
// The run keeps reading the directory it checked and installs the original.
TEST(HostileVolume, Row19PackageDirectorySwappedAfterEntry)
{
    DEVICE_REQUIRE_ROOT();
    Scene s("redboot");
    ASSERT_TRUE(s.a.ok()) << s.a.error();
    ASSERT_EQ(s.a.Package(), 0) << s.a.LastStderr();
    ASSERT_EQ(s.a.Exec({"/bin/sh", "-c",
                        "cp -a /volume1/upd@te /volume1/evil && echo junk >/volume1/evil/hda1.tgz && "
                        "echo junk >/volume1/evil/zImage"}),
              0)
        << s.a.LastStderr();
    // The racer swaps the name as soon as the updater stands in the directory.
    std::ofstream(s.a.RootPath("/racer"))
        << "/volume1/upd@te/updater \"$@\" & u=$!\n"
        << "while kill -0 $u 2>/dev/null && [ \"$(readlink /proc/$u/cwd)\" != /volume1/upd@te ]; do :; done\n"
        << "mv -T /volume1/upd@te /volume1/orig && mv -T /volume1/evil /volume1/upd@te\n"
        << "wait $u\n";
    RunOptions options = kBounded;
    options.program = "/bin/sh";
    s.ExpectSafeEnd(s.a.Run({"/racer"}, options), 0);
    EXPECT_EQ(s.a.ProgressRecord(), "R:0");
    ASSERT_TRUE(s.a.Exists("/volume1/orig")) << "the racer never swapped the directory";
    EXPECT_EQ(s.a.Exec({"/bin/sh", "-c", "/usr/bin/xz -cd /volume1/orig/hda1.tgz | cmp -s - /volume1/VumoUpgrade.tar"}),
              0);
}

// Row 17 (R5): the user who can write /tmp keeps planting directories at the
// names the run used to take there for its scratch files and mount point;
// they are no longer the run's names, and the update installs.
TEST(HostileVolume, Row17PlantedTmpNamesNoLongerFailTheUpdate)
{
    DEVICE_REQUIRE_ROOT();
    for (const char *profile : {"emmc", "ubifs"}) {
        SCOPED_TRACE(profile);
        Scene s(profile);
        ASSERT_TRUE(s.a.ok()) << s.a.error();
        ASSERT_EQ(s.a.Package(), 0) << s.a.LastStderr();
        const pid_t planter = StartPlanter(s.a.RootPath("/tmp"), [](unsigned) {
            for (const char *name : {"cksum.tmp", "checksum.vumo.tmp", "bootmnt", "mtdImage", "imgbuff.tmp"})
                mkdir(name, 0777);
        });
        ASSERT_GE(planter, 0);
        const int status = s.a.Run({}, kBounded);
        StopPlanter(planter);
        s.ExpectSafeEnd(status, 0);
        EXPECT_EQ(s.a.ProgressRecord(), "R:0");
    }
}

// Row 18 (L1): a companion that is a link (to "/", or anywhere) or not of
// its kind is not staged; the update itself goes on.
TEST(HostileVolume, Row18CompanionLinksAreNotStaged)
{
    DEVICE_REQUIRE_ROOT();
    struct Row {
        const char *make; // in the package directory, as root
        const char *staged;
        const char *logged;
    };
    for (const Row &row : {Row{"ln -s / packages", "/volume1/VumoUpgradePackages",
                               "stage_payload:N package file [packages] is a symbolic link, not staged"},
                           Row{"ln -s ../../etc.defaults/victim indexdb.tgz", "/volume1/VumoUpgradeIndexdb.tgz",
                               "stage_payload:N package file [indexdb.tgz] is a symbolic link, not staged"},
                           Row{"echo x >packages", "/volume1/VumoUpgradePackages",
                               "stage_payload:N package file [packages] is not a directory, not staged"},
                           Row{"mkdir vumohdpack_img.tgz", "/volume1/VumoUpgradeVumohdpackImg.tgz",
                               "stage_payload:N package file [vumohdpack_img.tgz] is not a regular file, not "
                               "staged"}}) {
        SCOPED_TRACE(row.make);
        Scene s("redboot");
        ASSERT_TRUE(s.a.ok()) << s.a.error();
        ASSERT_EQ(s.a.Package(), 0) << s.a.LastStderr();
        ASSERT_EQ(s.a.Exec({"/bin/sh", "-c", std::string("cd /volume1/upd@te && ") + row.make}), 0) << s.a.LastStderr();
        s.ExpectSafeEnd(s.a.Run({}, kBounded), 0);
        EXPECT_EQ(s.Stat(row.staged), "missing");
        EXPECT_TRUE(s.a.SysLogHas(row.logged));
    }
}

// devsim runs as root on a developer's host: what an appliance or a named
// directory holds never leads it to the host's own files.
TEST(HostileVolume, DevsimNeverFollowsALinkOutOfTheApplianceOrTheNamedDirectory)
{
    DEVICE_REQUIRE_ROOT();
    Appliance a;
    ASSERT_TRUE(a.ok()) << a.error();
    const std::string host = a.dir() + "/host"; // outside the appliance's root
    ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((host + "/upd@te").c_str(), 0755), 0);
    std::ofstream(host + "/upd@te/keep") << "keep";

    // package --dir through an absolute link inside the appliance: the link
    // is read inside the appliance, where it leads nowhere; the host's
    // directory of its name is neither removed nor written.
    ASSERT_EQ(symlink(host.c_str(), a.RootPath("/tmp/out").c_str()), 0);
    EXPECT_EQ(a.Package({"--dir", "/tmp/out/upd@te"}), 125);
    EXPECT_THAT(a.LastStderr(), testing::EndsWith("devsim: package: could not place the package in /tmp/out/upd@te\n"));
    EXPECT_EQ(ReadHostFile(host + "/upd@te/keep"), "keep");
    EXPECT_NE(access((host + "/upd@te/updater").c_str(), F_OK), 0);

    // package --into a link, dangling or to an empty directory: bad input,
    // one line, nothing written where it points.
    const std::string empty = a.dir() + "/empty";
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    for (const std::string &target : {a.dir() + "/nowhere", empty}) {
        SCOPED_TRACE(target);
        const std::string link = a.dir() + "/into";
        unlink(link.c_str());
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        EXPECT_EQ(a.Package({"--into", link}), 2);
        EXPECT_EQ(a.LastStderr(), "devsim: package: --into: " + link + " is a symbolic link\n");
        EXPECT_NE(access((a.dir() + "/nowhere").c_str(), F_OK), 0);
        EXPECT_NE(access((empty + "/updater").c_str(), F_OK), 0);
    }

    // qualify --report: a report file planted as a link to a host file is
    // replaced, never written through; a report folder that is a link is
    // refused.
    const std::string pkg = a.dir() + "/pkg";
    ASSERT_EQ(a.Package({"--into", pkg}), 0) << a.LastStderr();
    const std::string report = a.dir() + "/report";
    ASSERT_EQ(mkdir(report.c_str(), 0755), 0);
    const std::string victim = host + "/victim";
    std::ofstream(victim) << "keep";
    for (const char *name : {"summary.txt", "report.json", "qualify.svg", "redboot-clean-journal.log"})
        ASSERT_EQ(symlink(victim.c_str(), (report + "/" + name).c_str()), 0);
    const std::string reportLink = a.dir() + "/report-link";
    ASSERT_EQ(symlink(report.c_str(), reportLink.c_str()), 0);
    const std::vector<std::string> qualify = {vumo::device::DevsimPath(), "qualify", pkg, "--profiles", "redboot",
                                              "--faults", "none", "--work", a.dir() + "/work", "--report"};
    std::vector<std::string> argv = qualify;
    argv.push_back(reportLink);
    vumo::device::CommandResult r = vumo::device::RunCommand(argv);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "devsim qualify: --report: " + reportLink + " is a symbolic link\n");
    argv = qualify;
    argv.push_back(report);
    r = vumo::device::RunCommand(argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadHostFile(victim), "keep");
    struct stat st {};
    ASSERT_EQ(lstat((report + "/summary.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_THAT(ReadHostFile(report + "/summary.txt"), HasSubstr("Package "));
}

// D1-D3: what the appliance's root (a package's script) or another user in
// the appliance puts at its names never makes devsim, root on the host,
// write or read a host file: the tool copies and the stamp replace links in
// the /usr layer, a linked directory there refuses the session, and inspect
// reads the message and progress files inside the appliance, regular files
// only, a bounded amount.
TEST(HostileVolume, DevsimNeverReachesTheHostThroughAnAppliance)
{
    DEVICE_REQUIRE_ROOT();
    struct Row {
        const char *plant; // in the appliance as root; $H is the host file
        int session; // the next session's status
        const char *err; // in its stderr
    };
    for (const Row &row : {Row{"ln -sfn $H /usr/libexec/devsim/.installed && ln -sfn $H /usr/bin/cksum", 0, ""},
                           Row{"rm -rf /usr/vumo/bin && ln -s ${H%/*} /usr/vumo/bin", 125,
                               "the appliance's /usr layer holds a link or file at /usr/vumo/bin, not written "
                               "through"},
                           Row{"ln -sfn $H /tmp/update.message && ln -sfn $H /tmp/update.progress", 0, ""},
                           Row{"mknod /tmp/zero c 1 5 && ln -sfn /tmp/zero /tmp/update.message && mkfifo "
                               "/tmp/fifo && ln -sfn /tmp/fifo /tmp/update.progress",
                               0, ""}}) {
        SCOPED_TRACE(row.plant);
        Appliance a;
        ASSERT_TRUE(a.ok()) << a.error();
        const std::string host = a.dir() + "/host";
        ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
        const std::string victim = host + "/victim";
        std::ofstream(victim) << "secret";
        ASSERT_EQ(a.Exec({"/bin/sh", "-c", std::string("H=") + victim + "; " + row.plant}), 0) << a.LastStderr();
        EXPECT_EQ(a.Exec({"/bin/true"}), row.session) << a.LastStderr();
        EXPECT_THAT(a.LastStderr(), HasSubstr(row.err));
        EXPECT_EQ(ReadHostFile(victim), "secret");
        const int inspected = a.Devsim("inspect");
        if (row.session == 0) {
            EXPECT_EQ(inspected, 0) << a.LastStderr();
        }
        EXPECT_THAT(a.LastStdout(), Not(HasSubstr("secret")));
        EXPECT_EQ(ReadHostFile(victim), "secret");
        for (const char *name : {"/devsim-helper", "/cksum", "/flash_erase", "/nanddump", "/nandwrite"})
            EXPECT_NE(access((host + name).c_str(), F_OK), 0) << "devsim wrote " << name << " into the host directory";
    }
}
