// Volume paths, the mount enumeration and the per-mount records, driven on
// mount tables written by the tests.
#include "lib/fs_internal.h"
#include "lib/vlibc_err.h"
#include "lib/vlibc_fs.h"
#include "lib/vlibc_list.h"
#include "tests/support/log_capture.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <vector>

using namespace vumo::test;

// The cases show: the number after the prefix defaults to 0 when absent and is clamped at
// INT32_MAX. After "/volume" only digits or '/' are accepted ("/volume1a" and "/volumes" fail),
// while "/volumeUSBfoo" is taken with number 0. Each prefix gives its own type: 1, 2, 4, 8 or
// 0x40.
TEST(VolumePath, EveryPrefix)
{
    struct Case {
        const char *path;
        int result;
        int32_t number, type;
    };
    const Case cases[] = {
        {"/volume1", 1, 1, 1},
        {"/volume1/share", 1, 1, 1},
        {"/volume", 1, 0, 1},
        {"/volume12/", 1, 12, 1},
        {"/volume1a", 0, 0, 0},
        {"/volumes", 0, 0, 0},
        {"/volumeX2/x", 1, 2, 2},
        {"/volumeX", 1, 0, 2},
        {"/volumeX2a", 0, 0, 0}, // "/volumeX" matched first, so not taken as "/volume"
        {"/volumeUSB3/usbshare1", 1, 3, 4},
        {"/volumeUSB", 1, 0, 4},
        {"/volumeUSBfoo", 1, 0, 4}, // the rest is only read for its number
        {"/volumeSATA", 1, 0, 8},
        {"/volumeSATA2/satashare", 1, 2, 8},
        {"/volumeGluster7", 1, 7, 0x40},
        {"/volume99999999999", 1, INT32_MAX, 1}, // clamped, not wrapped
        {"/home", 0, 0, 0},
        {"", 0, 0, 0},
        {"volume1", 0, 0, 0},
    };
    for (const Case &c : cases) {
        // The -5 sentinel makes a success that leaves a field unwritten show up.
        VOLUME_PATH_INFO info = {-5, -5};
        ClearLog();
        EXPECT_EQ(VolumePathParse(c.path, &info), c.result) << c.path;
        if (c.result == 1) {
            EXPECT_EQ(info.number, c.number) << c.path;
            EXPECT_EQ(info.type, c.type) << c.path;
        } else {
            // A rejected path returns 0 and logs a debug-level line; the fields are not checked
            // then.
            EXPECT_TRUE(LogHas(std::string("volume_path_parse:N NOT supported volume path: ") + c.path, LOG_DEBUG))
                << c.path;
        }
    }
    VOLUME_PATH_INFO info;
    EXPECT_EQ(VolumePathParse(nullptr, &info), -1);
    // A null path sets the library error code to ERR_BAD_PARAMETER; for a null info only the -1 is
    // checked.
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETER);
    EXPECT_EQ(VolumePathParse("/volume1", nullptr), -1);
}

namespace {

// Mount table lines "device mountpoint type options 0 0".
struct MountTable {
    TempDir dir;
    // This must be declared after dir: members are initialised in declaration order, and
    // dir.file() needs dir to exist.
    std::string path = dir.file("mounts");
    // Every line gets a trailing newline, the last one too.
    explicit MountTable(const std::vector<std::string> &lines)
    {
        std::string text;
        for (const auto &l : lines)
            text += l + "\n";
        WriteFile(path, text);
    }
};

std::vector<std::string> Enumerate(const MountTable &table, const char *prefix, uint32_t flags, int *result)
{
    // The list is passed by address, so the enumeration may replace it while appending. Freeing
    // the pointer held after the call is therefore required.
    VLIBC_LIST *list = VLIBCListAlloc(0);
    const FS_PATH_ENUM_FILTER filter = {prefix, flags};
    *result = FSPathEnumFrom(table.path.c_str(), &filter, &list);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < list->nCount; ++i)
        out.emplace_back(VLIBCListGet(list, static_cast<int>(i)));
    VLIBCListFree(list);
    return out;
}

} // namespace

// A mount is kept only when its point starts with the prefix (case-sensitive, so /Volume6 is out).
// With FS_PATH_ENUM_RW, its options must also hold exactly "rw", so /volume2 (ro) and /volume4
// (rwx) are out. aufs mounts are never listed. "\040" is decoded to a blank, and the garbage line
// is skipped. Results keep table order.
TEST(PathEnum, PrefixAndReadWriteFilter)
{
    MountTable table({
        "/dev/md2 /volume1 ext4 rw,relatime,data=ordered 0 0",
        "/dev/md3 /volume2 ext4 ro,relatime 0 0",
        "/dev/sdq1 /volumeUSB1/usbshare vfat rw,nosuid 0 0",
        "none /volume3 aufs rw 0 0",
        "/dev/md4 /volume4 btrfs rwx 0 0", // not "rw" itself
        "/dev/md5 /volumeSATA1/satashare ext4 rw 0 0",
        "/dev/md6 /home ext4 rw 0 0",
        "/dev/md7 /volume\\0405 ext4 rw 0 0", // octal escape of a blank
        "/dev/md8 /Volume6 ext4 rw 0 0",
        "garbage-line",
    });
    int result = -1;
    EXPECT_EQ(Enumerate(table, "/volume", FS_PATH_ENUM_RW, &result),
              (std::vector<std::string>{"/volume1", "/volumeUSB1/usbshare", "/volumeSATA1/satashare", "/volume 5"}));
    EXPECT_EQ(result, 0);
    // Without the flag the ro and rwx mounts come back, but the aufs one still does not.
    EXPECT_EQ(Enumerate(table, "/volume", 0, &result),
              (std::vector<std::string>{"/volume1", "/volume2", "/volumeUSB1/usbshare", "/volume4",
                                        "/volumeSATA1/satashare", "/volume 5"}));
    // An empty prefix matches every mount point.
    const auto all = Enumerate(table, "", 0, &result);
    EXPECT_EQ(std::count(all.begin(), all.end(), "/home"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), "/Volume6"), 1);
}

TEST(PathEnum, Failures)
{
    TempDir dir;
    const std::string missing = dir.file("none");
    VLIBC_LIST *list = VLIBCListAlloc(0);
    const FS_PATH_ENUM_FILTER filter = {"/volume", FS_PATH_ENUM_RW};
    ClearLog();
    // A missing table returns -1, logs strerror's text and leaves the caller's list empty.
    EXPECT_EQ(FSPathEnumFrom(missing.c_str(), &filter, &list), -1);
    EXPECT_TRUE(LogHas("fs_path_enum:N Failed to open " + missing + ", errno=No such file or directory", LOG_DEBUG));
    EXPECT_EQ(list->nCount, 0u);
    VLIBC_LIST *none = nullptr;
    // A null list, or a null address for it, is refused and logs "bad parameter".
    EXPECT_EQ(FSPathEnum(&filter, &none), -1);
    EXPECT_EQ(FSPathEnum(&filter, nullptr), -1);
    EXPECT_TRUE(LogHas("fs_path_enum:N bad parameter", LOG_DEBUG));
    VLIBCListFree(list);
}

namespace {

// Holds one record slot per input path, in path order. count is the number of slots filled; -2
// marks a call that never returned. The destructor frees every slot, null ones included
// (FSInfoFree(nullptr) is accepted below), then the array.
struct Infos {
    int count = -2;
    FS_INFO **records = nullptr;
    size_t n = 0;
    Infos(const MountTable &table, const std::vector<std::string> &paths)
    {
        VLIBC_LIST *list = VLIBCListAlloc(0);
        for (const auto &p : paths)
            VLIBCListAppend(&list, p.c_str());
        // The record array is indexed like the input paths, so its length is the path count, not
        // count.
        n = paths.size();
        count = FSInfoGetAllFrom(table.path.c_str(), list, &records);
        VLIBCListFree(list);
    }
    ~Infos()
    {
        if (records) {
            for (size_t i = 0; i < n; ++i)
                FSInfoFree(records[i]);
            std::free(records);
        }
    }
    FS_INFO *at(size_t i) const { return records ? records[i] : nullptr; }
};

} // namespace

TEST(FsInfo, RecordsFollowThePathsAndTheTable)
{
    TempDir a, b, c, notMounted;
    MountTable table({
        "/dev/md2 " + a.path() + " ext4 rw,relatime 0 0",
        "/dev/md3 " + b.path() + " ext4 ro,relatime 0 0",
        "/dev/md4 " + c.path() + " ext4 rw,errors=continue,corrupt 0 0",
        "none " + notMounted.path() + " aufs rw 0 0",
    });
    // Paths in another order than the table, plus one that is no mount point.
    Infos infos(table, {c.path(), "/nowhere", a.path(), b.path(), notMounted.path()});
    // Five paths give 3 records. "/nowhere" is not in the table, and the aufs mount is never
    // reported; their slots stay null.
    ASSERT_EQ(infos.count, 3);
    ASSERT_NE(infos.at(0), nullptr);
    EXPECT_EQ(infos.at(1), nullptr);
    ASSERT_NE(infos.at(2), nullptr);
    ASSERT_NE(infos.at(3), nullptr);
    EXPECT_EQ(infos.at(4), nullptr); // aufs is never reported

    const FS_INFO *rw = infos.at(2);
    EXPECT_STREQ(rw->szMountPoint, a.path().c_str());
    EXPECT_STREQ(rw->szDevice, "/dev/md2");
    EXPECT_EQ(rw->status, 1);
    EXPECT_EQ(rw->fsType, 2); // by name, whatever the magic
    struct statfs st;
    ASSERT_EQ(statfs(a.path().c_str(), &st), 0);
    // Total bytes are f_bsize * f_blocks; with 4096-byte blocks and 1000 blocks that is 4096000.
    EXPECT_EQ(rw->ullTotalBytes, static_cast<uint64_t>(st.f_bsize) * st.f_blocks);
    EXPECT_EQ(rw->ullTotalInodes, static_cast<uint64_t>(st.f_files));
    EXPECT_EQ(infos.at(3)->status, 2); // ro
    // Status is 1 for rw, and 2 for ro or a "corrupt" option.
    EXPECT_EQ(infos.at(0)->status, 2); // corrupt
}

TEST(FsInfo, StatusFromOddOptions)
{
    struct Case {
        const char *options;
        int32_t status;
    };
    const Case cases[] = {
        {"ro", 2},
        {"ro,noatime", 2},
        {"rw,corrupt", 2},
        {"rw,noatime,errors=corrupt-ro", 2},
        {"rw", 1},
        {"rootcontext=system_u,rw", 1}, // begins with "ro" but is not read-only
        {"defaults", 1},
    };
    for (const Case &c : cases) {
        // Each case gets its own existing directory, because the record needs a statfs of the
        // mount point.
        TempDir mnt;
        MountTable table({"/dev/x " + mnt.path() + " ext4 " + c.options + " 0 0"});
        Infos infos(table, {mnt.path()});
        ASSERT_EQ(infos.count, 1) << c.options;
        EXPECT_EQ(infos.at(0)->status, c.status) << c.options;
    }
}

TEST(FsInfo, TypeNamesAndMagic)
{
    TempDir mnt;
    {
        MountTable table({"gv0 " + mnt.path() + " fuse.glusterfs rw 0 0"});
        Infos infos(table, {mnt.path()});
        ASSERT_EQ(infos.count, 1);
        // fuse.glusterfs is reported with type 10.
        EXPECT_EQ(infos.at(0)->fsType, 10);
    }
    // procfs is not in the table: its mount is not reported.
    {
        MountTable table({"proc /proc proc rw 0 0"});
        Infos infos(table, {"/proc"});
        EXPECT_EQ(infos.count, 0);
        EXPECT_EQ(infos.at(0), nullptr);
    }
    // A mount that cannot be examined is absent.
    {
        // The mount point does not exist, so statfs fails. The mount is logged and left out.
        MountTable table({"/dev/x /gone/away ext4 rw 0 0"});
        ClearLog();
        Infos infos(table, {"/gone/away"});
        EXPECT_EQ(infos.count, 0);
        EXPECT_TRUE(LogHas("fs_info_get_all:N Failed to statfs /gone/away"));
    }
    // By magic: tmpfs counts with ext2/3 and NFS.
    struct statfs st;
    // Runs only where /dev/shm reports this magic, and is skipped silently elsewhere. The expected
    // type is 1 despite the name "tmpfs".
    if (statfs("/dev/shm", &st) == 0 && static_cast<uint32_t>(st.f_type) == 0x01021994u) {
        MountTable table({"tmpfs /dev/shm tmpfs rw 0 0"});
        Infos infos(table, {"/dev/shm"});
        ASSERT_EQ(infos.count, 1);
        EXPECT_EQ(infos.at(0)->fsType, 1);
    }
}

TEST(FsInfo, DuplicateMountPointTheLastEntryWins)
{
    TempDir mnt, other;
    MountTable table({
        "/dev/old " + mnt.path() + " ext4 ro 0 0",
        "/dev/x " + other.path() + " ext4 rw 0 0",
        "/dev/new " + mnt.path() + " ext4 rw 0 0",
        "none " + mnt.path() + " aufs rw 0 0", // never reported, so it replaces nothing
    });
    // The replaced record is freed: the leak checker of the sanitizer build
    // would report it otherwise.
    Infos infos(table, {mnt.path(), other.path()});
    // For a repeated mount point the last reported entry wins: /dev/new, rw. The trailing aufs
    // line does not count as a later entry.
    ASSERT_EQ(infos.count, 2);
    EXPECT_STREQ(infos.at(0)->szDevice, "/dev/new");
    EXPECT_EQ(infos.at(0)->status, 1);

    // A later mount of a type that is not reported hides the earlier one.
    MountTable hidden({"/dev/old /proc ext4 rw 0 0", "proc /proc proc rw 0 0"});
    Infos gone(hidden, {"/proc"});
    // The later proc line for /proc replaces the ext4 one and is itself not reported, so nothing
    // is returned.
    EXPECT_EQ(gone.count, 0);
    EXPECT_EQ(gone.at(0), nullptr);
}

TEST(FsInfo, OneRecordAndFailures)
{
    TempDir mnt;
    MountTable table({"/dev/md2 " + mnt.path() + " ext4 rw 0 0"});
    FS_INFO *info = nullptr;
    // 1 with a record when the path is a mount point, 0 with null when it is not, and -1 with null
    // when the table cannot be read.
    EXPECT_EQ(FSInfoGetFrom(table.path.c_str(), mnt.path().c_str(), &info), 1);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->szDevice, "/dev/md2");
    FSInfoFree(info);

    info = reinterpret_cast<FS_INFO *>(&table); // must be overwritten
    EXPECT_EQ(FSInfoGetFrom(table.path.c_str(), "/elsewhere", &info), 0);
    EXPECT_EQ(info, nullptr);

    TempDir dir;
    ClearLog();
    info = reinterpret_cast<FS_INFO *>(&table);
    // With no table, the all-records call yields nothing, and the single-record call logs that.
    EXPECT_EQ(FSInfoGetFrom(dir.file("none").c_str(), mnt.path().c_str(), &info), -1);
    EXPECT_EQ(info, nullptr);
    EXPECT_TRUE(LogHas("fs_info_get:N FSInfoGetAll(): rgpFSInfo is NULL"));

    ClearLog();
    EXPECT_EQ(FSInfoGet(nullptr, &info), -1);
    EXPECT_TRUE(LogHas("fs_info_get:N bad parameter"));
    // Preset to a non-null address to show that a null path list resets the output to null.
    FS_INFO **records = reinterpret_cast<FS_INFO **>(&table);
    EXPECT_EQ(FSInfoGetAll(nullptr, &records), -1);
    EXPECT_EQ(records, nullptr);
    EXPECT_TRUE(LogHas("fs_info_get_all:N null input found in FSInfoGetAll()"));
    // Freeing null must be accepted; Infos' destructor relies on it for empty slots.
    FSInfoFree(nullptr);
}

TEST(FsAvail, BytesForUnprivilegedUsers)
{
    TempDir dir;
    // Other processes write to the same file system: compare against a
    // statfs taken right before and right after, and retry while they differ.
    const auto avail = [&dir] {
        struct statfs st;
        return statfs(dir.path().c_str(), &st) == 0 ? static_cast<uint64_t>(st.f_bsize) * st.f_bavail : 0;
    };
    bool compared = false;
    // A probe counts only when the statfs before and after agree. Up to 100 attempts are made
    // before giving up.
    for (int attempt = 0; attempt < 100 && !compared; ++attempt) {
        const uint64_t before = avail();
        const uint64_t probed = FSGetFsAvailSize(dir.path().c_str());
        if (avail() != before)
            continue;
        // 0 is also the failure value, so real free space must not be 0 for the comparison to mean
        // anything.
        EXPECT_NE(before, 0u);
        EXPECT_EQ(probed, before);
        compared = true;
    }
    EXPECT_TRUE(compared) << "free space never held still";
    // An unknown path returns 0. A null path returns 0 and logs "bad parameter".
    EXPECT_EQ(FSGetFsAvailSize(dir.file("none").c_str()), 0u);
    ClearLog();
    EXPECT_EQ(FSGetFsAvailSize(nullptr), 0u);
    EXPECT_TRUE(LogHas("fs_get_fs_avail_size(N)bad parameter"));
}
