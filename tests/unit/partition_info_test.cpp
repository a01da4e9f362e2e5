// One partition of a disk, parsed from the first line a lister prints.
#include "lib/disk_internal.h"
#include "lib/vlibc_disk.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

using namespace vumo::test;

namespace {

// A stand-in for "/sbin/sfdisk": records its arguments, prints body, exits.
struct FakeLister {
    TempDir dir;
    std::string program = dir.file("sfdisk");
    std::string argsFile = dir.file("args");
    explicit FakeLister(const std::string &body)
    {
        WriteFile(program, "#!/bin/sh\necho \"$@\" > '" + argsFile + "'\n" + body + "\n");
        chmod(program.c_str(), 0755);
    }
    std::string args() const { return ReadFile(argsFile); }
};

std::string Print(const std::string &line) { return "printf '%s\\n' '" + line + "'"; }

} // namespace

TEST(PartitionInfo, ListingLines)
{
    struct Case {
        std::string line;
        uint64_t size; // UINT64_MAX: failure
        uint64_t start;
        uint32_t type;
    };
    const Case cases[] = {
        {"/dev/sda1 63 1000 938 83 Linux", 938, 63, 0x83},
        {"/dev/sda1\t\t63   1000\t 938  fd  Linux raid autodetect", 938, 63, 0xfd},
        {"/dev/sda3 4980480 976773167 971792688 83 Linux", 971792688, 4980480, 0x83},
        // A boot mark takes the start's place and shifts every later field.
        {"/dev/sda1 * 63 1000 938 83 Linux", 1000, 0, 0x938},
        // Nothing after the id: the id is not followed by a blank.
        {"/dev/sda1 63 1000 938 83", UINT64_MAX, 0, 0},
        {"/dev/sda1 63 1000 938 83 ", 938, 63, 0x83},
        {"/dev/sda1 63 1000 938", UINT64_MAX, 0, 0},
        {"", UINT64_MAX, 0, 0},
        {"garbage", UINT64_MAX, 0, 0},
        {"Disk /dev/sda: 243201 cylinders, 255 heads, 63 sectors/track", UINT64_MAX, 0, 0},
        // A size that is not a plain count is no size.
        {"/dev/sda1 63 1000 -938 83 Linux", UINT64_MAX, 0, 0},
        {"/dev/sda1 63 1000 99999999999999999999999 83 Linux", UINT64_MAX, 0, 0},
        {"/dev/sda1 63 1000 18446744073709551615 83 Linux", UINT64_MAX, 0, 0},
        {"/dev/sda1 -63 1000 938 83 Linux", 938, 0, 0x83},
    };
    for (const Case &c : cases) {
        FakeLister lister(Print(c.line));
        uint64_t start = 77;
        uint32_t type = 77;
        const uint64_t size = PartitionInfoGetWith(lister.program.c_str(), 1, "sda", &start, &type);
        EXPECT_EQ(size, c.size) << c.line;
        if (c.size == UINT64_MAX) {
            EXPECT_EQ(start, 77u) << c.line; // untouched on failure
            EXPECT_EQ(type, 77u) << c.line;
        } else {
            EXPECT_EQ(start, c.start) << c.line;
            EXPECT_EQ(type, c.type) << c.line;
        }
    }
}

TEST(PartitionInfo, CommandLine)
{
    for (const char *disk : {"sda", "/dev/sda"}) {
        FakeLister lister(Print("/dev/sda3 63 1000 938 83 Linux"));
        uint64_t start = 0;
        uint32_t type = 0;
        EXPECT_EQ(PartitionInfoGetWith(lister.program.c_str(), 3, disk, &start, &type), 938u);
        EXPECT_EQ(lister.args(), "-l -uS -N3 /dev/sda\n") << disk;
    }
}

TEST(PartitionInfo, TheListerMustNotBeKilled)
{
    struct Case {
        const char *name;
        std::string body;
        uint64_t size;
    };
    const Case cases[] = {
        {"prints nothing", "exit 0", UINT64_MAX},
        // The exit status of a lister that ended normally is not looked at.
        {"exits non-zero after a good line", Print("/dev/sda1 63 1000 938 83 Linux") + "\nexit 1", 938},
        {"exits non-zero without a line", "exit 1", UINT64_MAX},
        {"killed", Print("/dev/sda1 63 1000 938 83 Linux") + "\nkill -9 $$", UINT64_MAX},
        // Only the first line counts, and a long listing does not break the pipe.
        {"long listing",
         Print("/dev/sda1 63 1000 938 83 Linux") + "\ni=0; while [ $i -lt 3000 ]; do echo " +
             "'/dev/sda2 1 2 3 82 swap ........................................'; i=$((i+1)); done",
         938},
    };
    for (const Case &c : cases) {
        FakeLister lister(c.body);
        uint64_t start = 0;
        uint32_t type = 0;
        EXPECT_EQ(PartitionInfoGetWith(lister.program.c_str(), 1, "sda", &start, &type), c.size) << c.name;
    }
    uint64_t start = 0;
    uint32_t type = 0;
    TempDir dir;
    EXPECT_EQ(PartitionInfoGetWith(dir.file("missing").c_str(), 1, "sda", &start, &type), UINT64_MAX);
}

TEST(PartitionInfo, BadArgumentsRunNothing)
{
    ClearLog();
    FakeLister lister(Print("/dev/sda1 63 1000 938 83 Linux"));
    uint64_t start = 0;
    uint32_t type = 0;
    EXPECT_EQ(PartitionInfoGetWith(lister.program.c_str(), 0, "sda", &start, &type), UINT64_MAX);
    EXPECT_EQ(PartitionInfoGetWith(lister.program.c_str(), -1, "sda", &start, &type), UINT64_MAX);
    EXPECT_EQ(PartitionInfoGetWith(lister.program.c_str(), 1, nullptr, &start, &type), UINT64_MAX);
    EXPECT_EQ(PartitionInfoGet(0, "sda", &start, &type), UINT64_MAX);
    EXPECT_EQ(lister.args(), "");
    EXPECT_TRUE(LogLines().empty()); // failures here are silent
}
