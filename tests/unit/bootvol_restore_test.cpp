// The UBIFS roll-back of the boot images: raw NAND partitions and volume
// files put back from the target volume's backups. The device tools are
// scripted through the command runner's shell; each row names the command
// that fails and what must have run, in order, with the result.
#include "bootvol/ubifs_volume.h"
#include "core/execute_internal.h"
#include "core/run_paths.h"
#include "flash/patch_info.h"
#include "tests/support/log_capture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace vumo::test;

namespace {

std::vector<std::string> gCommands;
const char *gFailing; // a command containing this fails without running

int RecordingShell(const char *command)
{
    gCommands.emplace_back(command);
    return gFailing != nullptr && std::strstr(command, gFailing) != nullptr ? 1 << 8 : 0;
}

struct Row {
    const char *name;
    bool installed; // the kernel and ramdisk records were installed
    const char *failing;
    int result;
    // Commands with "V" standing for the backup directory.
    std::vector<std::string> commands;
    const char *logged;
};

const std::vector<Row> kRows = {
    {"RawAndVolumeCopies", true, nullptr, 0,
     {"/usr/vumo/bin/flash_erase /dev/mtd3 0 0", "/usr/vumo/bin/nandwrite -p /dev/mtd3 V/zImage",
      "/bin/cp -f \"V/zImage\" \"/tmp/bootmnt/zImage\"", "/usr/vumo/bin/flash_erase /dev/mtd4 0 0",
      "/usr/vumo/bin/nandwrite -p /dev/mtd4 V/rd.bin", "/bin/cp -f \"V/rd.bin\" \"/tmp/bootmnt/rd.bin\"",
      "/bin/cp -f \"V/checksum.vumo\" \"/tmp/bootmnt/checksum.vumo\""},
     nullptr},
    {"RawWriteFails", true, "nandwrite -p /dev/mtd3", -1,
     {"/usr/vumo/bin/flash_erase /dev/mtd3 0 0", "/usr/vumo/bin/nandwrite -p /dev/mtd3 V/zImage"},
     "nand:N Fail to write [V/zImage] to MTD [/dev/mtd3]"},
    {"VolumeCopyFails", true, "/tmp/bootmnt/zImage", -1,
     {"/usr/vumo/bin/flash_erase /dev/mtd3 0 0", "/usr/vumo/bin/nandwrite -p /dev/mtd3 V/zImage",
      "/bin/cp -f \"V/zImage\" \"/tmp/bootmnt/zImage\""},
     "boot_image:N Fail to restore [zImage]"},
    // Nothing was installed: nothing to undo, not even the list.
    {"NothingInstalled", false, nullptr, 0, {}, nullptr},
};

class UbifsRestore : public testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        ClearLog();
        gCommands.clear();
        if (volume_.path().size() >= sizeof(gszTargetVolume))
            GTEST_SKIP() << "temporary directory too long for a target volume";
        std::snprintf(gszTargetVolume, sizeof(gszTargetVolume), "%s", volume_.path().c_str());
        ASSERT_EQ(mkdir(backups_.c_str(), 0755), 0);
        // Every file has its backup: nothing is removed from "/tmp/bootmnt".
        for (const char *name : {"zImage", "rd.bin", "checksum.vumo"})
            WriteFile(backups_ + "/" + name, name);
        gPatchInfo[0] = PATCHINFO{"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1};
        gPatchInfo[1] = PATCHINFO{"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1};
        gPatchInfo[2] = PATCHINFO{"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0};
        gPatchInfoCount = 3;
        before_ = UPDTSetShell(RecordingShell);
    }
    void TearDown() override
    {
        UPDTSetShell(before_);
        gFailing = nullptr;
    }
    std::string Scrub(std::string text) const
    {
        for (size_t at; (at = text.find(backups_)) != std::string::npos;)
            text.replace(at, backups_.size(), "V");
        return text;
    }

    TempDir volume_;
    std::string backups_ = volume_.file("vumob@ckup");
    UPDTShell before_ = nullptr;
};

} // namespace

TEST_P(UbifsRestore, ScriptedTools)
{
    const Row &row = GetParam();
    gPatchInfo[0].fneedupdate = gPatchInfo[1].fneedupdate = row.installed ? 1 : 0;
    gFailing = row.failing;
    EXPECT_EQ(UPDTRestoreBootImages(), row.result);
    std::vector<std::string> commands;
    for (const std::string &c : gCommands)
        commands.push_back(Scrub(c));
    EXPECT_EQ(commands, row.commands);
    if (row.logged != nullptr) {
        std::vector<std::string> texts;
        for (const std::string &t : ScrubbedTexts())
            texts.push_back(Scrub(t));
        EXPECT_NE(std::find(texts.begin(), texts.end(), row.logged), texts.end()) << row.logged;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, UbifsRestore, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &param) { return std::string(param.param.name); });
