// Check mode (-d): a package judged against the system installed on the disk.
#include "tests/device/fixtures.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace vumo::device;

namespace {

const std::string kMounted = "TMPROOT-STILL-MOUNTED";

// `updater -d /volume1/upd@te`, then whether "/tmpRoot" is still mounted.
int CheckMode(Appliance &a)
{
    RunOptions options;
    options.program = "/bin/sh";
    return a.Run({"-c", "/volume1/upd@te/updater -d /volume1/upd@te; rc=$?; grep -q ' /tmpRoot ' /proc/mounts && "
                        "echo " + kMounted + "; exit $rc"},
                 options);
}

} // namespace

TEST(ChecksCheckMode, AgainstTheSystemOnTheDisk)
{
    DEVICE_REQUIRE_ROOT();
    struct Case {
        const char *name;
        std::vector<std::string> sets;
        int status;
    };
    // The package is build 2000 of 5.2; the running system does not matter.
    const Case cases[] = {
        {"older build on disk", {"disk.buildnumber=1999"}, 0},
        {"same build on disk", {"disk.buildnumber=2000"}, 0},
        {"newer build on disk", {"disk.buildnumber=2001"}, 10},
        {"no system on disk", {"disk.system=no"}, 0},
        {"older than 5.0 on disk", {"disk.majorversion=4", "disk.minorversion=3", "disk.buildnumber=10"}, 0},
        {"major 1 on disk", {"disk.majorversion=1"}, 13},
        {"running system newer", {"sys.buildnumber=9999", "disk.buildnumber=1000"}, 0},
    };
    for (const Case &c : cases) {
        std::vector<std::string> sets = c.sets;
        sets.push_back("initrd=no");
        DEVICE_FIXTURE(a, {.sets = sets,
                           .package = {"--set", "majorversion=5", "--set", "minorversion=2", "--set",
                                       "buildnumber=2000"}});
        EXPECT_EQ(CheckMode(a), c.status) << c.name << "\n" << a.LastStderr();
        EXPECT_EQ(a.LastStdout().find(kMounted), std::string::npos) << c.name;
        EXPECT_EQ(a.Message(), "") << c.name; // check mode never writes the message file
    }
}

TEST(ChecksCheckMode, PackageAndDiskProblems)
{
    DEVICE_REQUIRE_ROOT();
    {
        DEVICE_FIXTURE(a, {.sets = {"initrd=no"}, .package = {"--unset", "extractsize"}});
        EXPECT_EQ(CheckMode(a), 7);
        EXPECT_TRUE(a.SysLogHas("get_patch_version:N Fail to get patch size"));
    }
    {
        // A VERSION that is a link out of the package is not read.
        DEVICE_FIXTURE(a, {.sets = {"initrd=no"}});
        ASSERT_EQ(a.Exec({"/bin/ln", "-sfn", "/etc.defaults/VERSION", "/volume1/upd@te/VERSION"}), 0);
        EXPECT_EQ(CheckMode(a), 7);
        EXPECT_TRUE(a.SysLogHas("package_files:N package file [VERSION] is a link out of the update directory or "
                                "to nothing, refused"));
        EXPECT_EQ(a.LastStdout().find(kMounted), std::string::npos);
    }
    {
        DEVICE_FIXTURE(a, {.sets = {"initrd=no"}});
        const CommandResult wipe = RunCommand({"/bin/dd", "if=/dev/zero", "of=" + a.dir() + "/disk.img", "bs=512",
                                               "seek=2048", "count=8192", "conv=notrunc", "status=none"});
        ASSERT_EQ(wipe.status, 0) << wipe.err;
        EXPECT_EQ(CheckMode(a), 5);
        EXPECT_EQ(a.LastStdout().find(kMounted), std::string::npos);
    }
}

// The user who owns the package directory swaps VERSION for a link to a
// root-only version record, and back, for as long as the check runs: the
// check reads the file it checked, never the other one (whose build number
// would show in the log).
TEST(ChecksCheckMode, VersionSwappedDuringTheCheckIsNeverRead)
{
    DEVICE_REQUIRE_ROOT();
    DEVICE_FIXTURE(a, {.sets = {"initrd=no", "disk.buildnumber=1999"}, .package = {"--set", "buildnumber=2000"}});
    ASSERT_EQ(a.Exec({"/bin/sh", "-c",
                      "sed 's/^buildnumber=.*/buildnumber=\"31337\"/' /volume1/upd@te/VERSION >/etc.defaults/secret && "
                      "chmod 600 /etc.defaults/secret && cp /volume1/upd@te/VERSION /volume1/upd@te/VERSION.orig && "
                      "chown -R 65534:65534 /volume1/upd@te"}),
              0)
        << a.LastStderr();
    RunOptions options;
    options.program = "/bin/sh";
    const std::string racer = "cd /volume1/upd@te && while :; do ln -sfn /etc.defaults/secret V.new && mv -T V.new "
                              "VERSION; cp VERSION.orig V.new && mv -T V.new VERSION; done";
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const int status =
            a.Run({"-c", "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c '" + racer +
                             "' >/dev/null 2>&1 & r=$!; /volume1/upd@te/updater -d "
                             "/volume1/upd@te; s=$?; kill $r; exit $s"},
                  options);
        EXPECT_TRUE(status == 0 || status == 7) << status << a.LastStderr();
        for (const std::string &line : a.SysLogScrubbed())
            EXPECT_EQ(line.find("31337"), std::string::npos) << line;
    }
}
