// The UBIFS roll-back of the boot images: raw NAND partitions and volume
// files put back from the target volume's backups, each read back with up to
// three attempts. The device tools are scripted through the command runner's
// shell over files that stand in for the partitions; each row names its
// faults and what must have run, in order, with the result and the contents
// left behind.
#include "bootvol/boot_image_internal.h"
#include "bootvol/ubifs_volume.h"
#include "core/execute_internal.h"
#include "core/run_paths.h"
#include "flash/nand.h"
#include "flash/patch_info.h"
#include "tests/support/log_capture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace vumo::test;

namespace {

// A tool run that names this text fails ('f') or, for nandwrite, stores the
// image with one byte wrong ('x'); on its nth time, every time for 0.
struct Fault {
    const char *text;
    char action;
    int nth;
};

struct Tools {
    std::map<std::string, std::string> devices; // "/dev/mtd3" -> stand-in file
    std::vector<Fault> faults;
    std::map<std::string, int> counts;
    std::vector<std::string> commands;
};
Tools *gTools;

bool Hits(const std::string &command, char action)
{
    for (const Fault &f : gTools->faults) {
        if (f.action != action || command.find(f.text) == std::string::npos)
            continue;
        const int n = ++gTools->counts[std::string(1, action) + f.text];
        if (f.nth == 0 || f.nth == n)
            return true;
    }
    return false;
}

std::vector<std::string> Words(const std::string &command)
{
    std::istringstream in(command);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// flash_erase DEV 0 0, nandwrite -m -p DEV FILE, nanddump -l LEN -f OUT DEV.
int ToolShell(const char *text)
{
    const std::string command = text;
    gTools->commands.push_back(command);
    if (Hits(command, 'f'))
        return 1 << 8;
    const std::vector<std::string> w = Words(command);
    if (w[0] == "/usr/vumo/bin/flash_erase") {
        WriteFile(gTools->devices[w[1]], "");
    } else if (w[0] == "/usr/vumo/bin/nandwrite") {
        std::string image = ReadFile(w[4]);
        if (Hits(command, 'x') && !image.empty())
            image[image.size() / 2] ^= 0x10;
        WriteFile(gTools->devices[w[3]], image);
    } else if (w[0] == "/usr/vumo/bin/nanddump") {
        const std::string data = ReadFile(gTools->devices[w[5]]);
        WriteFile(w[4], data.substr(0, std::stoul(w[2])));
    }
    return 0;
}

struct Row {
    const char *name;
    bool installed; // the kernel and ramdisk records were installed
    std::vector<Fault> faults;
    bool kernelFileBlocked; // a directory stands where the volume's kernel goes
    int result;
    // Commands with "V" for the backup directory, "D" for the dump.
    std::vector<std::string> commands;
    std::vector<std::string> logged;
    bool kernelHeld = false; // the kernel's partition holds its backup already
    uint32_t kernelGoodBlocks = 4; // of 4096 bytes each
};

uint32_t gKernelGoodBlocks;

int ScriptedGoodBlocks(const char *dev, NAND_GOOD_BLOCKS *blocks)
{
    *blocks = {4096, 4, std::strcmp(dev, "/dev/mtd3") == 0 ? gKernelGoodBlocks : 4};
    return 0;
}

const std::string kErase3 = "/usr/vumo/bin/flash_erase /dev/mtd3 0 0";
const std::string kWrite3 = "/usr/vumo/bin/nandwrite -m -p /dev/mtd3 D/zImage.backup";
const std::string kDump3 = "/usr/vumo/bin/nanddump -l 6 -f D/zImage.restored /dev/mtd3";
const std::string kErase4 = "/usr/vumo/bin/flash_erase /dev/mtd4 0 0";
const std::string kWrite4 = "/usr/vumo/bin/nandwrite -m -p /dev/mtd4 D/rd.gz.backup";
const std::string kDump4 = "/usr/vumo/bin/nanddump -l 6 -f D/rd.gz.restored /dev/mtd4";

// Each partition is read back first (here it is half written), then
// written from the backup's copy staged in the dump directory.
// clang-format off
const std::vector<Row> kRows = {
    {"RawAndVolumeCopies", true, {}, false, 0, {kDump3, kErase3, kWrite3, kDump3, kDump4, kErase4, kWrite4, kDump4},
     {}},
    // The partition read back differs once: written again, then it holds
    // the backup.
    {"RawReadBackDiffersOnce", true, {{"/dev/mtd3", 'x', 1}}, false, 0,
     {kDump3, kErase3, kWrite3, kDump3, kErase3, kWrite3, kDump3, kDump4, kErase4, kWrite4, kDump4},
     {"boot_image:N Restore of MTD [zImage] failed or read back wrong [1/3]"}},
    {"RawWriteFailsOnce", true, {{"nandwrite -m -p /dev/mtd3", 'f', 1}}, false, 0,
     {kDump3, kErase3, kWrite3, kErase3, kWrite3, kDump3, kDump4, kErase4, kWrite4, kDump4}, {}},
    // Three failed attempts: the kernel partition is given up, the ramdisk
    // and every volume file are still put back.
    {"RawWriteFailsThreeTimes", true, {{"nandwrite -m -p /dev/mtd3", 'f', 0}}, false, -1,
     {kDump3, kErase3, kWrite3, kErase3, kWrite3, kErase3, kWrite3, kDump4, kErase4, kWrite4, kDump4},
     {"boot_image:N Restore of MTD [zImage] failed or read back wrong [3/3]", "boot_image:N Fail to restore MTD [zImage]"}},
    {"VolumeCopyFailsThreeTimes", true, {}, true, -1,
     {kDump3, kErase3, kWrite3, kDump3, kDump4, kErase4, kWrite4, kDump4},
     {"boot_image:N Fail to restore [zImage]"}},
    // Nothing was installed: nothing to undo, not even the list.
    {"NothingInstalled", false, {}, false, 0, {}, {}},
    // The install never reached the kernel's partition (or refused it).
    {"HeldPartitionLeftAlone", true, {}, false, 0, {kDump3, kDump4, kErase4, kWrite4, kDump4}, {}, true},
    // Blocks marked bad since leave no room for the backup: the partition is
    // not erased for a write that cannot end well.
    {"BackupNoLongerFits", true, {}, false, -1, {kDump3, kDump4, kErase4, kWrite4, kDump4},
     {"nand_image_fits:N [D/zImage.backup] needs 1 erase blocks, MTD [/dev/mtd3] has 0 good ones",
      "boot_image:N Fail to restore MTD [zImage]"}, false, 0},
};
// clang-format on

class UbifsRestore : public testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        ClearLog();
        // Every file has its backup: nothing is removed from the volume.
        for (const char *name : {"zImage", "rd.bin", "checksum.vumo", "rd.gz"})
            WriteFile(mount_.file(name), std::string("old ") + name[0] + name[1]);
        gPatchInfo[0] = PATCHINFO{"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1};
        gPatchInfo[1] = PATCHINFO{"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1};
        gPatchInfo[2] = PATCHINFO{"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0};
        gPatchInfoCount = 3;
        for (const char *dev : {"mtd3", "mtd4", "mtd5"}) {
            tools_.devices[std::string("/dev/") + dev] = devices_.file(dev);
            WriteFile(devices_.file(dev), "half written");
        }
        gTools = &tools_;
        before_ = UPDTSetShell(ToolShell);
        beforeQuery_ = UPDTNandSetGoodBlocksQuery(ScriptedGoodBlocks);
    }
    void TearDown() override
    {
        UPDTNandSetGoodBlocksQuery(beforeQuery_);
        UPDTSetShell(before_);
        gTools = nullptr;
    }
    std::string Scrub(std::string text) const
    {
        for (const auto &[from, to] : {std::pair{backups_, "V"}, std::pair{dumps_, "D"}})
            for (size_t at; (at = text.find(from)) != std::string::npos;)
                text.replace(at, from.size(), to);
        return text;
    }

    TempDir volume_;
    TempDir mount_;
    TempDir devices_;
    std::string backups_ = volume_.file("vumob@ckup");
    std::string dumps_ = devices_.file("dumps");
    Tools tools_;
    UPDTShell before_ = nullptr;
    UPDTNandGoodBlocksQuery beforeQuery_ = nullptr;
};

} // namespace

TEST_P(UbifsRestore, ScriptedTools)
{
    const Row &row = GetParam();
    gPatchInfo[0].fneedupdate = gPatchInfo[1].fneedupdate = row.installed ? 1 : 0;
    ASSERT_EQ(BootBackupFor(gPatchInfo, 3, volume_.path().c_str(), mount_.path().c_str(), BootVolumeKind::kUbifs, 0,
                            dumps_.c_str()),
              0);
    for (const char *name : {"zImage", "rd.bin", "checksum.vumo"})
        WriteFile(mount_.file(name), "new");
    tools_.commands.clear();
    tools_.faults = row.faults;
    gKernelGoodBlocks = row.kernelGoodBlocks;
    if (row.kernelHeld)
        WriteFile(devices_.file("mtd3"), "old zI");
    if (row.kernelFileBlocked) {
        ASSERT_EQ(unlink(mount_.file("zImage").c_str()), 0);
        ASSERT_EQ(mkdir(mount_.file("zImage").c_str(), 0700), 0);
    }
    EXPECT_EQ(BootRestoreImagesFrom(volume_.path().c_str(), mount_.path().c_str(), dumps_.c_str()), row.result);
    std::vector<std::string> commands;
    for (const std::string &c : tools_.commands)
        commands.push_back(Scrub(c));
    EXPECT_EQ(commands, row.commands);
    std::vector<std::string> texts;
    for (const std::string &t : ScrubbedTexts())
        texts.push_back(Scrub(t));
    for (const std::string &line : row.logged)
        EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line << testing::PrintToString(texts);

    // What could be restored holds its backup; the backup itself is intact.
    const bool kernelDevice = row.result == 0 || row.kernelFileBlocked;
    if (row.installed) {
        EXPECT_EQ(ReadFile(devices_.file("mtd3")) == "old zI", kernelDevice);
        EXPECT_EQ(ReadFile(devices_.file("mtd4")), "old rd");
        if (!row.kernelFileBlocked) {
            EXPECT_EQ(ReadFile(mount_.file("zImage")), "old zI");
        }
        EXPECT_EQ(ReadFile(mount_.file("rd.bin")), "old rd");
        EXPECT_EQ(ReadFile(mount_.file("checksum.vumo")), "old ch");
    } else {
        EXPECT_EQ(ReadFile(mount_.file("zImage")), "new");
    }
    for (const char *name : {"zImage", "rd.bin", "checksum.vumo"}) {
        if (row.installed) {
            EXPECT_EQ(ReadFile(backups_ + "/" + name), std::string("old ") + name[0] + name[1]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, UbifsRestore, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &param) { return std::string(param.param.name); });

// A backup directory this program did not make (here one open to others) is
// never restored from, and nothing is removed for want of its files.
TEST(UbifsRestoreTrust, ForeignBackupIsNotUsed)
{
    TempDir volume;
    TempDir mount;
    ASSERT_EQ(mkdir(volume.file("vumob@ckup").c_str(), 0700), 0);
    ASSERT_EQ(chmod(volume.file("vumob@ckup").c_str(), 0777), 0);
    WriteFile(volume.file("vumob@ckup/zImage"), "foreign");
    WriteFile(mount.file("zImage"), "new");
    WriteFile(mount.file("rd.bin"), "new");
    gPatchInfo[0] = PATCHINFO{"zImage", "zImage", 0, 0, 0, 0, 0, 1, 1};
    gPatchInfo[1] = PATCHINFO{"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 1, 1};
    gPatchInfoCount = 2;
    ClearLog();
    EXPECT_EQ(BootRestoreImagesFrom(volume.path().c_str(), mount.path().c_str(), volume.file("dumps").c_str()), -1);
    EXPECT_TRUE(LogHas("boot_image:N " + volume.file("vumob@ckup") + " is not a backup of this program: nothing restored"));
    EXPECT_EQ(ReadFile(mount.file("zImage")), "new");
    EXPECT_EQ(ReadFile(mount.file("rd.bin")), "new");
}
