// Recovery after something went wrong: a package whose images do not match
// their own list, flash faults while the boot images are put back, a failed
// roll-back followed by the user's retry. Each row runs the fault, then the
// user's retry with the same package, then a good package, and asserts after
// every run that the appliance boots its old images or the new ones (never a
// mix), that no run reports success without the new images, and that the
// backup of an unfinished update exists exactly while it must.
#include "tests/device/harness.h"
#include "tests/device/recovery_scene.h"

#include <algorithm>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using testing::Contains;
using testing::HasSubstr;
using vumo::device::Appliance;

namespace {

struct Row {
    const char *name;
    const char *profile;
    std::vector<std::string> package; // the faulty run's package options
    // Faults of the faulty run; "@OP:DEV" stands for the index of the
    // restore's first OP on DEV ("@OP:DEV+N" for the Nth after it), found by
    // a run of the package with the other faults only.
    std::vector<std::string> faults;
    int status; // of the faulty run
    const char *holdsAfter; // "old", or "brick" after a failed roll-back
    const char *line; // logged by the faulty run
    bool kept; // the faulty run keeps the backup of an unfinished update
};

// The first FIS entry rewrite of a run refused three times: each entry gets
// three attempts, so only a third failure makes the run give up on it.
constexpr const char *kFis1 = "fail:setfisentry:any:1";
constexpr const char *kFis2 = "fail:setfisentry:any:2";
constexpr const char *kFis3 = "fail:setfisentry:any:3";

// The rows keep their hand layout.
// clang-format off
const std::vector<Row> kRows = {
    // Images that do not match their list are never written: 21, refused
    // as on the boot-volume models, again on the retry.
    {"CrcMismatchRedBoot", "redboot", {"--corrupt", "zImage:crc"}, {}, 21, "old",
     "updater:N failed to verify images", false},
    {"CrcMismatchRedBootRaid", "redboot-raid", {"--corrupt", "zImage:crc"}, {}, 21, "old",
     "updater:N failed to verify images", false},
    {"SizeOffByOneRedBoot", "redboot", {"--corrupt", "zImage:size"}, {}, 21, "old",
     "updater:N failed to verify images", false},
    {"SizeOffByOneRedBootRaid", "redboot-raid", {"--corrupt", "rd.bin:size"}, {}, 21, "old",
     "updater:N failed to verify images", false},
    {"CrcMismatchEmmc", "emmc", {"--corrupt", "zImage:crc"}, {}, 21, "old", "updater:N failed to verify images", false},
    {"CrcMismatchUbifs", "ubifs", {"--corrupt", "zImage:crc"}, {}, 21, "old", "updater:N failed to verify images",
     false},
    // A damaged image rolled back, with a fault in the roll-back itself
    // (the write tool cannot query the device; a failed erase would only be
    // reported by the erase tool): the restore tries again and reads back.
    {"UbifsFailDuringRollBack", "ubifs", {"--corrupt", "zImage:sum"}, {"fail:getinfo:mtd3:@getinfo:mtd3"}, 21, "old",
     "boot_image:N Restore of MTD [zImage] failed or read back wrong [1/3]", false},
    {"UbifsBitFlipDuringRollBack", "ubifs", {"--corrupt", "zImage:sum"}, {"bitflip:write:mtd3:@write:mtd3"}, 21,
     "old", "boot_image:N Restore of MTD [zImage] failed or read back wrong [1/3]", false},
    // A FIS entry that cannot be written (three times), then a flipped bit while the
    // kernel is put back: read back, written again.
    {"RedBootFisFailThenBitFlip", "redboot", {}, {kFis1, kFis2, kFis3, "bitflip:write:mtd1:@write:mtd1"}, 20,
     "old", "(UPDTRollBack) compare file", false},
    {"EmmcFisFailThenBitFlip", "emmc", {}, {kFis1, kFis2, kFis3, "bitflip:write:mtd1:@write:mtd1"}, 20, "old",
     "(UPDTRollBack) compare file", false},
    {"RedBootRaidFisFailThenBitFlip", "redboot-raid", {},
     {kFis1, kFis2, kFis3, "bitflip:write:mtd1:@write:mtd1"}, 20, "old", "(UPDTRollBack) compare file", false},
    // The roll-back cannot erase the kernel three times: it fails, keeps the
    // marked backup, and the retry (itself failing at a FIS entry) rolls
    // back from that backup, not from the broken flash.
    {"RedBootFailedRollBackThenRetryWithFisFault", "redboot", {},
     {kFis1, kFis2, kFis3, "fail:erase:mtd1:7", "fail:erase:mtd1:8", "fail:erase:mtd1:9"}, 20, "brick",
     "updater:N UPDTRollBack() fail", true},
    {"RedBootRaidFailedRollBackThenRetryWithFisFault", "redboot-raid", {},
     {kFis1, kFis2, kFis3, "fail:erase:mtd1:@erase:mtd1", "fail:erase:mtd1:@erase:mtd1+1",
      "fail:erase:mtd1:@erase:mtd1+2"},
     20, "brick", "updater:N UPDTRollBack() fail", true},
    {"EmmcFailedRollBackThenRetryWithFisFault", "emmc", {},
     {kFis1, kFis2, kFis3, "fail:erase:mtd1:@erase:mtd1", "fail:erase:mtd1:@erase:mtd1+1",
      "fail:erase:mtd1:@erase:mtd1+2"},
     20, "brick", "updater:N UPDTRollBack() fail", true},
    // hda1.tgz cannot be unpacked: the roll-back's first FIS entry (the
    // kernel's, after the install's three) fails once and is made again,
    // or the kernel's new length would stand over its old data.
    {"RedBootRollBackFisEntryFailsOnce", "redboot", {"--bad-hda1"}, {"fail:setfisentry:any:4:EIO"}, 26, "old",
     "(UPDTRollBack) Try to Rewrite FIS entry [zImage], [0/3] failed", false},
    {"EmmcRollBackFisEntryFailsOnce", "emmc", {"--bad-hda1"}, {"fail:setfisentry:any:4:EIO"}, 26, "old",
     "(UPDTRollBack) Try to Rewrite FIS entry [zImage], [0/3] failed", false},
};
// clang-format on

class Recovery : public testing::TestWithParam<Row> {};

} // namespace

TEST_P(Recovery, FaultRetryThenGoodPackage)
{
    DEVICE_REQUIRE_ROOT();
    const Row &row = GetParam();
    Appliance a(row.profile);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_EQ(PackageTagged(a, row.package, "first"), 0) << a.LastStderr();
    const std::vector<std::string> faults = Faults(a, row.faults);
    const std::string backup = BackupDir(row.profile) + "/.unfinished";

    // The fault.
    EXPECT_EQ(a.Run({}, {.faults = faults}), row.status) << testing::PrintToString(faults);
    const bool staging = row.status == 26; // fails after the flash stage
    EXPECT_EQ(a.ProgressRecord(), (staging ? "C:-" : "P:-") + std::to_string(row.status));
    EXPECT_THAT(a.SysLogScrubbed(), Contains(HasSubstr(row.line))) << testing::PrintToString(a.SysLogScrubbed());
    if (row.status == 21 && !IsUbifs(row.profile) && !IsEmmc(row.profile)) {
        // Refused before the flash: not one operation changed it.
        for (const std::string &line : a.RunJournal()) {
            if (line.rfind("mtd", 0) != 0)
                continue; // the disks journal beside it
            for (const char *op : {" erase ", " write ", " setfisentry ", " setgeometry "})
                EXPECT_EQ(line.find(op), std::string::npos) << line;
        }
        EXPECT_THAT(a.SysLogScrubbed(), Contains(HasSubstr("VUMORedBootVerifyImages(")));
    }
    const std::string after = Holds(a, "first");
    if (std::string(row.holdsAfter) == "brick")
        EXPECT_EQ(after, "brick");
    else
        EXPECT_EQ(after, "old");
    EXPECT_EQ(a.Exists(backup), row.kept);

    // The user's retry with the same package: a refused package is refused
    // again; a flash fault does not come back. The retry of the failed
    // roll-back meets one FIS fault and rolls back from the kept backup.
    const bool refused = row.status == 21 && row.faults.empty();
    std::vector<std::string> retryFaults;
    if (row.kept)
        retryFaults = {kFis1, kFis2, kFis3};
    const int retry = a.Run({}, {.faults = retryFaults});
    if (row.kept) {
        EXPECT_EQ(retry, 20);
        EXPECT_TRUE(a.SysLogHas("backup_dir:N /volume1/mtdb@ckup holds the backup of an unfinished update: kept, not "
                                "taken again"));
        EXPECT_EQ(Holds(a, "first"), "old");
        EXPECT_FALSE(a.Exists(BackupDir(row.profile)));
    } else if (refused) {
        EXPECT_EQ(retry, 21);
        EXPECT_EQ(Holds(a, "first"), "old");
    } else {
        EXPECT_EQ(retry, row.package.empty() ? 0 : staging ? 26 : 21);
        const std::string held = Holds(a, "first");
        EXPECT_TRUE(held == "old" || held == "new") << held;
        if (retry == 0) {
            EXPECT_EQ(held, "new");
        }
    }
    EXPECT_FALSE(a.Exists(backup));

    // A good package.
    ASSERT_EQ(a.Package({"--tag", "good"}), 0) << a.LastStderr();
    EXPECT_EQ(a.Run(), 0) << a.LastStderr();
    EXPECT_EQ(a.ProgressRecord(), "R:0");
    EXPECT_EQ(Holds(a, "good"), "new");
    EXPECT_FALSE(a.Exists(backup));
}

INSTANTIATE_TEST_SUITE_P(Rows, Recovery, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &param) { return std::string(param.param.name); });

// The flash is written while the bar is shown: 100 only once it is done.
// A power cut at the last FIS entry, after the last read-back, finds the
// bar below 100, and no record of the run said 100.
TEST(RecoveryProgress, NoHundredBeforeTheFlashIsDone)
{
    DEVICE_REQUIRE_ROOT();
    Appliance a("redboot");
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_EQ(a.Package(), 0) << a.LastStderr();
    const std::string script =
        "/usr/libexec/devsim/devsim-helper progress /tmp/update.progress --plain --log /tmp/progress.records "
        ">/dev/null 2>&1 & w=$!; sleep 0.2; " +
        std::string(kPackageDir) + "/updater >/dev/null 2>&1; rc=$?; kill $w; wait $w; exit $rc";
    // zImage, rd.gz and vendor are rewritten: the third entry is the last.
    EXPECT_EQ(a.Run({"-c", script}, {.faults = {"powercut:setfisentry:any:3"}, .program = "/bin/sh"}), 137);
    const std::string records = vumo::device::ReadHostFile(a.RootPath("/tmp/progress.records"));
    EXPECT_THAT(records, HasSubstr(" P:99\n"));
    EXPECT_THAT(records, testing::Not(HasSubstr(" P:100\n")));
    EXPECT_EQ(a.ProgressRecord(), "P:99");
}

// A backup directory that another user made is never used (a swapped image
// would be restored), and one holding a link is never written through: the
// name is removed and the backup taken afresh.
TEST(RecoveryForeignBackup, NeitherUsedNorWrittenThrough)
{
    DEVICE_REQUIRE_ROOT();
    const std::string asOther = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    struct Case {
        const char *name;
        const char *profile;
        std::vector<std::string> package;
        std::string plant; // run as the other user before the update
        std::string during; // run as the other user while the update runs
        int status;
        std::string gone = ""; // no longer there after the run
    };
    const Case cases[] = {
        {"swapped zImage",
         "emmc",
         {"--corrupt", "zImage:crc"},
         "mkdir -m 0777 /volume1/vumob@ckup && echo foreign >/volume1/vumob@ckup/zImage",
         "while :; do cp /tmp/foreign /volume1/vumob@ckup/zImage 2>/dev/null; done",
         21},
        {"link to a root file",
         "ubifs",
         {},
         "mkdir -m 0777 /volume1/vumob@ckup && ln -s /etc.defaults/victim /volume1/vumob@ckup/checksum.vumo",
         "",
         0},
        // a run cut while it removed an old backup it had moved aside
        {"trees left aside by a cut run",
         "emmc",
         {},
         "mkdir -p /volume1/vumob@ckup.stale.4242/d && echo x >/volume1/vumob@ckup.stale.4242/d/zImage && "
         "mkdir /volume1/vumob@ckup.stale.keep",
         "",
         0,
         "/volume1/vumob@ckup.stale.4242"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(c.profile);
        ASSERT_TRUE(a.ok()) << a.error();
        ASSERT_EQ(a.Package(c.package), 0) << a.LastStderr();
        vumo::device::RunCommand({"/bin/sh", "-c", "echo victim >" + a.RootPath("/etc.defaults/victim") +
                                                       " && echo foreign >" + a.RootPath("/tmp/foreign") +
                                                       " && chmod 0644 " + a.RootPath("/tmp/foreign")});
        // The volume was open to others while they planted; the run refuses
        // one that still is.
        ASSERT_EQ(a.Exec({"/bin/sh", "-c",
                          "chmod 0777 /volume1 && " + asOther + "/bin/sh -c '" + c.plant +
                              "'; rc=$?; chmod 0755 /volume1; exit $rc"}),
                  0)
            << a.LastStderr();
        std::string script = std::string(kPackageDir) + "/updater >/dev/null 2>&1";
        if (!c.during.empty())
            script = asOther + "/bin/sh -c '" + c.during + "' & o=$!; " + script + "; rc=$?; kill $o; exit $rc";
        EXPECT_EQ(a.Run({"-c", script}, {.program = "/bin/sh", .timeout = 300}), c.status);
        EXPECT_EQ(vumo::device::ReadHostFile(a.RootPath("/etc.defaults/victim")), "victim\n");
        if (!c.gone.empty()) {
            EXPECT_EQ(a.Exec({"/bin/sh", "-c", "! test -e " + c.gone + " && test -d /volume1/vumob@ckup.stale.keep"}),
                      0);
        }
        EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
        EXPECT_EQ(a.Exec({"/bin/sh", "-c",
                          "mkdir -p /tmp/.t && /bin/mount " +
                              std::string(IsUbifs(c.profile) ? "-t ubifs ubi0:patch" : "/dev/sda4") +
                              " /tmp/.t && ! grep -rl foreign /tmp/.t; r=$?; /bin/umount /tmp/.t; exit $r"}),
                  0);
        // The backup is the updater's own: a directory of root, 0700.
        EXPECT_EQ(a.Exec({"/bin/sh", "-c", "[ \"$(stat -c %u:%a /volume1/vumob@ckup)\" = 0:700 ] && "
                                           "[ ! -L /volume1/vumob@ckup/checksum.vumo ]"}),
                  0);
    }
}

// The partition backup an earlier version kept in the package directory
// goes with the run's own, through descriptors: never through a link, never
// one still marked unfinished.
TEST(RecoveryOldPackageBackup, RemovedOnlyWhenOurs)
{
    DEVICE_REQUIRE_ROOT();
    const std::string old = std::string(kPackageDir) + "/b@ckup";
    const std::pair<std::string, bool> cases[] = {
        {"mkdir -p " + old + "/d && echo x >" + old + "/mtd_zImage && ln -s /etc.defaults/victim " + old + "/d/l",
         false},
        {"mkdir " + old + " && : >" + old + "/.unfinished", true},
        {"mkdir /etc.defaults/d && echo victim >/etc.defaults/d/victim && ln -s /etc.defaults/d " + old, true},
    };
    for (const auto &[plant, remains] : cases) {
        SCOPED_TRACE(plant);
        Appliance a("redboot");
        ASSERT_TRUE(a.ok() && a.Package() == 0) << a.error() << a.LastStderr();
        ASSERT_EQ(a.Exec({"/bin/sh", "-c", "echo victim >/etc.defaults/victim && " + plant}), 0) << a.LastStderr();
        EXPECT_EQ(a.Run(), 0);
        EXPECT_EQ(a.Exec({"/bin/sh", "-c", "test -e " + old + " || test -L " + old}) == 0, remains);
        EXPECT_EQ(a.Exec({"/bin/sh", "-c",
                          "grep -qx victim /etc.defaults/victim && { [ ! -e /etc.defaults/d ] || grep -qx victim "
                          "/etc.defaults/d/victim; }"}),
                  0);
    }
}

namespace {

// One run of a chain: the package it brings, the faults it meets, what it
// must exit with and whether the backup of an unfinished update must be
// marked afterwards. A run ended by a power cut (137) is judged only after
// the next one.
struct ChainRun {
    std::vector<std::string> package; // besides --tag
    std::vector<std::string> faults;
    int status;
    bool marked;
    bool freshCopy = false; // the package directory is deleted before it is made again
    bool judged = true; // false after a failed restore (a second fault): the next run must mend it
    std::string before = ""; // a shell command run in the appliance before the run
    const char *said = nullptr; // a piece of a system log line of the run
    std::vector<std::string> args = {}; // the updater's options ("-g", "-r VOL")
};

struct Chain {
    const char *name;
    const char *profile;
    std::vector<ChainRun> runs;
};

const std::vector<std::string> kNoVendor = {"--without", "vendor"};
const std::vector<std::string> kCutFisEntry = {kFis1, kFis2, kFis3};
// The ramdisk cannot be written; the kernel partition, already written,
// cannot be written again to be put back. (EROFS: the tools give up; a
// worn page, EIO, is marked bad and written around.)
const std::vector<std::string> kRamdiskFailsKernelStays = {"fail:write:mtd4:1:EROFS",
                                                           "fail:write:mtd3:@write:mtd3:EROFS",
                                                           "fail:write:mtd3:@write:mtd3+1:EROFS",
                                                           "fail:write:mtd3:@write:mtd3+2:EROFS"};

// Puts the character to at byte at of the first word in the appliance's
// file: one bit flipped, for the pairs used here ("vendor" -> "vendos",
// "rd.bin" -> "rd.bhn").
std::string Flip(const std::string &file, const std::string &word, int at, char to)
{
    return "o=$(grep -abo -m1 '" + word + "' " + file + " | head -1 | cut -d: -f1) && [ -n \"$o\" ] && printf " + to +
           " | dd of=" + file + " bs=1 seek=$((o + " + std::to_string(at) + ")) conv=notrunc 2>/dev/null";
}

const std::string kNorManifest = "/volume1/mtdb@ckup/.manifest";
const std::string kBootManifest = "/volume1/vumob@ckup/.manifest";
const std::string kBrokenCopy =
    "printf '\\377' | dd of=/volume1/vumob@ckup/zImage bs=1 seek=100 conv=notrunc 2>/dev/null";
const char *kDistrusted = "cannot be trusted";

// The last run of every chain is a good package without vendor.
const std::vector<Chain> kChains = {
    // The raw flash side refuses after the boot files were replaced: they go
    // back, and a later good package without vendor does not exit 0 over a
    // mix of the refused package's vendor and its own images.
    {"EmmcFisDirectoryUnreadable", "emmc", {{{}, {"fail:read:mtd5:1"}, 18, false}, {kNoVendor, {}, 0, false}}},
    {"EmmcPartitionBackupFails", "emmc", {{{}, {"fail:read:mtd4:1"}, 15, false}, {kNoVendor, {}, 0, false}}},
    // A kept backup without vendor, then a package with vendor that fails
    // while writing: its restore must put the old vendor back, not delete it.
    // (A backup is kept when the restore fails.)
    {"UbifsVendorAddedToKeptBackup",
     "ubifs",
     {{kNoVendor, kRamdiskFailsKernelStays, 16, true, false, false},
      {{}, {"fail:write:mtd5:1:EROFS"}, 16, false},
      {kNoVendor, {}, 0, false}}},
    {"EmmcVendorAddedToKeptBackup",
     "emmc",
     {{kNoVendor, {"powercut:erase:mtd1:1"}, 137, true}, {{}, kCutFisEntry, 20, false}, {kNoVendor, {}, 0, false}}},
    // Cut off while writing the raw vendor partition; the next package has
    // no vendor: the old one goes back before it installs its own images.
    {"UbifsCutInVendorThenNoVendor", "ubifs", {{{}, {"powercut:write:mtd5:1"}, 137, true}, {kNoVendor, {}, 0, false}}},
    {"RedBootCutInVendorThenNoVendor",
     "redboot",
     {{{}, {"powercut:erase:mtd3:1"}, 137, true}, {kNoVendor, {}, 0, false}}},
    // The kept partition backup outlives a fresh copy of the package: the
    // next failing run restores from it, not from the broken flash.
    {"RedBootKeptBackupOutlivesFreshCopy",
     "redboot",
     {{{}, {"powercut:erase:mtd2:1"}, 137, true}, {{}, kCutFisEntry, 20, false, true}, {kNoVendor, {}, 0, false}}},
    // Three different packages, each failing at another point.
    {"UbifsThreePackages",
     "ubifs",
     {{kNoVendor, kRamdiskFailsKernelStays, 16, true, false, false},
      {{}, {"fail:write:mtd5:1:EROFS"}, 16, false},
      {kNoVendor, {"fail:write:mtd3:1:EROFS"}, 16, false},
      {kNoVendor, {}, 0, false}}},
    // The third package's first entry is the settle's, for the vendor
    // partition the second one left half erased.
    {"EmmcThreePackages",
     "emmc",
     {{kNoVendor, {"powercut:erase:mtd1:1"}, 137, true},
      {{}, {"powercut:erase:mtd3:1"}, 137, true},
      {kNoVendor, {kFis2, kFis3, "fail:setfisentry:any:4"}, 20, false},
      {kNoVendor, {}, 0, false}}},
    // The settle puts the vendor partition back; its FIS entry is rewritten
    // like the data, once more after a failure. Three failures: the settle
    // cannot finish, and the whole backup goes back (20), not half of it.
    {"RedBootSettleFisEntryFailsOnce",
     "redboot",
     {{{}, {"powercut:erase:mtd3:1"}, 137, true}, {kNoVendor, {kFis1}, 0, false}}},
    {"RedBootSettleFailsRollsBack",
     "redboot",
     {{{}, {"powercut:erase:mtd3:1"}, 137, true}, {kNoVendor, kCutFisEntry, 20, false}, {kNoVendor, {}, 0, false}}},
    // One flipped bit in the kept manifest's vendor name: refused before
    // anything is written, again on the retry, the backup kept; once it is
    // put right, the backup brings the old vendor back.
    {"RedBootDamagedManifest",
     "redboot",
     {{{}, {"powercut:erase:mtd3:1"}, 137, true},
      {kNoVendor, {}, 15, true, false, false, Flip(kNorManifest, "vendor", 5, 's'), kDistrusted},
      {kNoVendor, {}, 15, true, false, false, "", kDistrusted},
      {kNoVendor, {}, 0, false, false, true, Flip(kNorManifest, "vendos", 5, 'r')}}},
    {"UbifsDamagedManifest",
     "ubifs",
     {{kNoVendor, kRamdiskFailsKernelStays, 16, true, false, false},
      {{}, {}, 15, true, false, false, Flip(kBootManifest, "rd.bin", 4, 'h'), kDistrusted},
      {kNoVendor, {}, 0, false, false, true, Flip(kBootManifest, "rd.bhn", 4, 'i')}}},
    // The kept vendor cannot be put back three times: the settle stops,
    // and the whole backup goes back (16), not half of it.
    {"UbifsSettleFailsRestoresAll",
     "ubifs",
     {{{}, {"powercut:write:mtd5:1"}, 137, true},
      {kNoVendor,
       {"fail:write:mtd5:1:EROFS", "fail:write:mtd5:2:EROFS", "fail:write:mtd5:3:EROFS"},
       16,
       false,
       false,
       true,
       "",
       "failed to put back the images of an unfinished update"},
      {kNoVendor, {}, 0, false}}},
    // A damaged copy whose image the boot volume still holds (the failed
    // restore put the files back) is taken again from there.
    {"UbifsDamagedCopyTakenFromVolume",
     "ubifs",
     {{kNoVendor, kRamdiskFailsKernelStays, 16, true, false, false},
      {kNoVendor, {}, 0, false, false, true, kBrokenCopy, "was damaged: taken again from the image it saved"}}},
    // Every mode meets the unfinished update first: a group update or a keep
    // list run settles its backup (and may be rolled back from it); a
    // package that leaves the flash alone is refused, backup kept.
    // The settle writes the first FIS entry, the group update the second.
    {"RedBootGroupUpdateAfterCut",
     "redboot",
     {{{}, {"powercut:erase:mtd3:1"}, 137, true},
      {kNoVendor, {kFis2, kFis3, "fail:setfisentry:any:4"}, 20, false, false, true, "", nullptr, {"-g"}},
      {{}, {"powercut:erase:mtd3:1"}, 137, true},
      {kNoVendor, {}, 0, false, false, true, "", nullptr, {"-g"}}}},
    {"EmmcGroupUpdateAfterCut",
     "emmc",
     {{{}, {"powercut:erase:mtd3:1"}, 137, true}, {kNoVendor, {}, 0, false, false, true, "", nullptr, {"-g"}}}},
    {"RedBootKeepListAfterCut",
     "redboot",
     {{{}, {"powercut:erase:mtd3:1"}, 137, true},
      {kNoVendor, {}, 0, false, false, true, "", nullptr, {"-r", "/volume1"}}}},
    {"RedBootNoFlashPackageAfterCut",
     "redboot",
     {{{}, {"powercut:erase:mtd3:1"}, 137, true},
      {{"--noflashupdate"}, {}, 15, true, false, false},
      {{"--noflashupdate"}, {}, 15, true, false, false, "", nullptr, {"-r", "/volume1"}},
      {{"--noflashupdate"}, {}, 15, true, false, false, "", nullptr, {"-g"}},
      {kNoVendor, {}, 0, false}}},
};

// "old" when every boot image is the factory's, "new" when each one the
// package brings is its (tag) and the others the factory's; else the mix,
// or "brick".
std::string Judge(Appliance &a, const std::string &tag, bool withVendor)
{
    if (a.BootCheck() != 0)
        return "brick";
    if (a.Devsim("inspect") != 0)
        return "uninspectable";
    bool old = true;
    bool fresh = true;
    std::string seen;
    for (const ShownImage &image : ShownImages(a.LastStdout())) {
        // The volume's "rd.gz" stays beside the package's "rd.bin".
        if (image.bootVolume && image.name == "rd.gz")
            continue;
        old = old && image.tag == "factory";
        fresh = fresh && image.tag == (image.name == "vendor" && !withVendor ? "factory" : tag);
        seen += " " + image.name + "=" + image.tag;
    }
    return old ? "old" : fresh ? "new" : "mix" + seen;
}

class RecoveryChain : public testing::TestWithParam<Chain> {};

} // namespace

// After every run: bootable, all old or the last package's images, exit 0
// only with those, and the backup's mark there exactly while an update is
// unfinished. A run cut off by a power cut is judged after the next run.
TEST_P(RecoveryChain, EveryRunEndsAllOldOrAllNew)
{
    DEVICE_REQUIRE_ROOT();
    const Chain &chain = GetParam();
    Appliance a(chain.profile);
    ASSERT_TRUE(a.ok()) << a.error();
    int n = 0;
    for (const ChainRun &run : chain.runs) {
        const std::string tag = "p" + std::to_string(++n);
        SCOPED_TRACE(tag);
        if (run.freshCopy) {
            ASSERT_EQ(a.Exec({"/bin/rm", "-rf", kPackageDir}), 0);
        }
        ASSERT_EQ(PackageTagged(a, run.package, tag), 0) << a.LastStderr();
        // "@OP:DEV" indexes are found by a run with the other faults, which
        // puts everything back: only for a chain's first run.
        const std::vector<std::string> faults = Faults(a, run.faults);
        if (!run.before.empty()) {
            ASSERT_EQ(a.Exec({"/bin/sh", "-c", run.before}), 0) << a.LastStderr();
        }
        const int status = a.Run(run.args, {.faults = faults});
        if (status != run.status) {
            const std::vector<std::string> log = a.SysLogScrubbed();
            ADD_FAILURE() << "status " << status << ", log ends:\n"
                          << testing::PrintToString(
                                 std::vector<std::string>(log.end() - std::min<size_t>(log.size(), 25), log.end()));
        }
        EXPECT_EQ(Marked(a, chain.profile), run.marked);
        if (run.said != nullptr) {
            EXPECT_THAT(a.SysLogScrubbed(), Contains(HasSubstr(run.said)));
        }
        if (status == 15) {
            // Refused before the flash: not one operation changed it.
            for (const std::string &line : a.RunJournal()) {
                for (const char *op : {" erase ", " write ", " setfisentry ", " setgeometry "})
                    EXPECT_EQ(line.find(op), std::string::npos) << line;
            }
        }
        if (run.said == kDistrusted) {
            EXPECT_THAT(a.UpdateLogTexts(), Contains(HasSubstr(kDistrusted))); // the user reads why
        }
        if (status == 137 || !run.judged)
            continue;
        const std::string held = Judge(a, tag, run.package != kNoVendor);
        EXPECT_EQ(held, status == 0 ? "new" : "old");
    }
}

INSTANTIATE_TEST_SUITE_P(Chains, RecoveryChain, testing::ValuesIn(kChains),
                         [](const testing::TestParamInfo<Chain> &param) { return std::string(param.param.name); });
