// Whole runs of the driver in the appliance: the MTD driver buffer call, the
// marker files of the package, the post-actions, the progress file's bytes,
// the update log, and the failure end.
#include "tests/device/fixtures.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using vumo::device::Appliance;
using vumo::device::RunOptions;

namespace {

int Count(const std::vector<std::string> &lines, const std::string &text)
{
    int n = 0;
    for (const std::string &line : lines)
        n += line == text ? 1 : 0;
    return n;
}

constexpr const char *kBufferLine = "updater:N fail to malloc mtd driver buffer, error = 38, Function not implemented";
constexpr const char *kReboot = "extramsg=\"Please reboot the system and upgrade immediately.\"\n";

} // namespace

TEST(DriverRun, SuccessfulRunRecordsAndLogs)
{
    DEVICE_FIXTURE(a, {});
    ASSERT_TRUE(a.Exists("/usr/vumo/bin/vumopkg"));
    EXPECT_EQ(a.Run(), 0) << a.LastStderr();
    // R:0 over C:100: its own six blanks and the last two of the older record.
    EXPECT_EQ(a.Progress(), "R:0:        ");
    const auto log = a.SysLogScrubbed();
    // ENOSYS both ways: the run goes on.
    EXPECT_EQ(Count(log, kBufferLine), 2);
    EXPECT_TRUE(a.SysLogHas("updater:N ==== Start flash update ===="));
    EXPECT_TRUE(a.SysLogHas("updater:N This is junior, gszDevMtdPartition=[/dev/mtd5]"));
    EXPECT_THAT(log, Contains(HasSubstr("VUMORedBootUpdCheckAndApply(")));
    EXPECT_THAT(log, Contains(HasSubstr("): Skip bootloader update, no uboot_do_upd.sh exists")));
    EXPECT_TRUE(a.SysLogHas("updater:N ==== Finish flash update ===="));
    EXPECT_TRUE(a.SysLogHas("updater:N ==== Finish updater post-action ===="));
    EXPECT_TRUE(a.SysLogHas("updater:N Congratulations!! The update has been completed!!"));
    ASSERT_FALSE(a.UpdateLogTexts().empty());
    EXPECT_EQ(a.UpdateLogTexts().front(), "Start of the update...");
    EXPECT_EQ(a.UpdateLogTexts().back(), "Congratulations!! The update has been completed!!");
    EXPECT_EQ(a.Message(), "");
    // The running system is 5.1: its package manager goes.
    EXPECT_FALSE(a.Exists("/usr/vumo/bin/vumopkg"));
    EXPECT_TRUE(a.Exists("/volume1/VumoUpgrade.tar"));
    EXPECT_FALSE(a.Exists("/volume1/mtdb@ckup"));

    // -s: the success letter is S.
    ASSERT_EQ(a.Package(), 0) << a.LastStderr();
    EXPECT_EQ(a.Run({"-s", "-g"}), 0);
    EXPECT_EQ(a.ProgressRecord(), "S:0");
}

TEST(DriverRun, VumopkgStaysOnOtherVersions)
{
    DEVICE_FIXTURE(a, {.sets = {"sys.minorversion=0"}});
    EXPECT_EQ(a.Run(), 0) << a.LastStderr();
    EXPECT_TRUE(a.Exists("/usr/vumo/bin/vumopkg"));
}

TEST(DriverRun, NoFlashUpdateStillStagesAndReleasesTheBuffer)
{
    DEVICE_FIXTURE(a, {.package = {"--noflashupdate"}});
    const size_t journal = a.Journal().size();
    EXPECT_EQ(a.Run(), 0) << a.LastStderr();
    const auto log = a.SysLogScrubbed();
    EXPECT_TRUE(a.SysLogHas("updater:N ==== Skip flash update ===="));
    EXPECT_FALSE(a.SysLogHas("updater:N ==== Start flash update ===="));
    // Only the release at the end.
    EXPECT_EQ(Count(log, kBufferLine), 1);
    EXPECT_EQ(a.Journal().size(), journal);
    EXPECT_TRUE(a.Exists("/volume1/VumoUpgrade.tar"));
    EXPECT_EQ(a.ProgressRecord(), "R:0");
}

TEST(DriverRun, BufferCallFailures)
{
    DEVICE_FIXTURE(a, {});
    const size_t journal = a.Journal().size();
    RunOptions eperm;
    eperm.syscall405 = EPERM;
    // Reserving fails: nothing is flashed, the user is told to reboot.
    EXPECT_EQ(a.Run({}, eperm), 23);
    EXPECT_EQ(a.ProgressRecord(), "A:-23");
    EXPECT_EQ(a.Message(), kReboot);
    EXPECT_TRUE(a.SysLogHas("updater:N fail to malloc mtd driver buffer, error = 1, Operation not permitted"));
    EXPECT_TRUE(a.SysLogHas("updater:N Failed to accomplish the update! (errno = 23)"));
    EXPECT_EQ(a.UpdateLogTexts().back(), "Failed to accomplish the update! (errno = 23)");
    EXPECT_EQ(a.Journal().size(), journal);
    EXPECT_FALSE(a.SysLogHas("updater:N number of partitions = [0]"));

    // Without the flash stage only the release runs; its failure turns a
    // finished update into 23.
    DEVICE_FIXTURE(b, {.package = {"--noflashupdate"}});
    EXPECT_EQ(b.Run({}, eperm), 23);
    EXPECT_TRUE(b.SysLogHas("updater:N Congratulations!! The update has been completed!!"));
    EXPECT_EQ(b.ProgressRecord(), "R:-23");
    EXPECT_EQ(b.Message(), kReboot);
}

TEST(DriverRun, CreateVolumePostAction)
{
    DEVICE_FIXTURE(a, {.package = {"--createvolume", "1024", "--uboot-script"}});
    EXPECT_EQ(a.Run({"-g"}), 0) << a.LastStderr();
    // The package's boot-loader script ran; its own result does not matter.
    EXPECT_THAT(a.SysLogScrubbed(), Not(Contains(HasSubstr("Skip bootloader update"))));
    EXPECT_TRUE(a.Exists("/volume1/.manutil_install_package"));
    EXPECT_TRUE(a.Exists("/volume1/.assistant_install_create_vol"));
    // The value keeps the line's own newline.
    EXPECT_EQ(a.ReadVolumeFile("/volume1/.manutil_volume_size"), "size=1024\n\n");
    // A group update neither analyses nor stages.
    EXPECT_FALSE(a.Exists("/volume1/VumoUpgrade.tar"));
    EXPECT_FALSE(a.Exists("/volume1/VumoUpgrade.tar.gz"));
}

TEST(DriverRun, StagingFailureEndsWithTheNegatedStatus)
{
    DEVICE_FIXTURE(a, {.package = {"--bad-hda1"}});
    EXPECT_EQ(a.Run({"-x"}), 26);
    EXPECT_EQ(a.ProgressRecord(), "C:-26");
    EXPECT_TRUE(a.SysLogHas("updater:N Fail to move/extract hda1 and packages!!"));
    EXPECT_TRUE(a.SysLogHas("updater:N Failed to accomplish the update! (errno = 26)"));
    EXPECT_EQ(a.UpdateLogTexts().back(), "Failed to accomplish the update! (errno = 26)");
    EXPECT_FALSE(a.Exists("/volume1/VumoUpgrade.tar"));
    // The post-actions never ran.
    EXPECT_FALSE(a.SysLogHas("updater:N ==== Finish updater post-action ===="));
    EXPECT_TRUE(a.Exists("/usr/vumo/bin/vumopkg"));
}

TEST(DriverRun, UpdateLogEmptiedOnlyAboveItsLimit)
{
    DEVICE_FIXTURE(a, {});
    const std::string path = a.RootPath("/var/log/vumoupdate.log");
    for (size_t size : {size_t{10001}, size_t{10000}}) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << std::string(size - 1, 'x') << '\n';
        }
        EXPECT_EQ(a.Run({"-h"}), 0);
        const std::string log = a.UpdateLog();
        if (size > 10000) {
            EXPECT_EQ(a.UpdateLogTexts(), std::vector<std::string>{"Start of the update..."});
            EXPECT_EQ(log.find('x'), std::string::npos);
        } else {
            EXPECT_EQ(log.substr(0, size), std::string(size - 1, 'x') + "\n");
            EXPECT_EQ(a.UpdateLogTexts().back(), "Start of the update...");
        }
    }
}

TEST(DriverRun, LayoutChosenByCapabilities)
{
    DEVICE_REQUIRE_ROOT();
    struct Case {
        const char *profile;
        const char *line;
    };
    for (const Case &c :
         {Case{"emmc", "updater:N The Emmc exist."}, Case{"ubifs", "updater:N The VumoBoot partitions exist."}}) {
        DEVICE_FIXTURE(a, {.profile = c.profile});
        EXPECT_EQ(a.Run(), 0) << c.profile << a.LastStderr();
        EXPECT_TRUE(a.SysLogHas(c.line)) << c.profile;
        EXPECT_TRUE(a.SysLogHas("updater:N ==== Finish flash update ====")) << c.profile;
        EXPECT_EQ(a.ProgressRecord(), "R:0") << c.profile;
    }
}

TEST(DriverRun, UnwritableProgressAndLogDoNotStopTheRun)
{
    DEVICE_FIXTURE(a, {});
    // Directories where the progress file and the update log belong.
    for (const char *path : {"/tmp/update.progress", "/var/log/vumoupdate.log"}) {
        std::filesystem::remove_all(a.RootPath(path));
        ASSERT_TRUE(std::filesystem::create_directory(a.RootPath(path))) << path;
    }
    EXPECT_EQ(a.Run(), 0) << a.LastStderr();
    EXPECT_TRUE(a.SysLogHas("updater:N Congratulations!! The update has been completed!!"));
    EXPECT_TRUE(std::filesystem::is_directory(a.RootPath("/tmp/update.progress")));
    EXPECT_TRUE(a.Exists("/volume1/VumoUpgrade.tar"));
}

// A second updater started while the first is under way is refused and
// writes nothing the first one's watcher reads; the first goes on to the end.
TEST(DriverRun, SecondRunIsRefusedWhileOneIsUnderWay)
{
    DEVICE_FIXTURE(a, {.packaged = false});
    // The first run waits in its boot-loader script until the second is done.
    const std::string script = a.dir() + "/uboot_do_upd.sh";
    std::ofstream(script) << "mkdir /tmp/first || exit 0\ntouch /tmp/first-waits\n"
                             "while [ ! -e /tmp/go ]; do sleep 0.01; done\n";
    ASSERT_EQ(a.Package({"--file", "uboot_do_upd.sh=" + script}), 0) << a.LastStderr();
    RunOptions shell;
    shell.program = "/bin/sh";
    const std::string updater = "/volume1/upd@te/updater";
    EXPECT_EQ(a.Run({"-c", updater + " & while [ ! -e /tmp/first-waits ]; do sleep 0.01; done; " + updater +
                               " 2>/tmp/second.err; echo $? >/tmp/second; touch /tmp/go; wait $!"},
                    shell),
              0)
        << a.LastStderr();
    std::ifstream second(a.RootPath("/tmp/second"));
    int status = -1;
    second >> status;
    EXPECT_EQ(status, 24);
    const auto log = a.SysLogScrubbed();
    EXPECT_EQ(Count(log, "updater:N updater: another update is running (/var/run/updater.lock is locked), nothing done"), 1);
    EXPECT_EQ(Count(a.UpdateLogTexts(), "Start of the update..."), 1);
    EXPECT_EQ(a.ProgressRecord(), "R:0");
    // Each partition was erased by one run only.
    EXPECT_EQ(Count(a.RunJournal(), "mtd1 erase 0x0 524288 ok"), 1);
    EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
}

// Started with SIGCHLD ignored (inherited across exec), every command would
// lose its exit status; the run resets it and updates as usual.
TEST(DriverRun, InheritedIgnoredChildSignalIsReset)
{
    DEVICE_FIXTURE(a, {});
    RunOptions ignoring;
    ignoring.program = "/usr/bin/env";
    EXPECT_EQ(a.Run({"--ignore-signal=CHLD", "/volume1/upd@te/updater"}, ignoring), 0) << a.LastStderr();
    EXPECT_EQ(a.ProgressRecord(), "R:0");
    EXPECT_TRUE(a.Exists("/volume1/VumoUpgrade.tar"));
    EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
}
