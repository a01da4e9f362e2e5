// Reading the FIS directory and the device query's argument rules, on
// ordinary files (they answer no MTD request, but read() like a partition).
#include "flash/mtd.h"
#include "tests/support/log_capture.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace vumo::test;
using testing::ElementsAre;

namespace {

// Builds the raw bytes of one directory entry from a zeroed FIS_DIR_ENTRY. The tests count each
// entry as 256 bytes, so three entries are expected to give 3 * 256.
std::string Entry(const char *name, uint32_t base)
{
    FIS_DIR_ENTRY e{};
    // Copies at most the size of the name field. A shorter name keeps a zero from the
    // brace-initialised struct as its terminator; a name that fills the field gets none.
    std::memcpy(e.name, name, strnlen(name, sizeof(e.name)));
    e.flash_base = base;
    return std::string(reinterpret_cast<const char *>(&e), sizeof(e));
}

// One entry-sized block of 0xFF bytes, as erased flash. In these tests it ends the directory:
// entries after it, like "stale" below, are not counted.
const std::string kErased(256, '\xFF');

// What an ordinary file answers to an MTD request: ENOTTY from the kernel,
// ENOSYS under an emulator that does not know the request.
std::string RefusedErrno(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    mtd_info_user info{};
    // errno is cleared so that the saved value comes from the ioctl alone.
    errno = 0;
    int result = ioctl(fd, MEMGETINFO, &info);
    // Saved before close(), which may change errno.
    int saved = errno;
    close(fd);
    // "none" means the file accepted the request, and then no expected log line that embeds this
    // value would match.
    return result == 0 ? "none" : std::to_string(saved);
}

// "Name(123): text" -> "Name(N): text".
std::string ScrubFunctionLine(std::string text)
{
    // The digits are replaced only when everything between the first '(' and the first "):" is a
    // digit. For example "VUMOMTDGetDeviceInfo(412): parameter error" becomes
    // "VUMOMTDGetDeviceInfo(N): parameter error". A line without "):" is returned unchanged.
    size_t open = text.find('('), close = text.find("):");
    if (close != std::string::npos && open < close && text.find_first_not_of("0123456789", open + 1) == close)
        text.replace(open + 1, close - open - 1, "N");
    return text;
}

std::vector<std::string> Texts()
{
    // The captured log lines since the last ClearLog, in order, each scrubbed, so ElementsAre can
    // match them one by one.
    std::vector<std::string> texts;
    for (const LogLine &line : LogLines())
        texts.push_back(ScrubFunctionLine(line.text));
    return texts;
}

} // namespace

TEST(FisDirectoryRead, CountThenCopy)
{
    TempDir dir;
    const std::string path = dir.file("mtd5");
    WriteFile(path, Entry("RedBoot", 0) + Entry("zImage", 0x40000) + Entry("rd.gz", 0x340000) + kErased +
                        Entry("stale", 0x1234));
    // Starts at 1, not 0, so the check below shows the counting call writes the size.
    uint32_t bytes = 1;
    // A null buffer with size 0 asks only for the count: 3 entries and 768 bytes. The erased block
    // stops the reading before "stale".
    ASSERT_EQ(VUMOMTDGetPartitionInfo(path.c_str(), nullptr, 0, &bytes), 3);
    EXPECT_EQ(bytes, 3u * 256);

    // One spare, zeroed entry shows that the copy writes nothing past the three entries.
    std::vector<FIS_DIR_ENTRY> entries(4);
    bytes = 0;
    ASSERT_EQ(VUMOMTDGetPartitionInfo(path.c_str(), entries.data(), 3 * 256, &bytes), 3);
    EXPECT_EQ(bytes, 3u * 256);
    EXPECT_STREQ(entries[1].name, "zImage");
    EXPECT_EQ(entries[2].flash_base, 0x340000u);
    EXPECT_EQ(entries[3].name[0], '\0'); // nothing past the directory

    ClearLog();
    // 767 bytes, one short of three entries, is refused as a whole.
    EXPECT_EQ(VUMOMTDGetPartitionInfo(path.c_str(), entries.data(), 3 * 256 - 1, &bytes), -1);
    EXPECT_THAT(Texts(), ElementsAre("VUMOMTDGetPartitionInfo(N): not enough memory"));
}

TEST(FisDirectoryRead, EmptyUnterminatedAndRefused)
{
    TempDir dir;
    const std::string path = dir.file("mtd5");
    // Preset to 7, so that an empty directory is shown to reset it to 0.
    uint32_t bytes = 7;
    // The erased block comes first, so the zImage entry after it is never reached.
    WriteFile(path, kErased + Entry("zImage", 0));
    EXPECT_EQ(VUMOMTDGetPartitionInfo(path.c_str(), nullptr, 0, &bytes), 0);
    EXPECT_EQ(bytes, 0u);

    // A partition full of entries has no end mark: the last read comes up short.
    WriteFile(path, Entry("RedBoot", 0) + Entry("zImage", 0));
    ClearLog();
    // The file holds exactly two entries and no end mark. read() then returns short without an
    // error, hence "errno = 0" in the log.
    EXPECT_EQ(VUMOMTDGetPartitionInfo(path.c_str(), nullptr, 0, &bytes), -1);
    EXPECT_THAT(Texts(), ElementsAre("VUMOMTDGetPartitionInfo(N): failed to read from " + path + "(errno = 0)"));

    char buffer[256];
    ClearLog();
    // Five argument errors follow: a null path, a null byte count, a buffer with size 0, a size of
    // -256, and a null buffer with a nonzero size. Each logs one "parameter error".
    EXPECT_EQ(VUMOMTDGetPartitionInfo(nullptr, nullptr, 0, &bytes), -1);
    EXPECT_EQ(VUMOMTDGetPartitionInfo(path.c_str(), nullptr, 0, nullptr), -1);
    EXPECT_EQ(VUMOMTDGetPartitionInfo(path.c_str(), buffer, 0, &bytes), -1);
    EXPECT_EQ(VUMOMTDGetPartitionInfo(path.c_str(), buffer, -256, &bytes), -1);
    EXPECT_EQ(VUMOMTDGetPartitionInfo(path.c_str(), nullptr, 256, &bytes), -1);
    EXPECT_EQ(Texts(), std::vector<std::string>(5, "VUMOMTDGetPartitionInfo(N): parameter error"));
    ClearLog();
    EXPECT_EQ(VUMOMTDGetPartitionInfo(dir.file("absent").c_str(), nullptr, 0, &bytes), -1);
    // A missing file fails at open() with errno 2 (ENOENT).
    EXPECT_THAT(Texts(), ElementsAre("VUMOMTDGetPartitionInfo(N): fail to open mtd device, errno = 2"));
}

TEST(MtdDeviceInfo, BufferRules)
{
    TempDir dir;
    const std::string path = dir.file("mtd1");
    WriteFile(path, "not a device");
    unsigned char buffer[64];
    // The 0xAA fill makes any write into the buffer visible.
    std::memset(buffer, 0xAA, sizeof(buffer));
    ClearLog();
    // 31 bytes is refused before the buffer is touched; 32 and 64 get past the size check.
    EXPECT_EQ(VUMOMTDGetDeviceInfo(path.c_str(), buffer, 31), -1);
    EXPECT_EQ(buffer[0], 0xAA); // untouched
    EXPECT_EQ(VUMOMTDGetDeviceInfo(nullptr, buffer, 32), -1);
    EXPECT_EQ(VUMOMTDGetDeviceInfo(path.c_str(), nullptr, 32), -1);
    // The whole buffer is cleared before the device is asked.
    EXPECT_EQ(VUMOMTDGetDeviceInfo(path.c_str(), buffer, 64), -1);
    EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 64), std::vector<unsigned char>(64, 0));
    // The errno in the last line comes from RefusedErrno, because the kernel and an emulator
    // refuse the request differently.
    EXPECT_THAT(Texts(), ElementsAre("VUMOMTDGetDeviceInfo(N): parameter error", "VUMOMTDGetDeviceInfo(N): parameter error",
                                     "VUMOMTDGetDeviceInfo(N): parameter error",
                                     "VUMOMTDGetDeviceInfo(N): fail to get mtd size, errno = " + RefusedErrno(path)));
}

TEST(MtdDeviceChange, OpenFailuresAndRefusedRequestsAreReported)
{
    TempDir dir;
    const std::string absent = dir.file("absent");
    const std::string file = dir.file("mtd2");
    WriteFile(file, "x");
    MTD_FIS_ENTRY entry{};
    // Computed once, before ClearLog, and embedded in four of the expected lines.
    const std::string refused = RefusedErrno(file);
    ClearLog();
    EXPECT_EQ(VUMOMTDErasePartition(absent.c_str()), -1);
    EXPECT_EQ(VUMOMTDErasePartitionRange(file.c_str(), 0, 0), -1); // zero length
    // A nonzero range on a plain file gets past the argument check and fails when the device info
    // is asked for.
    EXPECT_EQ(VUMOMTDErasePartitionRange(file.c_str(), 0, 0x10000), -1);
    EXPECT_EQ(VUMOMTDUnlock(file.c_str()), -1);
    // This line has no "Name(N):" prefix and ends in a newline. ScrubFunctionLine leaves it as
    // written.
    EXPECT_EQ(VUMOMTDModifyPartitionSize(file.c_str(), 0, 0x10000), -1);
    EXPECT_EQ(VUMOMTDModifyFISEntry(file.c_str(), &entry), -1);
    // ElementsAre checks order, so this "parameter error" must come after the refused-entry line.
    EXPECT_EQ(VUMOMTDModifyFISEntry(file.c_str(), nullptr), -1);
    EXPECT_THAT(Texts(),
                ElementsAre("VUMOMTDErasePartition(N): fail to open mtd device " + absent + ", errno = 2",
                            "VUMOMTDErasePartitionRange(N): parameter error",
                            "VUMOMTDErasePartitionRange(N): Could not get MTD device info for " + file + ", errno = " + refused,
                            "VUMOMTDILock(N): Could not get MTD device info for " + file + ", errno = " + refused,
                            "Failed to set the mtd info of " + file + " by ioctl, errno = " + refused + "\n",
                            "VUMOMTDModifyFISEntry: Failed to set the mtd info of " + file + " by ioctl, errno = " +
                                refused + "\n",
                            "VUMOMTDModifyFISEntry(N): parameter error"));
}
