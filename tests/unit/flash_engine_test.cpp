// The flash engine's retries, backup and roll-back against stand-in MTD
// devices: ordinary files behind the device table, with scripted faults.
// Each row names its faults and what must come of them: the device calls
// made, the status, the FIS entries and the contents left on the devices.
#include "core/execute_internal.h"
#include "core/run_paths.h"
#include "flash/flash_update.h"
#include "flash/flash_update_internal.h"
#include "flash/mtd.h"
#include "flash/patch_info.h"
#include "lib/raii.h"
#include "tests/support/log_capture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

using namespace vumo::test;

// The engine's progress records, kept here instead of the progress file.
std::vector<int> gRecordedProgress;
int UPDTSetProgress(char, int value)
{
    gRecordedProgress.push_back(value);
    return 0;
}

namespace {

constexpr uint32_t kPartSize = 0x100000;
constexpr uint32_t kEraseSize = 0x20000;
constexpr uint32_t kKernelBytes = 20000; // rounds of 8192, 8192 and 3616 bytes
constexpr uint32_t kRamdiskBytes = 9000;
constexpr uint32_t kOldBytes = 5000;
constexpr int kFisEntries = 3;

// A call fails (or, for "flip", the read-back is altered) on the nth time it
// reaches the partition; nth 0 means every time.
struct Fault {
    const char *op; // unlock info erase eraseAll geometry fis lost write flip dd
    const char *part;
    int nth;
};

struct Device {
    std::string part;
    std::string path;
};

// What the stand-in devices saw: one entry per run of equal calls.
struct Flash {
    std::vector<Device> devices;
    std::vector<Fault> faults;
    std::map<std::string, int> counts; // "op part" -> calls so far
    std::vector<std::string> calls;
    std::map<std::string, MTD_FIS_ENTRY> fis;
    std::map<int, std::string> openParts; // fd -> partition
};
Flash *gFlash;

const Device *ByPath(const char *path)
{
    for (const Device &d : gFlash->devices)
        if (d.path == path)
            return &d;
    return nullptr;
}

// Records the call and answers whether a scripted fault hits it.
bool Hit(const char *op, const std::string &part)
{
    std::string call = std::string(op) + " " + part;
    if (std::strcmp(op, "flip") != 0 && std::strcmp(op, "lost") != 0 &&
        (gFlash->calls.empty() || gFlash->calls.back() != call))
        gFlash->calls.push_back(call);
    int n = ++gFlash->counts[call];
    for (const Fault &f : gFlash->faults)
        if (part == f.part && std::strcmp(op, f.op) == 0 && (f.nth == 0 || f.nth == n))
            return true;
    return false;
}

void Fill(const std::string &path, uint32_t from, uint32_t length)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    std::string erased(length, '\xFF');
    ASSERT_EQ(pwrite(fd, erased.data(), erased.size(), from), static_cast<ssize_t>(length));
    close(fd);
}

int FakeOpen(const char *path, int flags)
{
    const Device *d = ByPath(path);
    if (d == nullptr)
        return -1;
    int fd = open(path, flags | O_CLOEXEC);
    gFlash->openParts[fd] = d->part;
    return fd;
}

ssize_t FakeRead(int fd, void *buffer, size_t size)
{
    const std::string part = gFlash->openParts[fd];
    if (Hit("read", part)) {
        errno = EIO;
        return -1;
    }
    ssize_t n = pread(fd, buffer, size, lseek(fd, 0, SEEK_CUR));
    if (n > 0) {
        lseek(fd, n, SEEK_CUR);
        // The last byte of the round reads back wrong.
        if (Hit("flip", part))
            static_cast<unsigned char *>(buffer)[n - 1] ^= 0x01;
    }
    return n;
}

ssize_t FakeWrite(int fd, const void *buffer, size_t size)
{
    return Hit("write", gFlash->openParts[fd]) ? -1 : write(fd, buffer, size);
}

int FakeInfo(const char *path, void *info, int)
{
    const Device *d = ByPath(path);
    if (d == nullptr || Hit("info", d->part))
        return -1;
    mtd_info_user mtd{};
    mtd.size = kPartSize;
    mtd.erasesize = kEraseSize;
    std::memcpy(info, &mtd, sizeof(mtd));
    return 0;
}

int FakeEraseAll(const char *path)
{
    const Device *d = ByPath(path);
    if (d == nullptr || Hit("eraseAll", d->part))
        return -1;
    Fill(d->path, 0, kPartSize);
    return 0;
}

int FakeErase(const char *path, uint32_t start, uint32_t length)
{
    const Device *d = ByPath(path);
    if (d == nullptr || Hit("erase", d->part))
        return -1;
    Fill(d->path, start, length);
    return 0;
}

int FakeUnlock(const char *path)
{
    const Device *d = ByPath(path);
    return d == nullptr || Hit("unlock", d->part) ? -1 : 0;
}

int FakeGeometry(const char *path, uint32_t, uint32_t)
{
    const Device *d = ByPath(path);
    return d == nullptr || Hit("geometry", d->part) ? -1 : 0;
}

// The FIS directory on its device, as the entries stand: what the engine
// reads back.
void StoreFisDirectory()
{
    std::string directory;
    for (const auto &[name, e] : gFlash->fis) {
        FIS_DIR_ENTRY stored{};
        std::snprintf(stored.name, sizeof(stored.name), "%s", name.c_str());
        stored.flash_base = e.flash_base;
        stored.size = e.size;
        stored.data_length = e.data_length;
        directory.append(reinterpret_cast<const char *>(&stored), sizeof(stored));
    }
    directory.append(sizeof(FIS_DIR_ENTRY), '\xFF');
    WriteFile(gFlash->devices.back().path, directory);
}

// "fis" fails the request; "lost" answers 0 but leaves the flash as it was.
int FakeFisEntry(const char *, const MTD_FIS_ENTRY *entry)
{
    if (Hit("fis", entry->name))
        return -1;
    if (!Hit("lost", entry->name))
        gFlash->fis[entry->name] = *entry;
    StoreFisDirectory();
    return 0;
}

constexpr VUMO_MTD_OPS kFakeOps = {FakeOpen,   FakeRead,     FakeWrite,    FakeInfo,    FakeEraseAll,
                                   FakeErase, FakeUnlock, FakeGeometry, FakeFisEntry};

// The backup and the roll-back copy with dd through the shell: a scripted
// "dd" fault fails the command that names the partition's device.
int FakeShell(const char *command)
{
    for (const Device &d : gFlash->devices) {
        if (std::strstr(command, ("\"" + d.path + "\"").c_str()) != nullptr && Hit("dd", d.part))
            return 1 << 8;
    }
    return std::system(command);
}

std::string Image(uint32_t bytes, char seed)
{
    std::string s(bytes, '\0');
    for (uint32_t i = 0; i < bytes; ++i)
        s[i] = static_cast<char>(seed + i * 13 + i / 253);
    return s;
}

// What a partition holds: the image and erased flash behind it.
std::string Programmed(const std::string &image) { return image + std::string(kPartSize - image.size(), '\xFF'); }

enum class Flow { kPatch, kBackup, kBackupKept, kRollBack };

struct Row {
    const char *name;
    Flow flow;
    std::vector<Fault> faults;
    int status;
    std::vector<std::string> calls;
    // Each partition at the end: 'n' new entry and image, 'o' old entry and
    // contents, 'w' image written but the old entry kept.
    char kernel;
    char ramdisk;
    uint64_t progressDone; // the flash progress counter at the end (patch)
};

class FlashEngine : public testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        ClearLog();
        gRecordedProgress.clear();
        gProgressTotal = gProgressDone = gProgressBase = 0;
        // The FIS directory's device comes last.
        flash_.devices = {{"zImage", dir_.file("mtd1")}, {"rd.gz", dir_.file("mtd2")}, {"fis", dir_.file("mtd5")}};
        gFlash = &flash_;
        ASSERT_EQ(mkdir(update_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(volume_.c_str(), 0755), 0);
        std::snprintf(gszTargetVolume, sizeof(gszTargetVolume), "%s", volume_.c_str());
        // The images are read in the package directory, the working directory.
        savedCwd_.reset(open(".", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(savedCwd_);
        ASSERT_EQ(chdir(update_.c_str()), 0);
        ASSERT_LT(flash_.devices[2].path.size(), sizeof(gszDevMtdPartition));
        std::snprintf(gszDevMtdPartition, sizeof(gszDevMtdPartition), "%s", flash_.devices[2].path.c_str());
        WriteFile(update_ + "/zImage", kernel_);
        WriteFile(update_ + "/rd.bin", ramdisk_);
        WriteFile(flash_.devices[0].path, oldKernel_);
        WriteFile(flash_.devices[1].path, oldRamdisk_);
        gMtdDeviceMap[0] = {"zImage", flash_.devices[0].path.c_str()};
        gMtdDeviceMap[1] = {"rd.gz", flash_.devices[1].path.c_str()};
        gMtdDeviceMap[2] = {"FIS Directory", flash_.devices[2].path.c_str()};
        gMtdDeviceMap[3] = {nullptr, nullptr};
        gPatchInfo[0] = {"zImage", "zImage", 0x40000, kKernelBytes, kPartSize, 1, 0, 1, 1};
        gPatchInfo[1] = {"rd.gz", "rd.bin", 0x140000, kRamdiskBytes, kPartSize, 1, 0, 1, 1};
        gPatchInfoCount = 2;
        // The directory lists itself, as on the appliance.
        const char *names[kFisEntries] = {"zImage", "rd.gz", "FIS Directory"};
        for (int i = 0; i < kFisEntries; ++i) {
            FIS_DIR_ENTRY &e = fisDir_[i];
            std::memset(&e, 0, sizeof(e));
            std::snprintf(e.name, sizeof(e.name), "%s", names[i]);
            e.flash_base = 0x40000 + 0x100000 * static_cast<uint32_t>(i);
            e.size = kPartSize;
            e.data_length = kOldBytes;
            flash_.fis[names[i]] = {};
            std::snprintf(flash_.fis[names[i]].name, 16, "%s", names[i]);
            flash_.fis[names[i]].flash_base = e.flash_base;
            flash_.fis[names[i]].size = e.size;
            flash_.fis[names[i]].data_length = e.data_length;
        }
        StoreFisDirectory();
        before_ = VUMOMTDSetOps(&kFakeOps);
        shellBefore_ = UPDTSetShell(FakeShell);
    }
    void TearDown() override
    {
        VUMOMTDSetOps(before_);
        UPDTSetShell(shellBefore_);
        gFlash = nullptr;
        if (savedCwd_) {
            ASSERT_EQ(fchdir(savedCwd_.get()), 0);
        }
    }
    // Faults apply to the flow under test only, and so do the calls listed.
    void Script(const std::vector<Fault> &faults)
    {
        flash_.faults = faults;
        flash_.counts.clear();
        flash_.calls.clear();
    }
    void ExpectPartition(int i, char state, const std::string &image, const std::string &old)
    {
        const Device &d = flash_.devices[static_cast<size_t>(i)];
        const MTD_FIS_ENTRY &e = flash_.fis[d.part];
        EXPECT_EQ(e.data_length, state == 'n' ? image.size() : kOldBytes) << d.part;
        const std::string &expected = state != 'o' ? Programmed(image) : old;
        EXPECT_TRUE(ReadFile(d.path) == expected) << d.part << " holds other contents than expected";
    }

    TempDir dir_;
    std::string update_ = dir_.file("upd");
    vumo::UniqueFd savedCwd_;
    std::string volume_ = dir_.file("vol");
    Flash flash_;
    FIS_DIR_ENTRY fisDir_[kFisEntries];
    const VUMO_MTD_OPS *before_ = nullptr;
    UPDTShell shellBefore_ = nullptr;
    const std::string kernel_ = Image(kKernelBytes, 'k');
    const std::string ramdisk_ = Image(kRamdiskBytes, 'r');
    const std::string oldKernel_ = Programmed(Image(kOldBytes, 'K'));
    const std::string oldRamdisk_ = Programmed(Image(kOldBytes, 'R'));
};

// One attempt of a partition: unlock, device info, erase in steps, write,
// read back.
std::vector<std::string> Attempt(const char *part)
{
    const std::string p = part;
    return {"unlock " + p, "info " + p, "erase " + p, "write " + p, "read " + p};
}

// The FIS entry rewritten, then its directory read back.
std::vector<std::string> Entry(const char *part) { return {"fis " + std::string(part), "read fis"}; }

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> pieces)
{
    std::vector<std::string> all;
    for (const auto &piece : pieces)
        all.insert(all.end(), piece.begin(), piece.end());
    return all;
}

// One attempt of a roll-back: unlock, erase at once, copy, read back.
std::vector<std::string> Restore(const char *part)
{
    const std::string p = part;
    return {"unlock " + p, "eraseAll " + p, "write " + p, "read " + p};
}

// Erase passes count five times the partition, written and verified bytes
// once each.
constexpr uint64_t Done(int erasePasses, uint64_t bytes) { return 5ULL * kPartSize * erasePasses + 2 * bytes; }

// clang-format off
const std::vector<Row> kRows = {
    {"CleanRun", Flow::kPatch, {}, 0,
     Join({{"geometry zImage"}, Attempt("zImage"), Entry("zImage"), {"geometry rd.gz"}, Attempt("rd.gz"), Entry("rd.gz")}),
     'n', 'n', Done(2, kKernelBytes + kRamdiskBytes)},
    // The first round's last byte differs: the partition is programmed again.
    {"LastByteOfRoundDiffersOnce", Flow::kPatch, {{"flip", "zImage", 1}}, 0,
     Join({{"geometry zImage"}, Attempt("zImage"), Attempt("zImage"), Entry("zImage"), {"geometry rd.gz"},
           Attempt("rd.gz"), Entry("rd.gz")}),
     'n', 'n', Done(3, kKernelBytes + kRamdiskBytes)},
    // So does the last byte of the last, shorter round.
    {"LastByteOfShortRoundDiffersOnce", Flow::kPatch, {{"flip", "zImage", 3}}, 0,
     Join({{"geometry zImage"}, Attempt("zImage"), Attempt("zImage"), Entry("zImage"), {"geometry rd.gz"},
           Attempt("rd.gz"), Entry("rd.gz")}),
     'n', 'n', Done(3, kKernelBytes + kRamdiskBytes)},
    // Three failed read-backs: the failed partition's entry keeps its old
    // values; the one programmed before it has its new entry.
    {"ReadBackFailsThreeTimes", Flow::kPatch, {{"flip", "rd.gz", 0}}, -1,
     Join({{"geometry zImage"}, Attempt("zImage"), Entry("zImage"), {"geometry rd.gz"}, Attempt("rd.gz"),
           Attempt("rd.gz"), Attempt("rd.gz")}),
     'n', 'w', 0},
    {"WriteFailsOnce", Flow::kPatch, {{"write", "zImage", 1}}, 0,
     Join({{"geometry zImage"}, {"unlock zImage", "info zImage", "erase zImage", "write zImage"}, Attempt("zImage"),
           Entry("zImage"), {"geometry rd.gz"}, Attempt("rd.gz"), Entry("rd.gz")}),
     'n', 'n', Done(3, kKernelBytes + kRamdiskBytes)},
    {"UnlockFailsThreeTimes", Flow::kPatch, {{"unlock", "zImage", 0}}, -1, {"geometry zImage", "unlock zImage"},
     'o', 'o', 0},
    // Without the device's geometry nothing can be erased: no retry.
    {"NoDeviceInfo", Flow::kPatch, {{"info", "zImage", 1}}, -1, {"geometry zImage", "unlock zImage", "info zImage"},
     'o', 'o', 0},
    {"GeometryRefused", Flow::kPatch, {{"geometry", "zImage", 1}}, -1, {"geometry zImage"}, 'o', 'o', 0},
    // The entry is rewritten and read back like the image it describes: a
    // request that fails, or that answers 0 without reaching the flash, is
    // made again; three failures leave the old entry over the new image.
    {"EntryRewriteFailsOnce", Flow::kPatch, {{"fis", "zImage", 1}}, 0,
     Join({{"geometry zImage"}, Attempt("zImage"), Entry("zImage"), {"geometry rd.gz"}, Attempt("rd.gz"),
           Entry("rd.gz")}),
     'n', 'n', Done(2, kKernelBytes + kRamdiskBytes)},
    {"EntryLostOnce", Flow::kPatch, {{"lost", "zImage", 1}}, 0,
     Join({{"geometry zImage"}, Attempt("zImage"), Entry("zImage"), Entry("zImage"), {"geometry rd.gz"},
           Attempt("rd.gz"), Entry("rd.gz")}),
     'n', 'n', Done(2, kKernelBytes + kRamdiskBytes)},
    {"EntryNeverRewritten", Flow::kPatch, {{"fis", "zImage", 0}}, -1,
     Join({{"geometry zImage"}, Attempt("zImage"), {"fis zImage"}}), 'w', 'o', 0},

    {"BackupCopiesEveryPartition", Flow::kBackup, {}, 0, {"read zImage", "read rd.gz", "read fis"}, 'o', 'o', 0},
    {"BackupCopyFails", Flow::kBackup, {{"read", "rd.gz", 1}}, -1, {"read zImage", "read rd.gz"}, 'o', 'o', 0},

    // The marked backup of an unfinished update is neither retaken nor
    // touched.
    {"MarkedBackupIsKept", Flow::kBackupKept, {}, 0, {}, 'o', 'o', 0},

    // After the ramdisk failed to program, both partitions get their old
    // contents and entries back, each read back.
    {"RollBackRestoresBoth", Flow::kRollBack, {}, 0,
     Join({{"geometry zImage"}, Restore("zImage"), Entry("zImage"), {"geometry rd.gz"}, Restore("rd.gz"),
           Entry("rd.gz")}),
     'o', 'o', 0},
    {"RollBackRetriesAFailedErase", Flow::kRollBack, {{"eraseAll", "zImage", 1}}, 0,
     Join({{"geometry zImage", "unlock zImage", "eraseAll zImage"}, Restore("zImage"), Entry("zImage"), {"geometry rd.gz"},
           Restore("rd.gz"), Entry("rd.gz")}),
     'o', 'o', 0},
    // So is the old entry: one failed rewrite does not leave the new length
    // over the old kernel.
    {"RollBackEntryRewriteFailsOnce", Flow::kRollBack, {{"fis", "zImage", 1}}, 0,
     Join({{"geometry zImage"}, Restore("zImage"), Entry("zImage"), {"geometry rd.gz"}, Restore("rd.gz"),
           Entry("rd.gz")}),
     'o', 'o', 0},
    // The first read-back of the kernel differs: restored again.
    {"RollBackReadBackDiffersOnce", Flow::kRollBack, {{"flip", "zImage", 1}}, 0,
     Join({{"geometry zImage"}, Restore("zImage"), Restore("zImage"), Entry("zImage"), {"geometry rd.gz"},
           Restore("rd.gz"), Entry("rd.gz")}),
     'o', 'o', 0},
    // Three differing read-backs give the kernel up, with its entry as the
    // update left it; the ramdisk is restored all the same.
    {"RollBackReadBackDiffersThreeTimes", Flow::kRollBack, {{"flip", "zImage", 0}}, -1,
     Join({{"geometry zImage"}, Restore("zImage"), Restore("zImage"), Restore("zImage"), {"geometry rd.gz"},
           Restore("rd.gz"), Entry("rd.gz")}),
     'n', 'o', 0},
};
// clang-format on

} // namespace

TEST_P(FlashEngine, ScriptedFaults)
{
    const Row &row = GetParam();
    switch (row.flow) {
    case Flow::kPatch:
        Script(row.faults);
        EXPECT_EQ(UPDTDoPatch(fisDir_, kFisEntries), row.status);
        break;
    case Flow::kBackup:
        Script(row.faults);
        EXPECT_EQ(UPDTBackupOldPartition(fisDir_, kFisEntries), row.status) << testing::PrintToString(ScrubbedTexts());
        EXPECT_EQ(gRecordedProgress, (row.status == 0 ? std::vector<int>{30, 35, 40} : std::vector<int>{30}));
        if (row.status == 0) {
            EXPECT_TRUE(ReadFile(volume_ + "/mtdb@ckup/mtd_zImage") == oldKernel_);
            EXPECT_TRUE(ReadFile(volume_ + "/mtdb@ckup/mtd_rd.gz") == oldRamdisk_);
        }
        break;
    case Flow::kBackupKept:
        Script({});
        ASSERT_EQ(UPDTBackupOldPartition(fisDir_, kFisEntries), 0);
        // The flash changes (an update went wrong); the next run keeps the
        // backup of how it was.
        WriteFile(flash_.devices[0].path, Programmed(kernel_));
        Script({});
        gRecordedProgress.clear();
        EXPECT_EQ(UPDTBackupOldPartition(fisDir_, kFisEntries), 0);
        EXPECT_EQ(gRecordedProgress, (std::vector<int>{30, 35, 40}));
        EXPECT_TRUE(ReadFile(volume_ + "/mtdb@ckup/mtd_zImage") == oldKernel_);
        EXPECT_TRUE(LogHas("backup_dir:N " + volume_ +
                           "/mtdb@ckup holds the backup of an unfinished update: kept, not taken again"));
        WriteFile(flash_.devices[0].path, oldKernel_);
        break;
    case Flow::kRollBack:
        Script({});
        ASSERT_EQ(UPDTBackupOldPartition(fisDir_, kFisEntries), 0);
        Script({{"flip", "rd.gz", 0}});
        ASSERT_EQ(UPDTDoPatch(fisDir_, kFisEntries), -1);
        Script(row.faults);
        EXPECT_EQ(UPDTRollBack(fisDir_, kFisEntries), row.status);
        // The backup stays as it was for a run that must try again.
        EXPECT_TRUE(ReadFile(volume_ + "/mtdb@ckup/mtd_zImage") == oldKernel_);
        EXPECT_TRUE(ReadFile(volume_ + "/mtdb@ckup/.unfinished").empty());
        EXPECT_EQ(access((volume_ + "/mtdb@ckup/.unfinished").c_str(), F_OK), 0);
        if (row.status != 0) {
            // Given up: the kernel holds its old contents (only the read-back
            // was wrong) under the entry the update left.
            EXPECT_EQ(flash_.fis["zImage"].data_length, kKernelBytes);
            EXPECT_TRUE(ReadFile(flash_.devices[0].path) == oldKernel_);
            ExpectPartition(1, row.ramdisk, ramdisk_, oldRamdisk_);
            EXPECT_EQ(flash_.calls, row.calls);
            return;
        }
        break;
    }
    EXPECT_EQ(flash_.calls, row.calls);
    ExpectPartition(0, row.kernel, kernel_, oldKernel_);
    ExpectPartition(1, row.ramdisk, ramdisk_, oldRamdisk_);
    if (row.progressDone != 0) {
        EXPECT_EQ(gProgressDone, row.progressDone);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FlashEngine, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &param) { return std::string(param.param.name); });
