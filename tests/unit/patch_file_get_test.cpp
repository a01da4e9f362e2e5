// The system patch files of an update directory, listed into 64-byte slots.
#include "lib/vlibc_err.h"
#include "lib/vlibc_patch.h"
#include "tests/support/log_capture.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace vumo::test;

namespace {

// Each name is read as a NUL-terminated string at its own multiple of kSystemPatchNameSize; only
// the first count slots are read, and the result is sorted because the directory gives no fixed
// order.
std::vector<std::string> Slots(const char *names, int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.emplace_back(names + i * kSystemPatchNameSize);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(SystemPatchFileGet, ListsRegularFilesExceptTheExcludedOnes)
{
    TempDir dir;
    // Of these, hda1.tgz, indexdb.tgz, vumohdpack_img.tgz and RedBoot.msys are expected to be left
    // out, while redboot.msys and hda1.tgz.old differ from them only by case or suffix and stay.
    for (const char *name : {"zImage", "rd.bin", "hda1.tgz", "indexdb.tgz", "vumohdpack_img.tgz", "RedBoot.msys",
                             "redboot.msys", "hda1.tgz.old", "VERSION"})
        WriteFile(dir.file(name), "x");
    ASSERT_EQ(mkdir(dir.file("packages").c_str(), 0755), 0);
    ASSERT_EQ(symlink("zImage", dir.file("link").c_str()), 0);
    char names[16 * kSystemPatchNameSize];
    // The '#' fill is never NUL, so a name written without its terminator would run on and fail
    // the comparison.
    std::memset(names, '#', sizeof(names));
    int count = -1;
    ASSERT_EQ(VUMOSystemPatchFileGet(dir.path().c_str(), names, sizeof(names), &count), 0);
    // Exclusions are exact; directories and links are no regular files.
    EXPECT_EQ(Slots(names, count),
              (std::vector<std::string>{"VERSION", "hda1.tgz.old", "rd.bin", "redboot.msys", "zImage"}));
}

TEST(SystemPatchFileGet, SlotsRunOut)
{
    TempDir dir;
    for (const char *name : {"a", "b", "c"})
        WriteFile(dir.file(name), "x");
    // The buffer has one zero byte more than the size passed, so the last slot still reads as a
    // string.
    char names[2 * kSystemPatchNameSize + 1] = {};
    int count = -1;
    ClearLog();
    // With three files and two slots the call fills the two it can, returns -7 with
    // ERR_BUFFER_TOO_SMALL, and sets count to the slots filled.
    EXPECT_EQ(VUMOSystemPatchFileGet(dir.path().c_str(), names, 2 * kSystemPatchNameSize, &count), -7);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(LogHas("system_patch_file_get:N not enough space for rgszPathInfo[][]"));
    EXPECT_EQ(VLIBCErrGet(), ERR_BUFFER_TOO_SMALL);

    // A size that is no multiple of a slot never lets a name run past it.
    char small[kSystemPatchNameSize + 10];
    std::memset(small, '#', sizeof(small));
    // A size of 73 holds one whole slot; the 9 bytes after it are no slot, so the second name
    // fails with -7 and the byte just past the given size stays '#'.
    EXPECT_EQ(VUMOSystemPatchFileGet(dir.path().c_str(), small, kSystemPatchNameSize + 9, &count), -7);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(small[kSystemPatchNameSize + 9], '#');

    // Exactly three slots.
    char three[3 * kSystemPatchNameSize];
    // A buffer that fits every name exactly succeeds with 0.
    EXPECT_EQ(VUMOSystemPatchFileGet(dir.path().c_str(), three, sizeof(three), &count), 0);
    EXPECT_EQ(Slots(three, count), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SystemPatchFileGet, NameTooLongForASlotIsLeftOut)
{
    TempDir dir;
    // 63 characters plus the NUL fill a 64-byte slot exactly, while 64 leave no room for the
    // terminator.
    const std::string longest(63, 'n');
    const std::string tooLong(64, 'm');
    WriteFile(dir.file(longest), "x");
    WriteFile(dir.file(tooLong), "x");
    char names[4 * kSystemPatchNameSize];
    int count = -1;
    ClearLog();
    // The skipped name is logged but does not make the call fail.
    ASSERT_EQ(VUMOSystemPatchFileGet(dir.path().c_str(), names, sizeof(names), &count), 0);
    EXPECT_EQ(Slots(names, count), std::vector<std::string>{longest});
    EXPECT_TRUE(LogHas("system_patch_file_get:N file name too long for a slot, skipped: " + tooLong));
}

TEST(SystemPatchFileGet, BadArgumentsAndMissingDirectory)
{
    TempDir dir;
    char names[kSystemPatchNameSize];
    // count starts at 5, so the last call shows it is reset to 0.
    int count = 5;
    ClearLog();
    // Each null pointer, and a size of zero, gives -1 with ERR_BAD_PARAMETER.
    EXPECT_EQ(VUMOSystemPatchFileGet(nullptr, names, sizeof(names), &count), -1);
    EXPECT_EQ(VUMOSystemPatchFileGet(dir.path().c_str(), nullptr, sizeof(names), &count), -1);
    EXPECT_EQ(VUMOSystemPatchFileGet(dir.path().c_str(), names, 0, &count), -1);
    EXPECT_EQ(VUMOSystemPatchFileGet(dir.path().c_str(), names, sizeof(names), nullptr), -1);
    EXPECT_TRUE(LogHas("system_patch_file_get:N parameter cannot be NULL"));
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETER);
    // A directory that cannot be opened gives -5 and logs its path.
    EXPECT_EQ(VUMOSystemPatchFileGet(dir.file("absent").c_str(), names, sizeof(names), &count), -5);
    EXPECT_TRUE(LogHas("system_patch_file_get:N failed to open " + dir.file("absent") + " directory"));
    // An empty directory lists nothing.
    EXPECT_EQ(VUMOSystemPatchFileGet(dir.path().c_str(), names, sizeof(names), &count), 0);
    EXPECT_EQ(count, 0);
}
