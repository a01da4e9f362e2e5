// Golden transcripts: what the outside watcher and a reader of the logs see
// of the main runs of each layout, compared whole. A transcript holds the
// exit status, every progress record in order, the message file, the update
// log and the system log, with time stamps and source line numbers scrubbed.
// An added, missing or reordered line fails the test with a unified diff.
//
// UPDATER_GOLDEN_UPDATE=1 writes the transcripts of this run as the new
// goldens (tests/device/golden/); review the diff before committing it.
#include "tests/device/fixtures.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

using namespace vumo::device;

namespace {

struct Scenario {
    const char *name;
    std::vector<std::string> sets;
    std::vector<std::string> package;
    std::vector<std::string> args;
    std::vector<std::string> faults;
};

// Writes to the ramdisk partition fail three times: the RedBoot programming
// gives up after the kernel was rewritten.
const std::vector<std::string> kRamdiskWritesFail = {"fail:write:mtd2:1", "fail:write:mtd2:2", "fail:write:mtd2:3"};

std::vector<Scenario> Scenarios(const std::string &profile)
{
    return {
        {"update", {}, {}, {}, {}},
        {"refused-older-build", {}, {"--set", "buildnumber=999"}, {}, {}},
        // The UBIFS layout rolls back after a failed verification; the others
        // after failed programming.
        profile == "ubifs" ? Scenario{"rollback", {}, {"--corrupt", "zImage:sum"}, {}, {}}
                           : Scenario{"rollback", {}, {}, {}, kRamdiskWritesFail},
        {"staging-fails", {}, {"--bad-hda1"}, {"-x"}, {}},
        {"check-mode", {"initrd=no"}, {}, {"-d", "/volume1/upd@te"}, {}},
    };
}

std::string Scrub(std::string line)
{
    // "module:123 " (ScrubLine), "module:123(Function) " and "Function(123)"
    static const std::regex moduleLine(R"(^([a-z_]+):\d+\()");
    static const std::regex functionLine(R"(\b([A-Za-z_]+)\(\d+\))");
    static const std::regex deviceTime(R"( time_ns=\d+)");
    line = std::regex_replace(ScrubLine(line), moduleLine, "$1:N(");
    line = std::regex_replace(line, functionLine, "$1(N)");
    return std::regex_replace(line, deviceTime, "");
}

std::string Transcript(const Appliance &a, int status)
{
    std::string t = "rc=" + std::to_string(status) + "\n-- progress\n";
    for (const std::string &record : a.ProgressRecords())
        t += record + "\n";
    t += "-- message\n" + a.Message() + "-- update log\n";
    for (const std::string &text : a.UpdateLogTexts())
        t += text + "\n";
    t += "-- system log\n";
    for (const SysLogLine &line : a.SysLog())
        t += std::to_string(line.priority) + " " + Scrub(line.text) + "\n";
    return t;
}

void ExpectGolden(const std::string &name, const std::string &transcript)
{
    const std::string golden = std::string(DEVICE_GOLDEN_DIR) + "/" + name + ".txt";
    const char *update = std::getenv("UPDATER_GOLDEN_UPDATE");
    if (update && std::string(update) == "1") {
        std::ofstream(golden, std::ios::binary | std::ios::trunc) << transcript;
        return;
    }
    if (ReadHostFile(golden) == transcript)
        return;
    const std::string actual = ::testing::TempDir() + name + ".actual";
    std::ofstream(actual, std::ios::binary | std::ios::trunc) << transcript;
    const CommandResult diff = RunCommand({"/usr/bin/diff", "-u", golden, actual});
    ADD_FAILURE() << "transcript " << name << " differs from its golden (UPDATER_GOLDEN_UPDATE=1 rewrites it):\n"
                  << diff.out << diff.err;
}

void Transcripts(const std::string &profile)
{
    for (const Scenario &s : Scenarios(profile)) {
        const std::string name = profile + "-" + s.name;
        SCOPED_TRACE(name);
        DEVICE_FIXTURE(a, {.profile = profile, .sets = s.sets, .package = s.package});
        const int status = a.Run(s.args, {.faults = s.faults, .recordProgress = true});
        ExpectGolden(name, Transcript(a, status));
    }
}

} // namespace

TEST(Transcript, Redboot) { Transcripts("redboot"); }
TEST(Transcript, RedbootRaid) { Transcripts("redboot-raid"); }
TEST(Transcript, Emmc) { Transcripts("emmc"); }
TEST(Transcript, Ubifs) { Transcripts("ubifs"); }
