// Staging helpers that work on the run state's target volume, and the path
// check that keeps shell commands plain.
#include "core/plain_name.h"
#include "core/safe_path.h"
#include "core/scratch_file.h"
#include "tests/support/log_capture.h"
#include "updater/run_state.h"
#include "updater/stage_payload.h"

#include <cstdint>
#include <cstdio>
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
    // open to others and not empty cannot be made safe.
    const std::string dirLink = tmp.file("dirlink");
    ASSERT_EQ(symlink(tmp.path().c_str(), dirLink.c_str()), 0);
    EXPECT_EQ(UPDTScratchDirMake(dirLink.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(lstat(dirLink.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700);
    WriteFile(dirLink + "/dump", "d");
    EXPECT_EQ(UPDTScratchDirMake(dirLink.c_str()), 0);
    EXPECT_EQ(ReadFile(dirLink + "/dump"), "d");
    chmod(dirLink.c_str(), 0777);
    EXPECT_EQ(UPDTScratchDirMake(dirLink.c_str()), -1);
    EXPECT_EQ(UPDTScratchFileCreate(dirLink.c_str()), -1);
    unlink((dirLink + "/dump").c_str());
    EXPECT_EQ(UPDTScratchDirMake(dirLink.c_str()), 0);
    ASSERT_EQ(lstat(dirLink.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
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

TEST(Staging, RemoveStagedFilesGoesOnAfterAFailure)
{
    TempDir dir;
    std::snprintf(gszTargetVolume, sizeof(gszTargetVolume), "%s", dir.path().c_str());
    // A directory where an archive is expected cannot be unlinked.
    ASSERT_EQ(mkdir(dir.file("VumoUpgrade.tar").c_str(), 0755), 0);
    WriteFile(dir.file("VumoUpgradeIndexdb.tgz"), "idx");
    ClearLog();
    UPDTRemoveStagedFiles();
    EXPECT_EQ(ScrubbedTexts(), (std::vector<std::string>{"stage_payload:N unlink " + dir.file("VumoUpgrade.tar") +
                                                         " fail [Is a directory]"}));
    EXPECT_NE(access(dir.file("VumoUpgradeIndexdb.tgz").c_str(), F_OK), 0);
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
