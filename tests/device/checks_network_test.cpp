// The analysis of a network install (no /initrd) on real volumes: room for
// the packages on an internal volume, the system already on the disk, and
// "/tmpRoot" left unmounted whatever the outcome.
#include "tests/device/fixtures.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace vumo::device;

namespace {

bool Analyzed(const Appliance &a)
{
    for (const auto &line : a.SysLogScrubbed())
        if (line.rfind("updater:N fail to analyze", 0) == 0)
            return false;
    return true;
}

std::vector<std::string> Network(std::vector<std::string> sets)
{
    sets.insert(sets.begin(), "initrd=no");
    return sets;
}

const std::string kMounted = "TMPROOT-STILL-MOUNTED";
const std::string kNcqScript = "/usr/vumo/etc/rc.d/J30DisableNCQ.sh";

// Runs the updater through a shell that can first mount the disk's system at
// "/tmpRoot" (as a mount left over would be) and afterwards says whether
// "/tmpRoot" is still mounted.
int RunWatchingTmpRoot(Appliance &a, bool premount, const std::string &device = "/dev/sda1",
                       const std::string &prelude = "")
{
    std::string script = prelude + "mkdir -p /tmpRoot; ";
    if (premount)
        script += "mount " + device + " /tmpRoot || echo PREMOUNT-FAILED; ";
    script += "/volume1/upd@te/updater; rc=$?; grep -q ' /tmpRoot ' /proc/mounts && echo " + kMounted + "; exit $rc";
    RunOptions options;
    options.program = "/bin/sh";
    return a.Run({"-c", script}, options);
}

} // namespace

TEST(ChecksNetwork, InternalVolumeMustHoldTwiceThePackages)
{
    DEVICE_REQUIRE_ROOT();
    // 500000 KB of packages need more than 1000000 KB free. Volumes are filled
    // in 4 KB blocks, so the boundary is taken at 999996, 1000000 and 1000004.
    struct Case {
        const char *freeKB;
        int refused;
    };
    for (const Case &c : {Case{"999996", 1}, Case{"1000000", 1}, Case{"1000004", 0}}) {
        DEVICE_FIXTURE(a, {.sets = Network({"python_packages=yes",
                                            std::string("volume.volume1=1200,free=") + c.freeKB}),
                           .package = {"--set", "packageextractsize=500000"}});
        const int status = a.Run();
        if (c.refused) {
            EXPECT_EQ(status, 16) << c.freeKB;
            EXPECT_EQ(a.Message(), "extramsg=\"Insufficient capacity for update. Please make sure the volume has at "
                                   "least 977.00 MB available.\"\n");
            EXPECT_TRUE(a.SysLogHas("check_package_size:N [CheckPackageSize] Find [1] internal volume, external "
                                    "volume count= [0]"));
            EXPECT_TRUE(a.SysLogHas("check_package_size:N CheckPackageSize, err=-1"));
        } else {
            EXPECT_TRUE(Analyzed(a)) << c.freeKB;
            EXPECT_TRUE(a.SysLogHas("check_package_size:N CheckPackageSize, err=0"));
        }
    }
}

TEST(ChecksNetwork, WhichVolumesAreLookedAt)
{
    DEVICE_REQUIRE_ROOT();
    struct Case {
        const char *name;
        std::vector<std::string> sets;
        bool volumeCheck;
    };
    const Case cases[] = {
        // volume1 read-only: only the USB volume is a candidate, and it is external.
        {"only USB volumes", {"python_packages=yes", "volume.volume1=192,ro", "volume.volumeUSB1=64"}, true},
        {"no packages installed", {"python_packages=no"}, false},
    };
    for (const Case &c : cases) {
        DEVICE_FIXTURE(a, {.sets = Network(c.sets), .package = {"--set", "packageextractsize=500000"}});
        a.Run();
        EXPECT_TRUE(Analyzed(a)) << c.name;
        EXPECT_EQ(a.SysLogHas("check_package_size:N CheckPackageSize, err=0"), c.volumeCheck) << c.name;
        EXPECT_FALSE(a.SysLogHas("check_package_size:N CheckPackageSize, err=-1")) << c.name;
    }
}

TEST(ChecksNetwork, SystemOnTheDisk)
{
    DEVICE_REQUIRE_ROOT();
    struct Case {
        const char *name;
        std::vector<std::string> sets;
        int refused;
        bool ncqFails = false; // the device's NCQ script exits 1: not reported done, the run goes on
    };
    // The package is build 1001.
    const Case cases[] = {
        {"older build on disk", {"disk.buildnumber=900"}, 0},
        {"same build on disk", {"disk.buildnumber=1001"}, 0},
        {"newer build on disk", {"disk.buildnumber=1002"}, 10},
        {"no system on disk", {"disk.system=no"}, 0},
        {"older than 5.0 on disk", {"disk.majorversion=4", "disk.minorversion=3"}, 0},
        {"NCQ script fails", {}, 0, true},
    };
    for (const Case &c : cases) {
        DEVICE_FIXTURE(a, {.sets = Network(c.sets), .package = {"--set", "buildnumber=1001"}});
        const int status =
            RunWatchingTmpRoot(a, false, "/dev/sda1", c.ncqFails ? "echo 'exit 1' >" + kNcqScript + "; " : "");
        EXPECT_EQ(a.SysLogHas("updater:N Disable NCQ done"), !c.ncqFails) << c.name;
        if (c.refused) {
            EXPECT_EQ(status, c.refused) << c.name;
            EXPECT_TRUE(a.SysLogHas("check_version:N orgBuildNumber = 1002, newBuildNumber=1001")) << c.name;
        } else {
            EXPECT_TRUE(Analyzed(a)) << c.name;
        }
        EXPECT_EQ(a.LastStdout().find(kMounted), std::string::npos) << c.name;
    }
}

TEST(ChecksNetwork, NoSystemPartitionToMount)
{
    DEVICE_FIXTURE(a, {.sets = Network({})});
    // Wipe the start of the system partition: nothing mountable is left.
    const CommandResult wipe = RunCommand({"/bin/dd", "if=/dev/zero", "of=" + a.dir() + "/disk.img", "bs=512",
                                           "seek=2048", "count=8192", "conv=notrunc", "status=none"});
    ASSERT_EQ(wipe.status, 0) << wipe.err;
    EXPECT_EQ(RunWatchingTmpRoot(a, false), 5);
    EXPECT_TRUE(a.SysLogHas("check_package_size:N fail to mount root partition at /tmpRoot"));
    EXPECT_EQ(a.LastStdout().find(kMounted), std::string::npos);
}

TEST(ChecksNetwork, TmpRootUnmountedOnEveryReturn)
{
    DEVICE_REQUIRE_ROOT();
    // "/tmpRoot" is mounted before the run, so every way out has to unmount it.
    struct Case {
        const char *name;
        std::vector<std::string> sets;
        std::vector<std::string> package;
        int status; // -1: passes the analysis
    };
    const Case cases[] = {
        {"package unreadable", {}, {"--unset", "buildnumber"}, 7},
        {"no room on the system partition", {}, {"--set", "extractsize=900000"}, 16},
        {"build number", {}, {"--set", "buildnumber=999"}, 10},
        {"another model", {}, {"--set", "unique=VS-9999"}, 12},
        {"no room for the packages", {"python_packages=yes", "volume.volume1=192,free=4096"},
         {"--set", "packageextractsize=500000"}, 16},
        {"newer system on the disk", {"disk.buildnumber=5000"}, {}, 10},
        {"accepted", {}, {}, -1},
    };
    for (const Case &c : cases) {
        DEVICE_FIXTURE(a, {.sets = Network(c.sets), .package = c.package});
        const int status = RunWatchingTmpRoot(a, c.status != -1);
        EXPECT_EQ(a.LastStdout().find("PREMOUNT-FAILED"), std::string::npos) << c.name;
        if (c.status == -1) {
            EXPECT_TRUE(Analyzed(a)) << c.name;
        } else {
            EXPECT_EQ(status, c.status) << c.name;
        }
        EXPECT_EQ(a.LastStdout().find(kMounted), std::string::npos) << c.name << "\n" << a.LastStdout();
    }
}
