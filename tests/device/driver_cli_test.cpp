// The driver's command line in the appliance: usage, bad options, the target
// volume and update directory it derives, the paths it refuses, and the
// check mode.
#include "tests/device/fixtures.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using vumo::device::Appliance;
using vumo::device::RunOptions;

namespace {

// What the last run left mounted in the appliance ("" when nothing).
std::string LeftMounted(const Appliance &a)
{
    // A missing record yields "(not recorded)" rather than "", so a run that never wrote the file
    // cannot pass the checks that expect nothing left mounted.
    std::ifstream in(a.dir() + "/left-mounted");
    if (!in)
        return "(not recorded)";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// -h still wins when it comes after other valid options: the run prints usage and exits 0.
TEST(DriverCli, HelpAfterOtherOptions)
{
    DEVICE_FIXTURE(a, {});
    EXPECT_EQ(a.Run({"-g", "-v", "/volume1", "-h"}), 0);
    const std::string out = a.LastStdout();
    const std::vector<std::string> usage = {
        "updater [-h] [[-g][-v vol][-x]] [[-c rootfs_ready|volume_ready|share_ready][-t upgrade|migrate|restore][-p "
        "version file]] [-d vol]\n",
        " -g: for group update\n",
        " -c: Do configuration upgrade, give bootup event\n",
        " -t: Do configuration upgrade, give upgrade type\n",
        " -p: version file path for '-c' option \n",
        " -v: specify an avaible volume for upgrade task.\n",
        " -x: decompress hda1.tgz to VumoUpgrade.tar, default to mv hda1.tgz to VumoUpgrade.tar.gz\n",
        " -d: specify an upd@ter path and check version of system on disk.\n",
    };
    std::string joined;
    for (const std::string &line : usage)
        joined += line;
    // One banner line, then the usage exactly.
    ASSERT_GT(out.size(), joined.size());
    // The output must end with the usage text byte for byte, including the trailing space after
    // "'-c' option".
    EXPECT_EQ(out.substr(out.size() - joined.size()), joined);
    // Counting newlines only in the part before the usage checks that exactly one banner line
    // precedes it.
    EXPECT_EQ(std::count(out.begin(), out.end() - static_cast<long>(joined.size()), '\n'), 1) << out;
    // Help leaves only the start record A:0, and the update log ends on the start line, so no end
    // record or end line is written.
    EXPECT_EQ(a.ProgressRecord(), "A:0");
    ASSERT_FALSE(a.UpdateLogTexts().empty());
    EXPECT_EQ(a.UpdateLogTexts().back(), "Start of the update...");
    EXPECT_THAT(a.SysLogScrubbed(), Not(Contains(HasSubstr("Start flash update"))));
}

TEST(DriverCli, BadOptionsExit255)
{
    DEVICE_FIXTURE(a, {});
    // Each argument list must be rejected at option parsing: exit 255, record A:-21 and the
    // invalid-option syslog line.
    const std::vector<std::vector<std::string>> cases = {
        {"-c"}, {"-c", "rootfs_ready"}, {"-g", "-t", "upgrade"}, {"-v"}, {"-x", "-d"}, {"-r"},
    };
    // One fixture serves every case; each run rewrites the progress record, so each check reflects
    // only the current case.
    for (const auto &args : cases) {
        EXPECT_EQ(a.Run(args), 255) << args[0];
        EXPECT_EQ(a.ProgressRecord(), "A:-21") << args[0];
        EXPECT_TRUE(a.SysLogHas("updater:N updater: invalid option [?]")) << args[0];
        EXPECT_THAT(a.SysLogScrubbed(), Not(Contains(HasSubstr("Start flash update")))) << args[0];
        EXPECT_NE(a.LastStderr().find("option"), std::string::npos) << a.LastStderr();
    }
}

TEST(DriverCli, CheckModeNeedsNetworkInstall)
{
    DEVICE_FIXTURE(a, {}); // "/initrd" present
    // With /initrd present the check mode is refused with 255 before anything is mounted, and the
    // record stays at the start value A:0.
    EXPECT_EQ(a.Run({"-v", "/volume2", "-d", "/x"}), 255);
    EXPECT_TRUE(a.SysLogHas("updater:N Bad parameters: is network install: 0"));
    EXPECT_THAT(a.SysLogScrubbed(), Not(Contains(HasSubstr("mount"))));
    EXPECT_EQ(a.ProgressRecord(), "A:0");
}

TEST(DriverCli, CheckModeStatuses)
{
    DEVICE_REQUIRE_ROOT();
    {
        DEVICE_FIXTURE(a, {.sets = {"initrd=no"}});
        // A newer package over the disk's system passes.
        EXPECT_EQ(a.Run({"-d", "/volume1/upd@te"}), 0);
        EXPECT_THAT(a.UpdateLogTexts(), Contains(HasSubstr("Upgrade from version")));
        EXPECT_EQ(LeftMounted(a), "");
        // -v before -d: the last one names the package; one without VERSION fails
        // with the version reader's status.
        int status = a.Run({"-v", "/volume1/upd@te", "-d", "/x"});
        // Ruling out 0, 5 (the mount failure status below) and 255 (option errors) leaves a status
        // that can only come from reading the missing VERSION.
        EXPECT_NE(status, 0);
        EXPECT_NE(status, 5);
        EXPECT_NE(status, 255);
        // The check mode writes no end record and no end line.
        EXPECT_EQ(a.ProgressRecord(), "A:0");
        EXPECT_EQ(a.UpdateLogTexts().back(), "Start of the update...");
    }
    {
        DEVICE_FIXTURE(a, {.sets = {"initrd=no", "disk.system=no"}});
        // No version record on the disk: nothing to check against.
        EXPECT_EQ(a.Run({"-d", "/volume1/upd@te"}), 0);
        EXPECT_THAT(a.UpdateLogTexts(), Not(Contains(HasSubstr("Upgrade from version"))));
    }
    {
        DEVICE_FIXTURE(a, {.sets = {"initrd=no", "sda1_start=2048"}});
        // Wipe the system partition's superblock: the root cannot be mounted.
        int fd = open((a.dir() + "/disk.img").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string zeros(8192, '\0');
        ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), 2048 * 512), static_cast<ssize_t>(zeros.size()));
        close(fd);
        // A root that cannot be mounted gives status 5, and LeftMounted still reports "", so the
        // failed path leaves no mount behind.
        EXPECT_EQ(a.Run({"-d", "/volume1/upd@te"}), 5);
        EXPECT_TRUE(a.SysLogHas("updater:N fail to mount root partition at /tmpRoot"));
        EXPECT_TRUE(a.SysLogHas("mount_volume:N mount root partition failed. devPath=/dev/sda1, path=/tmpRoot"));
        EXPECT_EQ(LeftMounted(a), "");
    }
    {
        // UBIFS devices keep their root in a UBI volume mounted with its type.
        DEVICE_FIXTURE(a, {.profile = "ubifs", .sets = {"initrd=no"}});
        EXPECT_EQ(a.Run({"-d", "/volume1/upd@te"}), 0);
        EXPECT_THAT(a.UpdateLogTexts(), Contains(HasSubstr("Upgrade from version")));
        EXPECT_EQ(LeftMounted(a), "");
    }
}

TEST(DriverCli, LongVolumeIsCutAndBareProgramNameUsesItsPackageDirectory)
{
    DEVICE_FIXTURE(a, {});
    // 31 characters that name /volume1, then 9 that would name nothing.
    std::string volume = "/volume1";
    // "/volume1" is 8 characters; eleven "/." pairs bring it to 30, and "/nonexist1" adds 10 for
    // 40. The first 31 characters end in "/." plus "/", which still names /volume1.
    while (volume.size() < 30)
        volume += "/.";
    volume += "/nonexist1";
    ASSERT_EQ(volume.size(), 40u);
    RunOptions options;
    // A bare program name with no slash still locates the package directory: the run stages into
    // /volume1 and records R:0.
    options.argv0 = "updater";
    EXPECT_EQ(a.Run({"-v", volume}, options), 0) << a.LastStderr();
    EXPECT_EQ(a.ProgressRecord(), "R:0");
    EXPECT_TRUE(a.Exists("/volume1/VumoUpgrade.tar"));
}

TEST(DriverCli, RelativeProgramPathFromTheVolume)
{
    DEVICE_FIXTURE(a, {});
    // Started as "upd@te/updater" from /volume1: both working-directory
    // set-ups find the package.
    RunOptions options;
    options.argv0 = "upd@te/updater";
    options.cwd = "/volume1";
    // No arguments: the relative program path is resolved against the working directory /volume1.
    EXPECT_EQ(a.Run({}, options), 0) << a.LastStderr();
    EXPECT_EQ(a.ProgressRecord(), "R:0");
    EXPECT_THAT(a.SysLogScrubbed(), Not(Contains(HasSubstr("fail to chdir"))));
}

TEST(DriverCli, EmptyOrUnsafePathsAreRefused)
{
    DEVICE_FIXTURE(a, {});
    struct Row {
        const char *option;
        std::string volume;
        std::string line;
    };
    // The rows cover an empty value, a command separator, an embedded space passed through -r, and
    // command substitution. Each must be logged verbatim inside brackets.
    const std::vector<Row> rows = {
        {"-v", "", "updater:N updater: empty target volume"},
        {"-v", "/volume1;touch /pwned", "updater:N updater: unsafe target volume [/volume1;touch /pwned]"},
        {"-r", "/volume1 /", "updater:N updater: unsafe target volume [/volume1 /]"},
        {"-v", "$(reboot)", "updater:N updater: unsafe target volume [$(reboot)]"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.volume);
        EXPECT_EQ(a.Run({row.option, row.volume}), 255);
        EXPECT_EQ(a.ProgressRecord(), "A:-21");
        EXPECT_TRUE(a.SysLogHas(row.line));
        EXPECT_THAT(a.SysLogScrubbed(), Not(Contains(HasSubstr("Start flash update"))));
    }
    // None of the refused runs created staging files at the root or the file named in the
    // separator row.
    EXPECT_FALSE(a.Exists("/VumoUpgrade.tar.gz"));
    EXPECT_FALSE(a.Exists("/VumoUpgrade.tar"));
    EXPECT_FALSE(a.Exists("/pwned"));

    // The update directory comes from the program path.
    ASSERT_EQ(a.Package({"--dir", "/volume1/up date"}), 0) << a.LastStderr();
    RunOptions options;
    options.program = "/volume1/up date/updater";
    EXPECT_EQ(a.Run({}, options), 255);
    EXPECT_EQ(a.ProgressRecord(), "A:-21");
    EXPECT_TRUE(a.SysLogHas("updater:N updater: unsafe update directory [/volume1/up date]"));
}

TEST(DriverCli, ProgramPathLongerThanTheUpdateDirectoryIsRefused)
{
    // The directory is 9 + 240 = 249 characters, and "/updater" makes the program path 257, past
    // the 255 limit checked below.
    const std::string dir = "/volume1/" + std::string(240, 'd');
    DEVICE_FIXTURE(a, {.package = {"--dir", dir}});
    RunOptions options;
    options.program = dir + "/updater";
    ASSERT_GT(options.program.size(), 255u);
    EXPECT_EQ(a.Run({}, options), 255);
    EXPECT_EQ(a.ProgressRecord(), "A:-21");
    EXPECT_TRUE(a.SysLogHas("updater:N updater: program path too long [" + options.program + "]"));
    EXPECT_THAT(a.SysLogScrubbed(), Not(Contains(HasSubstr("Start flash update"))));
}
