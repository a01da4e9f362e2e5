// Staging helpers that work on the run state's target volume, and the path
// check that keeps shell commands plain.
#include "core/plain_name.h"
#include "core/safe_path.h"
#include "core/scratch_file.h"
#include "tests/support/log_capture.h"
#include "updater/package_files.h"
#include "updater/run_state.h"
#include "updater/stage_payload.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace vumo::test;

TEST(SafePath, OnlyPlainPathCharacters)
{
    for (const char *ok : {"/volume1", "/volume1/upd@te", "/volumeUSB1/a_b-c.d+e,f", "", "."})
        EXPECT_TRUE(UPDTIsSafePath(ok)) << ok;
    for (const char *bad : {"/volume1;reboot", "/volume1 x", "/v$(id)", "/v`id`", "/v'x", "/v\"x", "/v|x", "/v&x",
                            "/v>x", "/v\nx", "/v*", "/v\\x", "/vé"})
        EXPECT_FALSE(UPDTIsSafePath(bad)) << bad;
}

TEST(PlainName, OneWordInItsDirectory)
{
    for (const char *ok : {"zImage", "rd.bin", "a_b-c.d+e,f@g", "x-", ".hidden", "..."})
        EXPECT_TRUE(UPDTIsPlainName(ok)) << ok;
    for (const char *bad : {"", ".", "..", "-rf", "--help", "a/b", "../x", "x;touch y", "$(id)", "`id`", "a\nb",
                            "a b", "a\tb", "a'b", "a*", "\xC3\xA9"})
        EXPECT_FALSE(UPDTIsPlainName(bad)) << bad;
    EXPECT_FALSE(UPDTIsPlainName(nullptr));

    struct Case {
        const char *name;
        size_t room;
        const char *shown;
    };
    for (const Case &c : std::vector<Case>{{"a\nb", 64, "a\\x0Ab"},
                                           {"x\x1B[2Jy\\", 64, "x\\x1B[2Jy\\x5C"},
                                           {"\xFF", 64, "\\xFF"},
                                           {"ab\ncd", 5, "ab"}, // an escape is never cut
                                           {"abc", 1, ""}}) {
        char out[64];
        UPDTEscapeName(c.name, out, c.room);
        EXPECT_STREQ(out, c.shown) << c.name;
    }
}

// What another user may leave at a fixed scratch name, and what the updater
// makes of it: the planted target is never written.
TEST(ScratchFile, PlantedNamesAreReplacedNotFollowed)
{
    TempDir tmp;
    const std::string target = tmp.file("target");
    WriteFile(target, "keep");
    const std::string link = tmp.file("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string hard = tmp.file("hard");
    ASSERT_EQ(::link(target.c_str(), hard.c_str()), 0);
    for (const std::string &name : {link, hard, tmp.file("new")}) {
        const int fd = UPDTScratchFileCreate(name.c_str());
        ASSERT_GE(fd, 0) << name;
        EXPECT_EQ(write(fd, "x", 1), 1);
        close(fd);
        struct stat st {};
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 0777) == 0600) << name;
    }
    EXPECT_EQ(ReadFile(target), "keep");

    // Directories: a link or file at the name becomes our own directory, one
    // of ours closed to others is kept with its contents, and one that is
    // open to others is removed with what it holds and made anew.
    const std::string dirLink = tmp.file("dirlink");
    ASSERT_EQ(symlink(tmp.path().c_str(), dirLink.c_str()), 0);
    EXPECT_EQ(UPDTScratchDirMake(dirLink.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(lstat(dirLink.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700);
    WriteFile(dirLink + "/dump", "d");
    EXPECT_EQ(UPDTScratchDirMake(dirLink.c_str()), 0);
    EXPECT_EQ(ReadFile(dirLink + "/dump"), "d");
    ASSERT_EQ(mkdir((dirLink + "/sub").c_str(), 0777), 0);
    ASSERT_EQ(symlink(target.c_str(), (dirLink + "/sub/out").c_str()), 0);
    chmod(dirLink.c_str(), 0777);
    EXPECT_EQ(UPDTScratchDirMake(dirLink.c_str()), 0);
    ASSERT_EQ(lstat(dirLink.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(access((dirLink + "/dump").c_str(), F_OK), 0);
    // A directory at a file's name goes as well; what a link inside pointed
    // to stays.
    ASSERT_EQ(mkdir((dirLink + "/sub").c_str(), 0777), 0);
    ASSERT_EQ(symlink(target.c_str(), (dirLink + "/sub/out").c_str()), 0);
    ASSERT_EQ(chmod(dirLink.c_str(), 0755), 0);
    ASSERT_EQ(chown(dirLink.c_str(), geteuid() == 0 ? 65534 : geteuid(), static_cast<gid_t>(-1)), 0);
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(dirLink.c_str(), 0777), 0);
    }
    const int fd = UPDTScratchFileCreate(dirLink.c_str());
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(UPDTScratchNameClaim(dirLink.c_str()), 0);
    ASSERT_EQ(lstat(dirLink.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(unlink(dirLink.c_str()), 0);
    ASSERT_EQ(mkdir(dirLink.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dirLink.c_str(), 0770), 0);
    EXPECT_EQ(UPDTScratchNameClaim(dirLink.c_str()), 0);
    EXPECT_NE(lstat(dirLink.c_str(), &st), 0);
    // Our own directory that others cannot write is nobody's plant: kept.
    ASSERT_EQ(mkdir(dirLink.c_str(), 0700), 0);
    EXPECT_EQ(UPDTScratchNameClaim(dirLink.c_str()), -1);
    EXPECT_EQ(UPDTScratchFileCreate(dirLink.c_str()), -1);
    EXPECT_EQ(lstat(dirLink.c_str(), &st), 0);
    EXPECT_EQ(ReadFile(target), "keep");
}

// The target volume receives names the run owns: never a relative or
// roundabout path, never a directory anyone but root may write, nor one
// that others could rename.
TEST(SafePath, TargetVolume)
{
    TempDir tmp;
    struct Row {
        std::string name;
        mode_t mode;
        bool safe;
    };
    const std::vector<Row> rows = {
        {"shared", 01777, false},       {"open", 0777, false},  {"group", 0775, false},
        {"sticky-group", 01775, false}, {"closed", 0755, true}, {"private", 0700, true},
    };
    const bool root = geteuid() == 0;
    for (const Row &row : rows) {
        const std::string dir = tmp.file(row.name);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.c_str(), row.mode), 0);
        // Not root, the test's own directories belong to another user.
        EXPECT_EQ(UPDTIsSafeTargetVolume(dir.c_str()), row.safe && root) << row.name;
    }
    if (root) {
        // Another owner, and a volume inside a directory others can write.
        const std::string foreign = tmp.file("foreign");
        ASSERT_EQ(mkdir(foreign.c_str(), 0755), 0);
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(UPDTIsSafeTargetVolume(foreign.c_str()));
        const std::string inside = tmp.file("open/vol");
        ASSERT_EQ(mkdir(inside.c_str(), 0755), 0);
        EXPECT_FALSE(UPDTIsSafeTargetVolume(inside.c_str()));
        const std::string nested = tmp.file("closed/vol");
        ASSERT_EQ(mkdir(nested.c_str(), 0755), 0);
        EXPECT_TRUE(UPDTIsSafeTargetVolume(nested.c_str()));
    }
    for (const std::string &ok : {std::string("/"), std::string("/usr"), std::string("/no/such/volume"),
                                  std::string("/volume1/x..y"), std::string("/volume1/..a")})
        EXPECT_TRUE(UPDTIsSafeTargetVolume(ok.c_str())) << ok;
    for (const std::string &bad : {std::string("volume1"), std::string(""), std::string("/volume1/../tmp"),
                                   std::string("/.."), std::string("/volume1/.."), std::string("/tmp")})
        EXPECT_FALSE(UPDTIsSafeTargetVolume(bad.c_str())) << bad;
    EXPECT_FALSE(UPDTIsSafeTargetVolume(nullptr));
}

// Package files the run reads must be regular files, found before the flash
// is touched: a FIFO would block a copy for good. A link to a regular file
// of the package is fine, one that leads out of it is not.
TEST(PackageFiles, OnlyRegularFilesOfThePackage)
{
    TempDir tmp;
    const std::string pkg = tmp.file("pkg");
    ASSERT_EQ(mkdir(pkg.c_str(), 0755), 0);
    WriteFile(tmp.file("outside"), "x");
    for (const char *name : {"VERSION", "zImage", "rd.bin", "hda1.tgz", "checksum.vumo"})
        WriteFile(pkg + "/" + name, "x");
    ASSERT_EQ(symlink("zImage", (pkg + "/vendor").c_str()), 0);
    EXPECT_EQ(UPDTCheckPackageFilesIn(pkg.c_str(), true, true, true, false), 0);

    struct Case {
        const char *name;
        const char *kind; // fifo, dir, out (a link out of the package)
        bool flash, staging, ubifs, emmc;
        int status;
    };
    const std::vector<Case> cases = {
        {"zImage", "fifo", true, true, true, false, 19},
        {"zImage", "fifo", false, true, true, false, 0}, // no flash stage: not read
        {"RedBoot.msys", "fifo", true, false, false, false, 19},
        {"RedBoot.msys", "fifo", true, false, true, false, 0}, // not in the UBIFS layout
        {"rd.bin", "out", true, false, false, true, 19},
        {"checksum.vumo", "dir", true, false, false, false, 19},
        {"createvolume", "fifo", false, false, false, false, 19},
        {"uboot_do_upd.sh", "fifo", true, false, false, false, 19},
        {"hda1.tgz", "fifo", false, true, false, false, 26},
        {"hda1.tgz", "fifo", true, false, false, false, 0}, // not staged
        {"VERSION", "out", false, false, false, false, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.kind);
        const std::string path = pkg + "/" + c.name;
        const std::string saved = pkg + "/saved";
        const bool had = rename(path.c_str(), saved.c_str()) == 0;
        if (std::string(c.kind) == "fifo")
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        else if (std::string(c.kind) == "dir")
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        else
            ASSERT_EQ(symlink(tmp.file("outside").c_str(), path.c_str()), 0);
        ClearLog();
        EXPECT_EQ(UPDTCheckPackageFilesIn(pkg.c_str(), c.flash, c.staging, c.ubifs, c.emmc), c.status);
        EXPECT_EQ(LogLines().empty(), c.status == 0);
        remove(path.c_str());
        if (had) {
            ASSERT_EQ(rename(saved.c_str(), path.c_str()), 0);
        }
    }
}

TEST(Staging, UnpackProgress)
{
    struct Case {
        int64_t bytes;
        int64_t expectedKB;
        int value;
    };
    const std::vector<Case> cases = {
        {512 * 1024, 1000, 35}, // 51 % of the archive, times 0.7
        {0, 1000, 0},
        {1000 * 1024, 1000, 70},
        {1023, 1000, 0}, // less than a KB counts as nothing
        {300 * 1024, 100, 100}, // understated size: no more than a full record
        {4LL * 1024 * 1024 * 1024 * 1024, 1, 100},
        {512 * 1024, 0, 0}, // no declared size
    };
    for (const Case &c : cases)
        EXPECT_EQ(UPDTUnpackProgress(c.bytes, c.expectedKB), c.value) << c.bytes << " " << c.expectedKB;
}

TEST(Staging, RemoveStagedFilesTakesEveryStagedName)
{
    TempDir dir;
    std::snprintf(gszTargetVolume, sizeof(gszTargetVolume), "%s", dir.path().c_str());
    ASSERT_LT(dir.path().size(), sizeof(gszTargetVolume));
    WriteFile(dir.file("VumoUpgrade.tar"), "tar");
    ASSERT_EQ(mkdir(dir.file("VumoUpgradePackages").c_str(), 0755), 0);
    WriteFile(dir.file("VumoUpgradePackages/a.spk"), "pkg");
    WriteFile(dir.file("VumoUpgradeVumohdpackImg.tgz"), "img");
    WriteFile(dir.file("unrelated"), "keep");
    ClearLog();
    UPDTRemoveStagedFiles();
    for (const char *name : {"VumoUpgrade.tar", "VumoUpgrade.tar.gz", "VumoUpgradePackages", "VumoUpgradeIndexdb.tgz",
                             "VumoUpgradeVumohdpackImg.tgz"})
        EXPECT_NE(access(dir.file(name).c_str(), F_OK), 0) << name;
    EXPECT_EQ(ReadFile(dir.file("unrelated")), "keep");
    EXPECT_TRUE(LogLines().empty());
}

// Whatever stands at a staged name goes, by its name: a directory where an
// archive is expected, a link whose target stays.
TEST(Staging, RemoveStagedFilesRemovesNamesNotTargets)
{
    TempDir dir;
    std::snprintf(gszTargetVolume, sizeof(gszTargetVolume), "%s", dir.path().c_str());
    ASSERT_EQ(mkdir(dir.file("VumoUpgrade.tar").c_str(), 0755), 0);
    WriteFile(dir.file("VumoUpgrade.tar/x"), "x");
    ASSERT_EQ(mkdir(dir.file("victim").c_str(), 0755), 0);
    WriteFile(dir.file("victim/base.pkg"), "keep");
    ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("VumoUpgradePackages").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("victim/base.pkg").c_str(), dir.file("VumoUpgradeIndexdb.tgz").c_str()), 0);
    ClearLog();
    UPDTRemoveStagedFiles();
    EXPECT_TRUE(LogLines().empty());
    for (const char *name : {"VumoUpgrade.tar", "VumoUpgradePackages", "VumoUpgradeIndexdb.tgz"}) {
        struct stat st {};
        EXPECT_NE(lstat(dir.file(name).c_str(), &st), 0) << name;
    }
    EXPECT_EQ(ReadFile(dir.file("victim/base.pkg")), "keep");
}

// A tree at a staged name is moved aside in one step and taken apart
// through descriptors: links inside it go, their targets stay, and nothing
// is left under the name it was moved to.
TEST(Staging, TreesAreMovedAsideThenRemoved)
{
    TempDir dir;
    std::snprintf(gszTargetVolume, sizeof(gszTargetVolume), "%s", dir.path().c_str());
    ASSERT_EQ(mkdir(dir.file("victim").c_str(), 0755), 0);
    WriteFile(dir.file("victim/keep"), "keep");
    for (const char *level : {"", "/a", "/a/b", "/a/b/c"}) {
        ASSERT_EQ(mkdir((dir.file("VumoUpgradePackages") + level).c_str(), 0700), 0) << level;
        ASSERT_EQ(symlink(dir.file("victim").c_str(), (dir.file("VumoUpgradePackages") + level + "/in").c_str()), 0);
        WriteFile(dir.file("VumoUpgradePackages") + level + "/f", "x");
    }
    ClearLog();
    UPDTRemoveStagedFiles();
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(ReadFile(dir.file("victim/keep")), "keep");
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"victim"});
}

TEST(Staging, UnpackOrMoveDecision)
{
    TempDir dir;
    std::snprintf(gszTargetVolume, sizeof(gszTargetVolume), "%s", dir.path().c_str());
    UPDT_PATCH_VERSION patch{};

    // -x unpacks whatever the sizes say.
    ClearLog();
    EXPECT_TRUE(UPDTShouldUnpack(1, &patch));
    EXPECT_TRUE(LogLines().empty());

    // Nothing declared: moved.
    EXPECT_FALSE(UPDTShouldUnpack(0, &patch));
    EXPECT_EQ(ScrubbedTexts(), std::vector<std::string>{"stage_payload:N Bad parameters 0"});

    // Sizes that add up past the largest number ask for more than any volume
    // has instead of wrapping into a small or negative total.
    const int64_t huge = INT64_MAX;
    patch.extractSize = 1000;
    patch.packageExtractSize = 0;
    patch.indexdbExtractSize = huge;
    patch.vumohdpackImgExtractSize = huge;
    ClearLog();
    EXPECT_FALSE(UPDTShouldUnpack(0, &patch));
    ASSERT_EQ(ScrubbedTexts().size(), 1u);
    EXPECT_EQ(ScrubbedTexts()[0].rfind("stage_payload:N Require 9223372036854786047 KB > free space ", 0), 0u)
        << ScrubbedTexts()[0];

    // A volume that cannot be examined: moved.
    patch = UPDT_PATCH_VERSION{};
    patch.extractSize = 1;
    std::snprintf(gszTargetVolume, sizeof(gszTargetVolume), "%s", "/nonexistent/volume1");
    ClearLog();
    EXPECT_FALSE(UPDTShouldUnpack(0, &patch));
    EXPECT_EQ(ScrubbedTexts(), std::vector<std::string>{"stage_payload:N Failed to statfs " +
                                                        std::string(gszTargetVolume) +
                                                        " [No such file or directory]"});
}
