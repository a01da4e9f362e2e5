// A power cut stops the whole appliance: one row per storage an update
// writes and per place of the cut around one of its writes, asserting what
// the cut leaves and that the user's retry installs.
#include "tests/device/harness.h"
#include "tests/device/recovery_scene.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A power cut stops the whole appliance: nothing of the run goes on after
// it, and a disk loses what it had not flushed. One row per storage an
// update writes and per place of the cut around one of its writes. A raw
// partition cut in place is left as the cut left it (no boot loader takes
// it); a file a file system lets us replace whole is old or new, never
// torn. Either way the user's retry of the same package installs it.
enum class Around { kBefore, kInside, kAfter };

struct CutRow {
    const char *name;
    const char *profile;
    // the storage's device and where around its first write the power goes;
    // "" with a fault of its own instead
    const char *dev;
    Around around;
    const char *left; // "brick", "old", or "whole": bootable, each image old or new
    std::vector<std::string> package = {};
    std::string fault = {}; // "@OP:DEV" as in the rows above
    int retryStatus = 0;
    int flushNo = 1; // on a disk: around its flushNo-th flush that follows a write
};

bool IsDisk(const std::string &dev) { return dev.rfind("mtd", 0) != 0; }

// The power cut for the row, placed by the journal of a clean run. On the
// flash (`mutating:any:N`): the first erase of dev, its first write, or the
// first operation on another partition after its last write. On a disk: its
// first flush that follows a write, the write just before it (lost with the
// cache), or the first write after it.
std::string CutFault(const std::vector<std::string> &journal, const std::string &dev, Around around, int flushNo)
{
    int mutating = 0, writes = 0, flushes = 0, lastWrite = 0;
    bool wrote = false, flushed = false;
    std::string chosen;
    // the disks count from the program's start, not the session's mounts
    const char *armedAt = "disk faults count from here";
    bool armed = std::none_of(journal.begin(), journal.end(),
                              [&](const std::string &line) { return line.find(armedAt) != std::string::npos; });
    for (const std::string &line : journal) {
        armed = armed || line.find(armedAt) != std::string::npos;
        std::istringstream in(line);
        std::string d, op, offset;
        uint64_t length = 0;
        in >> d >> op >> offset >> length;
        if (d.empty() || d[0] == '#')
            continue;
        if (!IsDisk(d) && (op == "write" || op == "erase" || op == "setfisentry")) {
            ++mutating;
            if (IsDisk(dev))
                continue;
            if (d == dev &&
                ((around == Around::kBefore && op == "erase") || (around == Around::kInside && op == "write")))
                return "powercut:mutating:any:" + std::to_string(mutating);
            if (around == Around::kAfter && d == dev && op == "write")
                wrote = true;
            else if (around == Around::kAfter && wrote && d != dev && chosen.empty())
                chosen = "powercut:mutating:any:" + std::to_string(mutating);
            if (around == Around::kAfter && d == dev)
                chosen.clear();
            continue;
        }
        if (d != dev || !armed)
            continue;
        if (op == "write") {
            lastWrite = ++writes;
            if (flushed)
                return "powercut:write:" + dev + ":" + std::to_string(writes);
        } else if (op == "flush" && length > 0) { // disksim counts no empty flush
            ++flushes;
            if (lastWrite == 0 || flushed || --flushNo > 0)
                continue;
            if (around == Around::kBefore)
                return "powercut:write:" + dev + ":" + std::to_string(lastWrite);
            if (around == Around::kInside)
                return "powercut:flush:" + dev + ":" + std::to_string(flushes);
            flushed = true;
        }
    }
    return chosen;
}

// "whole" when bootable and every image is the factory's or tag's.
std::string Whole(const std::string &held, const std::string &tag)
{
    if (held == "old" || held == "new")
        return "whole";
    std::istringstream words(held);
    std::string word;
    words >> word;
    if (word != "mix")
        return held;
    while (words >> word)
        if (word != "factory" && word != tag)
            return held;
    return "whole";
}

// The rows keep their hand layout.
// clang-format off
const std::vector<CutRow> kCutRows = {
    {"NorBeforeWrite", "redboot", "mtd1", Around::kBefore, "brick"},
    {"NorInsideWrite", "redboot", "mtd1", Around::kInside, "brick"},
    // the next cut after a partition is written and read back: its FIS entry
    {"NorAfterWrite", "redboot", "mtd1", Around::kAfter, "whole"},
    {"NandBeforeWrite", "ubifs", "mtd4", Around::kBefore, "brick"},
    {"NandInsideWrite", "ubifs", "mtd4", Around::kInside, "brick"},
    {"NandAfterWrite", "ubifs", "mtd4", Around::kAfter, "brick"},
    // the boot volumes' first flush is their mount's, before the backup
    {"EmmcBootBeforeFlush", "emmc", "sda4", Around::kBefore, "whole", {}, "", 0, 2},
    {"EmmcBootInsideFlush", "emmc", "sda4", Around::kInside, "whole", {}, "", 0, 2},
    {"EmmcBootAfterFlush", "emmc", "sda4", Around::kAfter, "whole", {}, "", 0, 2},
    {"UbifsBootBeforeFlush", "ubifs", "ubi0_patch", Around::kBefore, "whole", {}, "", 0, 2},
    {"UbifsBootInsideFlush", "ubifs", "ubi0_patch", Around::kInside, "whole", {}, "", 0, 2},
    {"UbifsBootAfterFlush", "ubifs", "ubi0_patch", Around::kAfter, "whole", {}, "", 0, 2},
    // the partition backup is taken before the flash is touched
    {"TargetVolumeBeforeFlush", "redboot", "sda3", Around::kBefore, "old"},
    {"TargetVolumeInsideFlush", "redboot", "sda3", Around::kInside, "old"},
    {"TargetVolumeAfterFlush", "redboot", "sda3", Around::kAfter, "old"},
    // Cut while a damaged package is installed, or while its images are put
    // back: the ramdisk partition stays half erased; the retry meets the
    // same damage and puts back the backup the cut run kept.
    {"UbifsDuringInstall", "ubifs", "", Around::kBefore, "brick", {"--corrupt", "zImage:sum"},
     "powercut:erase:mtd4:5", 21},
    {"UbifsDuringRollBack", "ubifs", "", Around::kBefore, "brick", {"--corrupt", "zImage:sum"},
     "powercut:erase:mtd4:@erase:mtd4", 21},
};
// clang-format on

// The journal of a clean run of a fresh appliance of profile, once per profile.
const std::vector<std::string> &CleanJournal(const std::string &profile)
{
    static std::map<std::string, std::vector<std::string>> journals;
    auto found = journals.find(profile);
    if (found != journals.end())
        return found->second;
    Appliance probe(profile);
    std::vector<std::string> journal;
    if (probe.ok() && probe.Package({"--tag", "probe"}) == 0 && probe.Run() == 0)
        journal = probe.RunJournal(true);
    return journals[profile] = journal;
}

class PowerCut : public testing::TestWithParam<CutRow> {};

} // namespace

TEST_P(PowerCut, LeavesWhatTheCutLeftThenTheRetryInstalls)
{
    DEVICE_REQUIRE_ROOT();
    const CutRow &row = GetParam();
    Appliance a(row.profile);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_EQ(PackageTagged(a, row.package, "first"), 0) << a.LastStderr();
    std::string fault = row.fault;
    if (fault.empty()) {
        const std::vector<std::string> &journal = CleanJournal(row.profile);
        ASSERT_FALSE(journal.empty()) << "no clean run of " << row.profile;
        fault = CutFault(journal, row.dev, row.around, row.flushNo);
        ASSERT_FALSE(fault.empty()) << "no such place on " << row.dev << " in " << testing::PrintToString(journal);
    } else {
        fault = Faults(a, {fault}).front();
    }

    // Nothing runs after the cut: the run ends killed, its backup marked.
    EXPECT_EQ(a.Run({}, {.faults = {fault}}), 137) << fault;
    const std::string held = Holds(a, "first");
    EXPECT_EQ(std::string(row.left) == "whole" ? Whole(held, "first") : held, row.left) << fault;
    EXPECT_EQ(Marked(a, row.profile), std::string(row.left) != "old") << fault;

    // The user restarts (/tmp empty) and runs the same package again.
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(a.RootPath("/tmp"), error))
        std::filesystem::remove_all(entry.path(), error);
    EXPECT_EQ(a.Run(), row.retryStatus) << a.LastStderr();
    EXPECT_EQ(Holds(a, "first"), row.retryStatus == 0 ? "new" : "old");
    EXPECT_FALSE(Marked(a, row.profile));
}

INSTANTIATE_TEST_SUITE_P(Rows, PowerCut, testing::ValuesIn(kCutRows),
                         [](const testing::TestParamInfo<CutRow> &param) { return std::string(param.param.name); });
