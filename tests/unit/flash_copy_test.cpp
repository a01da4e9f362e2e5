// Programming a partition from an image file and reading it back, on
// ordinary files, and the flash progress arithmetic.
#include "flash/flash_update.h"
#include "flash/flash_update_internal.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <string>

using namespace vumo::test;

namespace {

std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

// With no total nothing is reported: the tests never write a progress file.
class FlashCopy : public testing::Test {
protected:
    void SetUp() override
    {
        gProgressTotal = 0;
        gProgressDone = 0;
        ClearLog();
    }
    TempDir dir_;
    std::string src_ = dir_.file("zImage");
    std::string dst_ = dir_.file("mtd1");
};

} // namespace

TEST_F(FlashCopy, WritesTheImageOverTheStartAndReadsItBack)
{
    const std::string image = Pattern(40000);
    const std::string erased(0x10000, '\xFF');
    for (size_t chunk : {size_t{0x4000}, size_t{7}, size_t{40000}, size_t{0x20000}}) {
        SCOPED_TRACE(chunk);
        WriteFile(src_, image);
        WriteFile(dst_, erased);
        gProgressDone = 0;
        ASSERT_EQ(UPDTCopyFile(src_.c_str(), dst_.c_str(), image.size(), chunk), 0);
        EXPECT_EQ(ReadFile(dst_), image + erased.substr(image.size()));
        EXPECT_EQ(gProgressDone, image.size());
        ASSERT_EQ(UPDTVerifyFile(src_.c_str(), dst_.c_str(), image.size(), chunk), 0);
        EXPECT_EQ(gProgressDone, 2 * image.size());
    }
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(FlashCopy, VerifyReportsTheFirstDifferingRound)
{
    const std::string image = Pattern(0x5000);
    std::string flash = image + std::string(0x1000, '\xFF');
    flash[0x2005] ^= 0x10;
    WriteFile(src_, image);
    WriteFile(dst_, flash);
    EXPECT_EQ(UPDTVerifyFile(src_.c_str(), dst_.c_str(), image.size(), 0x2000), -1);
    // The round's first byte, in decimal after "0x".
    EXPECT_TRUE(LogHas("flash_update:N(UPDTVerifyFile) compare file [" + src_ + "] vs [" + dst_ +
                       "] error at offset 0x8192"));

    // A device shorter than the image.
    WriteFile(dst_, image.substr(0, 0x3000));
    ClearLog();
    EXPECT_EQ(UPDTVerifyFile(src_.c_str(), dst_.c_str(), image.size(), 0x2000), -1);
    EXPECT_TRUE(LogHas("flash_update:N(UPDTVerifyFile) read file [" + dst_ + "] error: (0) Success."));
}

TEST_F(FlashCopy, ImageOfAnotherLengthThanRecordedFails)
{
    // The FIS entry would record length bytes: a file that turns out shorter
    // or longer must not pass for a programmed image.
    const std::string image = Pattern(1000);
    struct Case {
        uint64_t length;
        std::string copied;
    };
    for (const Case &c : {Case{1001, "1000 bytes, 1001"}, Case{999, "1000 bytes, 999"}}) {
        SCOPED_TRACE(c.length);
        WriteFile(src_, image);
        WriteFile(dst_, image);
        ClearLog();
        EXPECT_EQ(UPDTCopyFile(src_.c_str(), dst_.c_str(), c.length, 0x4000), -1);
        EXPECT_TRUE(LogHas("flash_update:N(UPDTCopyFile) read file [" + src_ + "] only " + c.copied +
                           " bytes needed: (0) Success."));
        ClearLog();
        EXPECT_EQ(UPDTVerifyFile(src_.c_str(), dst_.c_str(), c.length, 0x2000), -1);
        EXPECT_TRUE(LogHas("flash_update:N(UPDTVerifyFile) read file [" + src_ + "] only " + c.copied +
                           " bytes needed: (0) Success."));
    }
}

TEST_F(FlashCopy, RefusedArgumentsAndMissingFiles)
{
    WriteFile(src_, "image");
    WriteFile(dst_, "flash");
    for (auto *op : {&UPDTCopyFile, &UPDTVerifyFile}) {
        ClearLog();
        EXPECT_EQ(op(nullptr, dst_.c_str(), 5, 16), -1);
        EXPECT_EQ(op(src_.c_str(), nullptr, 5, 16), -1);
        EXPECT_EQ(op(src_.c_str(), dst_.c_str(), 0, 16), -1); // an empty image
        EXPECT_EQ(op(src_.c_str(), dst_.c_str(), 5, 0), -1);
        EXPECT_TRUE(LogLines().empty());
        const std::string absent = dir_.file("absent");
        EXPECT_EQ(op(absent.c_str(), dst_.c_str(), 5, 16), -1);
        EXPECT_EQ(op(src_.c_str(), absent.c_str(), 5, 16), -1);
        ASSERT_EQ(LogLines().size(), 2u);
        EXPECT_NE(LogLines()[0].text.find(") open [" + absent + "] error: (2) No such file or directory."),
                  std::string::npos);
    }
    EXPECT_EQ(ReadFile(dst_), "flash");
}

TEST(FlashProgress, WeightedTotalAndReportedValue)
{
    EXPECT_EQ(UPDTFlashProgressTotal(0), 0u);
    EXPECT_EQ(UPDTFlashProgressTotal(1000), 7700u);
    EXPECT_EQ(UPDTFlashProgressTotal(3), 23u); // 23.1 truncated
    EXPECT_EQ(UPDTFlashProgressTotal(1950000), 15015000u);
    struct Case {
        uint64_t done, total;
        int value;
    };
    const Case cases[] = {
        {0, 7700, 60},  {192, 7700, 60},  {193, 7700, 61},     {3850, 7700, 80},
        // 100 only once the flash is done, which the driver says itself;
        // partitions much larger than their images stay at 99 as well.
        {7602, 7700, 99}, {7700, 7700, 99}, {77000, 7700, 99},
        {5ULL * 0x520000, 7, 99}, // an erase of a large partition for a 1-byte image
    };
    for (const Case &c : cases)
        EXPECT_EQ(UPDTFlashProgressValue(c.done, c.total), c.value) << c.done << "/" << c.total;
}
