// The analysis of a normal run on real disk images: room on the system
// partition (plain, growable, RAID), the version rules and the model.
#include "tests/device/fixtures.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace vumo::device;

namespace {

// The expected message file content when the system partition is too small, including its trailing
// newline; the tests compare it whole.
const char *kSysTooSmall = "extramsg=\"System volume is insufficient to extract upgrade patch, please backup all files "
                           "and restore to factory default.\"\n";

// The analysis let the run go on: no "fail to analyze" line.
bool Analyzed(const Appliance &a)
{
    // The scrubbed system log is scanned for a line that starts with the refusal prefix, since
    // rfind(prefix, 0) == 0 is a prefix test. An empty log counts as analyzed.
    for (const auto &line : a.SysLogScrubbed())
        if (line.rfind("updater:N fail to analyze", 0) == 0)
            return false;
    return true;
}

bool UpdateLogStartsWith(const Appliance &a, const std::string &prefix)
{
    // This returns true as soon as any update log entry starts with the prefix. An empty log gives
    // false.
    for (const auto &t : a.UpdateLogTexts())
        if (t.rfind(prefix, 0) == 0)
            return true;
    return false;
}

} // namespace

TEST(ChecksCapacity, SystemPartitionMustHoldExtractSizeAndMargin)
{
    DEVICE_REQUIRE_ROOT();
    // 300000 KB + 10240 KB = 310240 KB = 620480 sectors; equality is enough.
    {
        // 620000 sectors are 310000 KB, which is 240 KB short of the 310240 KB needed, so the run
        // is refused with status 16 and the progress record mirrors it as "A:-16".
        DEVICE_FIXTURE(a, {.sets = {"sda1_sectors=620000"}, .package = {"--set", "extractsize=300000"}});
        EXPECT_EQ(a.Run(), 16) << a.LastStderr();
        EXPECT_EQ(a.ProgressRecord(), "A:-16");
        EXPECT_TRUE(a.SysLogHas("check_sys_partition_size:N System Partition is not sufficient. (310000 < 310240)"));
        EXPECT_EQ(a.Message(), kSysTooSmall);
    }
    {
        // 620480 sectors are exactly 310240 KB. Here the exit status is not checked, only that the
        // analysis let the run go on.
        DEVICE_FIXTURE(a, {.sets = {"sda1_sectors=620480"}, .package = {"--set", "extractsize=300000"}});
        a.Run();
        EXPECT_TRUE(Analyzed(a));
        EXPECT_FALSE(a.SysLogHas("check_sys_partition_size:N System Partition is not sufficient. (310240 < 310240)"));
        EXPECT_NE(a.Message(), kSysTooSmall);
        // The accepted rules leave their line in the update log.
        EXPECT_TRUE(UpdateLogStartsWith(a, "Upgrade from version 5.1.3.1000 to version 5.1.")) << a.UpdateLog();
    }
}

namespace {

// One room-check case. sda1 is always 530082 sectors, and sda3Start decides how much of that
// counts as room.
struct GrowCase {
    const char *sda3Start;
    const char *extractSize;
    int refused; // 0: passes the room check
    // A null pointer means no log line is checked for this case.
    const char *logged;
};

// Each case builds its own fixture, so the cases share no state.
void RunGrowCases(const std::vector<GrowCase> &cases)
{
    for (const GrowCase &c : cases) {
        Fixture a({.sets = {"sda1_sectors=530082", std::string("sda3_start=") + c.sda3Start},
                   .package = {"--set", std::string("extractsize=") + c.extractSize}});
        // If devsim cannot place sda3, GTEST_SKIP marks the whole test skipped and leaves this
        // helper, so the later cases do not run.
        if (!a.ready() && a.error().find("partition") != std::string::npos)
            GTEST_SKIP() << "devsim cannot lay out sda3 at " << c.sda3Start << ": " << a.error();
        // On failure this ASSERT leaves only this helper, not the calling test body.
        ASSERT_TRUE(a.ready()) << a.failure();
        const int status = a.Run();
        if (c.refused) {
            EXPECT_EQ(status, 16) << c.sda3Start << " " << c.extractSize;
            EXPECT_EQ(a.Message(), kSysTooSmall);
        } else {
            // An accepted case is judged only by the absence of the "fail to analyze" line, not by
            // the exit status.
            EXPECT_TRUE(Analyzed(a)) << c.sda3Start << " " << c.extractSize;
        }
        if (c.logged) {
            EXPECT_TRUE(a.SysLogHas(c.logged)) << c.logged;
        }
    }
}

} // namespace

TEST(ChecksCapacity, GrowableSystemPartition)
{
    DEVICE_REQUIRE_ROOT();
    // Room to grow: 530082 sectors are taken as 361431 KB.
    RunGrowCases({
        {"4980480", "351191", 0, nullptr},
        {"4980480", "351192", 1, "check_sys_partition_size:N System Partition is not sufficient. (361431 < 361432)"},
    });
}

TEST(ChecksCapacity, SystemPartitionHemmedInByTheDataPartition)
{
    DEVICE_REQUIRE_ROOT();
    // Data partition at 1333331: 530082 sectors are just 265041 KB.
    RunGrowCases({
        {"1333331", "254801", 0, "is_sys_partition_resizable:N System Partition is not resizeable. (1333331)"},
        {"1333331", "254802", 1, "check_sys_partition_size:N System Partition is not sufficient. (265041 < 265042)"},
    });
}

TEST(ChecksCapacity, RaidSystemPartition)
{
    DEVICE_REQUIRE_ROOT();
    // /dev/md0 of 2 GiB: 2097152 KB.
    for (const char *extract : {"2086912", "2086913"}) {
        // 2048 MB of md0 is 2097152 KB. 2086912 + 10240 = 2097152 fits by equality, while 2086913
        // needs 2097153 and is refused.
        DEVICE_FIXTURE(a, {.profile = "redboot-raid", .sets = {"md0_mb=2048"},
                           .package = {"--set", std::string("extractsize=") + extract}});
        const int status = a.Run();
        if (std::string(extract) == "2086913") {
            EXPECT_EQ(status, 16);
            EXPECT_TRUE(a.SysLogHas("check_sys_partition_size:N System Partition is not sufficient. (2097152 < 2097153)"));
        } else {
            EXPECT_TRUE(Analyzed(a));
        }
    }
}

TEST(ChecksCapacity, VersionRulesThenModel)
{
    DEVICE_REQUIRE_ROOT();
    struct Case {
        const char *name;
        std::vector<std::string> sets;
        std::vector<std::string> package;
        int status;
        const char *logged;
        const char *message;
    };
    // The second case changes both the model and the build yet gets 10, not 12, which shows that
    // the build rule is checked before the model. Only the intermediate release (status 20) writes
    // a message.
    const Case cases[] = {
        {"another model", {}, {"--set", "unique=VS-9999"}, 12,
         "check_package_size:N Org Unique = [VS-4012], New Unique=[VS-9999]", ""},
        {"build rule before the model", {}, {"--set", "unique=VS-9999", "--set", "buildnumber=1000"}, 10,
         "check_version:N orgBuildNumber = 1000, newBuildNumber=1000", ""},
        {"intermediate release", {"sys.majorversion=4", "sys.minorversion=3"}, {}, 20, "check_version:N orgKROVersion=403",
         "extramsg=\"Please upgrade to KRO 5.0 first.\"\n"},
        {"major too old", {"sys.majorversion=1"}, {"--set", "majorversion=5"}, 13, "check_version:N orgMajorVersion=1, patch version: 5", ""},
        {"package model missing", {}, {"--unset", "unique"}, 9, nullptr, ""},
        {"package size key missing", {}, {"--unset", "vumohdpackimgextractsize"}, 7,
         "get_patch_version:N Fail to get vumohdpack size", ""},
    };
    for (const Case &c : cases) {
        DEVICE_FIXTURE(a, {.sets = c.sets, .package = c.package});
        EXPECT_EQ(a.Run(), c.status) << c.name;
        // The progress record always mirrors the exit status as "A:-<status>".
        EXPECT_EQ(a.ProgressRecord(), "A:-" + std::to_string(c.status)) << c.name;
        if (c.logged) {
            EXPECT_TRUE(a.SysLogHas(c.logged)) << c.name;
        }
        // The empty string means no message file content is expected.
        EXPECT_EQ(a.Message(), c.message) << c.name;
    }
}

// Only the first line of sfdisk's listing counts: a lister that exits 1
// after it lets the update go on, one killed by a signal refuses it.
TEST(ChecksCapacity, SfdiskExitStatusAfterAGoodLine)
{
    DEVICE_REQUIRE_ROOT();
    struct Case {
        const char *end;
        int status;
    };
    // "exit 1" after a good listing line lets the update go on (status 0). "kill -9 $$" kills the
    // wrapper shell itself, and the run is refused with 16.
    for (const Case &c : {Case{"exit 1", 0}, Case{"kill -9 $$", 16}}) {
        DEVICE_FIXTURE(a, {});
        RunOptions shell;
        shell.program = "/bin/sh";
        // The real sfdisk is renamed, and a wrapper is written that runs it with the same
        // arguments and then the case's end command. exec then replaces this shell with the
        // updater, so the run's status is the updater's.
        const std::string wrap = std::string("mv /sbin/sfdisk /sbin/sfdisk.real && printf '#!/bin/sh\\n/sbin/sfdisk.real "
                                             "\"$@\"\\n%s\\n' '") +
                                 c.end + "' >/sbin/sfdisk && chmod 755 /sbin/sfdisk && exec /volume1/upd@te/updater";
        EXPECT_EQ(a.Run({"-c", wrap}, shell), c.status) << c.end;
        // The too-small message appears exactly when the run is refused.
        EXPECT_EQ(a.Message() == kSysTooSmall, c.status == 16) << c.end;
        // The upgrade tar is left on the volume only when the run was accepted.
        EXPECT_EQ(a.Exists("/volume1/VumoUpgrade.tar"), c.status == 0) << c.end;
        // Both outcomes must leave an appliance that passes the boot check.
        EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
    }
}
