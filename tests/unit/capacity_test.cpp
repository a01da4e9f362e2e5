// The pre-flight check with every place of the device replaced by a
// temporary one: what the appliance simulator cannot show (failing listers
// and devices, exact free-space boundaries, partition layouts it cannot make,
// enormous sizes). The ordinary cases run on real disks in the device tests.
#include "checks/capacity.h"
#include "checks/checks_internal.h"
#include "lib/vlibc_fs.h"
#include "tests/support/log_capture.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace vumo::test;

namespace {

// What the fakes below answer and what they were asked.
struct Device {
    // What FakeRaid and FakeUbifs answer; a nonzero raid also makes FakeDevicePath report
    // "/dev/md0" instead of "/dev/sda1".
    int raid = 0;
    int ubifs = 0;
    // Returned by FakeMount on every call, whatever device it is given.
    int mountResult = 0;
    // Each argument the check passed to mount and unmount, in call order, so a test can tell
    // whether the disk was mounted and which directory was released.
    std::vector<std::string> mounted;
    std::vector<std::string> unmounted;
    // Free bytes per exact path string; FakeAvail answers 0 for any path not listed here.
    std::map<std::string, uint64_t> freeBytes;
    // Every text the check handed to the report's update log callback.
    std::vector<std::string> updateLog;
};
// One global because the fakes are plain function pointers with no context argument; each
// Appliance constructor resets it, so every test starts from zeros and empty lists.
Device gDevice;

int FakeRaid() { return gDevice.raid; }
int FakeUbifs() { return gDevice.ubifs; }
int FakeDevicePath(char *buffer, size_t size)
{
    // snprintf cuts the path to the buffer and terminates it whenever size is nonzero; the fake
    // never fails.
    std::snprintf(buffer, size, "%s", gDevice.raid ? "/dev/md0" : "/dev/sda1");
    return 0;
}
int FakeMount(const char *device)
{
    gDevice.mounted.emplace_back(device);
    return gDevice.mountResult;
}
int FakeUmount(const char *directory)
{
    gDevice.unmounted.emplace_back(directory);
    return 0;
}
uint64_t FakeAvail(const char *path)
{
    // find, not operator[], so a lookup never adds a zero entry to the map.
    auto it = gDevice.freeBytes.find(path);
    return it == gDevice.freeBytes.end() ? 0 : it->second;
}
void FakeUpdateLog(const char *text) { gDevice.updateLog.emplace_back(text); }

using Keys = std::map<std::string, std::string>;

// Keys is a std::map, so lines come out sorted by key, one "k=v" each; an empty value writes "k=".
void WriteKeys(const std::string &path, const Keys &keys)
{
    std::string text;
    for (const auto &[k, v] : keys)
        text += k + "=" + v + "\n";
    WriteFile(path, text);
}

// Defaults describe a running system 5.1 build 1000, older than the 5.2 build 2000 that Package
// writes.
Keys SysVersion(const std::string &build = "1000", const std::string &major = "5")
{
    return {{"majorversion", major}, {"minorversion", "1"}, {"buildphase", "0"}, {"buildnumber", build}};
}

// A whole appliance in a temporary directory.
struct Appliance {
    TempDir dir;
    // Members are initialised in declaration order, so dir must stay first: every path below is
    // built from it.
    std::string updateDir = dir.file("upd@te");
    std::string sysRoot = dir.file("root");
    std::string diskRoot = dir.file("tmpRoot");
    std::string python = dir.file("Python");
    std::string mounts = dir.file("mounts");
    std::string sfdisk = dir.file("sfdisk");
    std::string md0 = dir.file("md0");
    std::string message = dir.file("update.message");
    // Holds raw c_str pointers into the strings above; a test that reassigns one of them must
    // point env at the new value, as UnreadableMountTable does.
    UPDT_CHECK_ENV env;

    Appliance()
    {
        // Fresh fake state before the environment is built.
        gDevice = Device{};
        mkdir(updateDir.c_str(), 0755);
        MakeSystem(sysRoot, "vumo_x10", SysVersion());
        Package({});
        // Partition 1 spans 1000000 sectors and partition 3 starts at 4980480, the layout
        // GrowablePartitions treats as resizable.
        Partitions("/dev/sda1 2048 1000000 1000000 83 Linux", "/dev/sda3 4980480 9000000 4000000 83 Linux");
        WriteFile(mounts, "");
        env = UPDT_CHECK_ENV{
            .szUpdateDir = updateDir.c_str(),
            .szSysRoot = sysRoot.c_str(),
            .szDiskRoot = diskRoot.c_str(),
            .szPythonDir = python.c_str(),
            .szMountTable = mounts.c_str(),
            .szSfdisk = sfdisk.c_str(),
            .szDisk = "/dev/sda",
            .szRaidDevice = md0.c_str(),
            .report = {.szMessageFile = message.c_str(), .pfnUpdateLog = FakeUpdateLog},
            .pfnSupportRaid = FakeRaid,
            .pfnSupportUbifsVolume = FakeUbifs,
            .pfnDiskSysDevicePathGet = FakeDevicePath,
            .pfnMountRootPartition = FakeMount,
            .pfnUmount = FakeUmount,
            .pfnFsAvailSize = FakeAvail,
        };
        // Drops whatever setup logged so LogHas only sees the check itself.
        ClearLog();
    }

    // Static so a test can overwrite the running system with another model or version; an empty
    // unique writes "unique=\n", which RulesInOrder then replaces with a file lacking the key.
    static void MakeSystem(const std::string &root, const std::string &unique, const Keys &version)
    {
        mkdir(root.c_str(), 0755);
        mkdir((root + "/etc.defaults").c_str(), 0755);
        WriteFile(root + "/etc.defaults/vumoinfo.conf", "unique=" + unique + "\n");
        WriteKeys(root + "/etc.defaults/VERSION", version);
    }

    // Changes override the defaults key by key; an empty value keeps the key with nothing after
    // "=", which RecordFilledEvenWhenRefused shows is refused with 7.
    void Package(const Keys &changes)
    {
        Keys keys = {{"unique", "vumo_x10"},
                     {"majorversion", "5"},
                     {"minorversion", "2"},
                     {"buildphase", "0"},
                     {"buildnumber", "2000"},
                     {"extractsize", "300000"},
                     {"packageextractsize", "500000"},
                     {"indexdbextractsize", "100"},
                     {"vumohdpackimgextractsize", "100"}};
        for (const auto &[k, v] : changes)
            keys[k] = v;
        WriteKeys(updateDir + "/VERSION", keys);
    }

    // The lister answers partition 1 and partition 3 of "/dev/sda".
    void Partitions(const std::string &first, const std::string &third)
    {
        // The script dispatches on its third and fourth arguments; an empty line turns that query
        // into exit 1, and any other argument pair prints nothing and exits 0.
        WriteFile(sfdisk, "#!/bin/sh\ncase \"$3 $4\" in\n\"-N1 /dev/sda\") " +
                              (first.empty() ? std::string("exit 1") : "echo '" + first + "'") +
                              ";;\n\"-N3 /dev/sda\") " +
                              (third.empty() ? std::string("exit 1") : "echo '" + third + "'") + ";;\nesac\n");
        // The check runs the lister as a program, so it must be executable.
        chmod(sfdisk.c_str(), 0755);
    }
    void Partition1(uint64_t sectors)
    {
        // Fields are start, end and size in sectors; end is start + size - 1, e.g. 4000000 sectors
        // end at 4002047.
        Partitions("/dev/sda1 2048 " + std::to_string(2048 + sectors - 1) + " " + std::to_string(sectors) +
                       " 83 Linux",
                   "/dev/sda3 4980480 9000000 4000000 83 Linux");
    }

    void NetworkVolumes(const std::vector<std::string> &lines, bool python_ = true)
    {
        // The Python directory is made only when asked; WhichVolumesCount always asks.
        if (python_)
            mkdir(python.c_str(), 0755);
        std::string text;
        for (const auto &l : lines)
            text += l + "\n";
        WriteFile(mounts, text);
    }

    int run(int network)
    {
        // A throwaway record for tests that only look at the status.
        UPDT_PATCH_VERSION patch;
        return run(network, &patch);
    }
    int run(int network, UPDT_PATCH_VERSION *patch)
    {
        // Cleared per run so log checks see this call's lines alone.
        ClearLog();
        return CheckPackageSizeIn(&env, network, patch);
    }
    // The message file the check writes; compared with Msg(...) when a refusal carries a sentence.
    std::string extramsg() const { return ReadFile(message); }
};

// The message line as the check writes it: key, "=", and the text in double quotes.
std::string Msg(const std::string &text) { return "extramsg=\"" + text + "\"\n"; }

} // namespace

TEST(SysPartition, GrowablePartitions)
{
    struct Case {
        uint64_t sectors;
        const char *third; // partition 3's line; empty: the lister fails
        uint32_t availableKB;
        const char *logged; // extra line expected, or null
    };
    // When resizable the answer is a fixed 361431 KB; otherwise it is the size field halved, e.g.
    // 530082 sectors give 265041 KB, and so do 530083 (integer division), which is no longer
    // resizable and logs nothing.
    const Case cases[] = {
        {273042, "/dev/sda3 4980480 9000000 4000000 83 Linux", 361431, nullptr},
        {530082, "/dev/sda3 1333332 9000000 4000000 83 Linux", 361431, nullptr},
        {530082, "/dev/sda3 1333331 9000000 4000000 83 Linux", 265041,
         "is_sys_partition_resizable:N System Partition is not resizeable. (1333331)"},
        {530082, "", 265041, "is_sys_partition_resizable:N RCPartitionConfigs(/dev/sda3) failed"},
        {530083, "/dev/sda3 4980480 9000000 4000000 83 Linux", 265041, nullptr},
    };
    for (const Case &c : cases) {
        Appliance app;
        // Only the size field and partition 3 change between cases; the end stays 600000.
        app.Partitions("/dev/sda1 2048 600000 " + std::to_string(c.sectors) + " 83 Linux", c.third);
        // Exactly the available size fits, one KB more does not.
        for (int over : {0, 1}) {
            // The check adds a 10240 KB margin to the need: for 361431 KB, a need of 351191
            // answers 1 and 351192 answers 0.
            EXPECT_EQ(UPDTCheckSysPartitionSizeIn(&app.env, c.availableKB - 10240 + over), over ? 0 : 1)
                << c.sectors << " " << c.third;
            if (c.logged) {
                EXPECT_TRUE(LogHas(c.logged)) << c.third;
            }
            // Cleared between the two tries so each log check stands on its own.
            ClearLog();
        }
    }
}

TEST(SysPartition, FailuresAnswerNo)
{
    Appliance app;
    app.Partitions("", "");
    // Partition 1 cannot be listed: the answer is no, and the failing device is logged.
    EXPECT_EQ(UPDTCheckSysPartitionSizeIn(&app.env, 0), 0);
    EXPECT_TRUE(LogHas("check_sys_partition_size:N RCPartitionConfigs(/dev/sda1) failed"));

    // An enormous need cannot wrap around the margin.
    app.Partition1(4000000);
    // 4000000 sectors give 2000000 KB; a need near INT64_MAX plus the margin still answers 0
    // rather than overflowing into a small value.
    EXPECT_EQ(UPDTCheckSysPartitionSizeIn(&app.env, INT64_MAX), 0);
    EXPECT_EQ(UPDTCheckSysPartitionSizeIn(&app.env, INT64_MAX - 10240), 0);

    // A partition beyond 32 bits of KB saturates instead of wrapping: 2^33 + 2
    // sectors are 2^32 + 1 KB, which would wrap to 1 KB.
    app.Partitions("/dev/sda1 2048 8589936641 8589934594 83 Linux", "/dev/sda3 4980480 9000000 4000000 83 Linux");
    // 8589934594 sectors halve to 4294967297 KB; saturated, that is far more than the 300000 KB
    // asked.
    EXPECT_EQ(UPDTCheckSysPartitionSizeIn(&app.env, 300000), 1);

    // RAID: the size comes from the array device, which must be a block device.
    gDevice.raid = 1;
    ClearLog();
    // md0 does not exist yet, so opening it fails.
    EXPECT_EQ(UPDTCheckSysPartitionSizeIn(&app.env, 0), 0);
    EXPECT_TRUE(LogHas("check_sys_partition_size:N Failed to open [" + app.md0 + "]"));
    // A regular file of 4096 zero bytes opens, but the BLKGETSIZE64 ioctl fails on it because it
    // is not a block device.
    WriteFile(app.md0, std::string(4096, '\0'));
    ClearLog();
    EXPECT_EQ(UPDTCheckSysPartitionSizeIn(&app.env, 0), 0);
    EXPECT_TRUE(LogHas("check_sys_partition_size:N Failed to ioctl get size [BLKGETSIZE64]"));

    // UBIFS models do not look at all.
    gDevice.ubifs = 1;
    app.Partitions("", "");
    // raid is still 1 here; with UBIFS on, even a failing lister and an INT64_MAX need answer 1.
    EXPECT_EQ(UPDTCheckSysPartitionSizeIn(&app.env, INT64_MAX), 1);
}

TEST(PackageCheck, RulesInOrder)
{
    struct Case {
        const char *name;
        Keys package;
        std::string sysUnique;
        Keys sys;
        int status;
    };
    // Each case breaks one rule and also a later one, to show which comes first: a bad package
    // record (7) before a missing model (8), room (16) before the model, the running build (10)
    // before a model mismatch (12).
    const Case cases[] = {
        {"accepted", {}, "vumo_x10", SysVersion(), 0},
        {"package record first", {{"buildnumber", "0"}}, "", SysVersion(), 7},
        {"room before the running system", {{"extractsize", "99999999"}}, "", SysVersion(), 16},
        {"running system model missing", {}, "", SysVersion(), 8},
        {"running system record", {}, "vumo_x10", SysVersion("0"), 6},
        {"build before model", {{"unique", "other"}}, "vumo_x10", SysVersion("2000"), 10},
    };
    for (const Case &c : cases) {
        Appliance app;
        app.Package(c.package);
        // Rewrites the running system in place; an empty unique is replaced on the next line by a
        // file without the key.
        Appliance::MakeSystem(app.sysRoot, c.sysUnique, c.sys);
        if (c.sysUnique.empty())
            WriteFile(app.sysRoot + "/etc.defaults/vumoinfo.conf", "nothing=here\n");
        // Network flag 0: no volumes are examined.
        EXPECT_EQ(app.run(0), c.status) << c.name;
    }
}

TEST(PackageCheck, RecordFilledEvenWhenRefused)
{
    Appliance app;
    app.Package({{"unique", "vumo_x20"}});
    UPDT_PATCH_VERSION patch;
    // Fills every byte with 0x5a so any field the check leaves alone stays visibly stale.
    std::memset(&patch, 0x5a, sizeof(patch));
    // A model mismatch is refused with 12, yet the record already holds the package's model and
    // sizes.
    EXPECT_EQ(app.run(0, &patch), 12);
    EXPECT_STREQ(patch.szModel, "vumo_x20");
    EXPECT_EQ(patch.extractSize, 300000);
    EXPECT_EQ(patch.packageExtractSize, 500000);

    app.Package({{"indexdbextractsize", ""}});
    std::memset(&patch, 0x5a, sizeof(patch));
    // A refused package record leaves extractSize at 0 rather than 300000: the record is zeroed
    // before it is read.
    EXPECT_EQ(app.run(0, &patch), 7);
    EXPECT_EQ(patch.extractSize, 0); // zeroed before reading
}

TEST(VolumeCheck, InternalVolumeMustHoldTwiceThePackages)
{
    // 500000 KB of packages: more than 1000000 KB must be free.
    struct Case {
        uint64_t freeKB;
        int status;
    };
    // 1000000 KB is exactly twice the packages and is still refused; only 1000001 passes.
    for (const Case &c : {Case{999999, 16}, Case{1000000, 16}, Case{1000001, 0}}) {
        Appliance app;
        app.NetworkVolumes({"/dev/md2 /volume1 ext4 rw,relatime 0 0", "/dev/sdq1 /volumeUSB1/usbshare vfat rw 0 0"});
        // KB to bytes: shifting by 10 multiplies by 1024.
        gDevice.freeBytes["/volume1"] = c.freeKB << 10;
        EXPECT_EQ(app.run(1), c.status) << c.freeKB;
        // The count in the last brackets is 1 on refusal and 0 on acceptance.
        EXPECT_TRUE(LogHas("check_package_size:N [CheckPackageSize] Find [2] internal volume, external volume "
                           "count= [" + std::string(c.status ? "1" : "0") + "]"))
            << c.freeKB;
        if (c.status) {
            // The 1000000 KB need is about 976.56 MB, shown as 977.00.
            EXPECT_EQ(app.extramsg(), Msg("Insufficient capacity for update. Please make sure the volume has at "
                                          "least 977.00 MB available."));
            EXPECT_TRUE(LogHas("check_package_size:N CheckPackageSize, err=-1"));
            EXPECT_TRUE(gDevice.mounted.empty()); // refused before the disk is looked at
        } else {
            EXPECT_EQ(app.extramsg(), "");
            EXPECT_TRUE(LogHas("check_package_size:N CheckPackageSize, err=0"));
        }
        // Both outcomes unmount diskRoot exactly once, even when nothing was mounted.
        EXPECT_EQ(gDevice.unmounted, std::vector<std::string>{app.diskRoot});
    }
}

TEST(VolumeCheck, WhichVolumesCount)
{
    struct Case {
        const char *name;
        std::vector<std::string> mounts;
        bool python;
        int status;
    };
    const Case cases[] = {
        {"no volume at all", {}, true, 0},
        {"read-only internal volume is not a candidate", {"/dev/md2 /volume1 ext4 ro 0 0"}, true, 0},
        {"full internal volume", {"/dev/md2 /volume1 ext4 rw 0 0"}, true, 16},
        {"second internal volume has room", {"/dev/md2 /volume1 ext4 rw 0 0", "/dev/md3 /volume2 ext4 rw 0 0"},
         true, 0},
        {"odd volume path counts as external", {"/dev/md2 /volume1a ext4 rw 0 0"}, true, 0},
    };
    for (const Case &c : cases) {
        Appliance app;
        app.NetworkVolumes(c.mounts, c.python);
        // /volume2 has 2000000 KB in every case; /volume1 and any other path get 0 free bytes from
        // FakeAvail, so "full internal volume" fails on /volume1.
        gDevice.freeBytes["/volume2"] = uint64_t{2000000} << 10;
        EXPECT_EQ(app.run(1), c.status) << c.name;
    }
}

TEST(VolumeCheck, UnreadableMountTable)
{
    Appliance app;
    app.NetworkVolumes({});
    // Reassigning mounts leaves env's old pointer stale, so the next line points env at the new
    // name.
    app.mounts = app.dir.file("no-mounts");
    app.env.szMountTable = app.mounts.c_str();
    // A missing mount table fails with 16 but writes no message, and diskRoot is still unmounted.
    EXPECT_EQ(app.run(1), 16);
    EXPECT_TRUE(LogHas("check_package_size:N CheckPackageSize, err=-1"));
    EXPECT_EQ(app.extramsg(), ""); // no sentence for this one
    EXPECT_EQ(gDevice.unmounted, std::vector<std::string>{app.diskRoot});
}

TEST(VolumeCheck, EnormousPackagesCannotWrap)
{
    Appliance app;
    // Thirty nines do not fit in 64 bits; even UINT64_MAX free bytes must not make that need look
    // small.
    app.Package({{"packageextractsize", std::string(30, '9')}});
    app.NetworkVolumes({"/dev/md2 /volume1 ext4 rw 0 0"});
    gDevice.freeBytes["/volume1"] = UINT64_MAX;
    EXPECT_EQ(app.run(1), 16);
}

TEST(DiskCheck, UbifsModelsLeaveTheDiskAlone)
{
    Appliance app;
    gDevice.ubifs = 1;
    app.Partitions("", ""); // not even listed
    // UBIFS skips the disk: a failing lister, no mount and no unmount, still 0.
    EXPECT_EQ(app.run(1), 0);
    EXPECT_TRUE(gDevice.mounted.empty());
    EXPECT_TRUE(gDevice.unmounted.empty());
}

TEST(DiskDevice, PathAndBadBuffers)
{
    char small[5];
    // Calls the real lookup, not the fake: a 5-byte buffer holds four characters and the
    // terminator.
    EXPECT_EQ(DiskSysDevicePathGet(small, sizeof(small)), 0);
    EXPECT_STREQ(small, "/dev"); // truncated, whichever device it is
    ClearLog();
    // A null buffer and a zero size are both refused with -1 and the same log line.
    EXPECT_EQ(DiskSysDevicePathGet(nullptr, 32), -1);
    EXPECT_EQ(DiskSysDevicePathGet(small, 0), -1);
    EXPECT_TRUE(LogHas("disk_sys_device_path_get:N out put szDevPath can not be NULL and path length can't be zero"));
}
