// Checksum lists: the verifier with and without trailer, the sampler's
// position rules and fixed results, the scratch-file match and the one-file
// checksum query. A fake checksum tool stands in for the device's: it prints
// CRC 4242 and the file's size, so the lists below only need that CRC.
#include "bootvol/checksum_internal.h"
#include "bootvol/checksum_list.h"
#include "lib/vlibc_err.h"
#include "tests/support/log_capture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace vumo::test;

namespace {

std::string Bytes(size_t n)
{
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return data;
}

// The sampler's sum for a key of size + size / 2 (what the package builder
// writes): four bytes from the middle, moved back near the end.
int SampleSum(const std::string &data)
{
    if (data.empty())
        return 2767;
    int64_t s = static_cast<int64_t>(data.size());
    int64_t at = s / 2;
    if (at + 3 >= s)
        at = at > 3 ? at - 4 : (s > 3 ? s - 4 : 0);
    int sum = 0;
    for (int64_t k = at; k < at + 4 && k < s; ++k)
        sum += static_cast<unsigned char>(data[static_cast<size_t>(k)]);
    return sum;
}

std::string Entry(const std::string &name, const std::string &data, const char *crc = "4242")
{
    const size_t s = data.size();
    return std::string(crc) + " " + std::to_string(s) + " " + name + " " + std::to_string(s + s / 2) + " " +
           std::to_string(SampleSum(data)) + "\n";
}

class ChecksumListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteFile(tools.file("cksum"), "#!/bin/sh\n"
                                       "[ \"$1\" = -o ] && [ \"$2\" = 3 ] || exit 9\n"
                                       "n=$(wc -c < \"$3\") || exit 1\n"
                                       "echo \"4242 $((n)) $3\"\n");
        WriteFile(tools.file("false"), "#!/bin/sh\nexit 1\n");
        chmod(tools.file("cksum").c_str(), 0755);
        chmod(tools.file("false").c_str(), 0755);
        WriteFile(dir.file("zImage"), zImage);
        WriteFile(dir.file("rd.bin"), rd);
    }
    void List(const std::string &text) { WriteFile(dir.file("checksum.vumo"), text); }
    int Check(int trailer, const char *program = nullptr)
    {
        const std::string cksum = program != nullptr ? tools.file(program) : tools.file("cksum");
        return ChecksumListCheckWith(dir.path().c_str(), trailer, cksum.c_str(), tools.file("cksum.tmp").c_str());
    }

    TempDir dir;
    TempDir tools;
    std::string zImage = Bytes(1000);
    std::string rd = Bytes(77);
};

TEST_F(ChecksumListTest, ListsWithAndWithoutTrailer)
{
    const std::string entries = Entry("zImage", zImage) + Entry("rd.bin", rd);
    const int sizes = 1000 + 77;
    const int keys = 1500 + 115;
    const int sums = SampleSum(zImage) + SampleSum(rd);
    auto trailer = [](int a, int b, int c) {
        return "# Vumocksum " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + "\n";
    };
    struct Case {
        const char *what;
        std::string list;
        int optional; // trailer not required
        int required;
    };
    const std::vector<Case> cases = {
        {"entries only", entries, 0, ERR_CHECKSUM_MISMATCH},
        {"one entry", Entry("zImage", zImage), 0, ERR_CHECKSUM_MISMATCH},
        {"right trailer", entries + trailer(sizes, keys, sums), 0, 0},
        {"trailer without blank", entries + "#Vumocksum " + std::to_string(sizes) + " " + std::to_string(keys) + " " +
                                      std::to_string(sums) + "\n",
         0, 0},
        {"size sum off", entries + trailer(sizes + 1, keys, sums), ERR_CHECKSUM_MISMATCH, ERR_CHECKSUM_MISMATCH},
        {"key sum off", entries + trailer(sizes, keys - 1, sums), ERR_CHECKSUM_MISMATCH, ERR_CHECKSUM_MISMATCH},
        {"sample sum off", entries + trailer(sizes, keys, sums + 1), ERR_CHECKSUM_MISMATCH, ERR_CHECKSUM_MISMATCH},
        {"nothing read after the trailer", entries + trailer(sizes, keys, sums) + "garbage\n\n", 0, 0},
        {"wrong trailer word", entries + "# Vumosum 1 2 3\n", ERR_CHECKSUM_MISMATCH, ERR_CHECKSUM_MISMATCH},
        {"trailer only", trailer(0, 0, 0), ERR_CHECKSUM_MISMATCH, ERR_CHECKSUM_MISMATCH},
        {"empty list", "", ERR_CHECKSUM_MISMATCH, ERR_CHECKSUM_MISMATCH},
        {"blank line after the entry", Entry("zImage", zImage) + "\n", ERR_CHECKSUM_MISMATCH, ERR_CHECKSUM_MISMATCH},
        {"blank line before a trailer", entries + "\n" + trailer(sizes, keys, sums), ERR_CHECKSUM_MISMATCH,
         ERR_CHECKSUM_MISMATCH},
        {"last line without newline", entries.substr(0, entries.size() - 1), 0, ERR_CHECKSUM_MISMATCH},
        {"leading blanks and tabs", " \t" + Entry("zImage", zImage), 0, ERR_CHECKSUM_MISMATCH},
        {"extra words ignored", Entry("zImage", zImage).insert(Entry("zImage", zImage).size() - 1, " x y"), 0,
         ERR_CHECKSUM_MISMATCH},
        // Lines are read 511 characters at a time: the blanks past them are
        // read as a line of their own, which holds no entry.
        {"line longer than the line buffer",
         Entry("zImage", zImage).insert(Entry("zImage", zImage).size() - 1, std::string(600, ' ')),
         ERR_CHECKSUM_MISMATCH, ERR_CHECKSUM_MISMATCH},
        {"newline just past the line buffer",
         Entry("zImage", zImage).insert(Entry("zImage", zImage).size() - 1,
                                        std::string(511 - Entry("zImage", zImage).size() + 1, ' ')),
         ERR_CHECKSUM_MISMATCH, ERR_CHECKSUM_MISMATCH},
        {"longest line that fits",
         Entry("zImage", zImage).insert(Entry("zImage", zImage).size() - 1,
                                        std::string(510 - Entry("zImage", zImage).size() + 1, ' ')),
         0, ERR_CHECKSUM_MISMATCH},
        {"missing field", "4242 1000 zImage 1500\n", ERR_CHECKSUM_MISMATCH, ERR_CHECKSUM_MISMATCH},
        {"other CRC", Entry("zImage", zImage, "4243"), ERR_CHECKSUM_MISMATCH, ERR_CHECKSUM_MISMATCH},
        {"size off", "4242 1001 zImage 1500 " + std::to_string(SampleSum(zImage)) + "\n", ERR_CHECKSUM_MISMATCH,
         ERR_CHECKSUM_MISMATCH},
        {"sample off", "4242 1000 zImage 1500 1\n", ERR_CHECKSUM_MISMATCH, ERR_CHECKSUM_MISMATCH},
        // A CRC longer than 15 characters is cut; its rest becomes the size
        // and every later field moves on by one: the path is then "1000".
        {"overlong CRC", Entry("zImage", zImage, "4242000000000000"), ERR_STAT_FAILED, ERR_STAT_FAILED},
        {"file not there", Entry("vendor", "x"), ERR_STAT_FAILED, ERR_STAT_FAILED},
        {"key below the size", "4242 1000 zImage 999 0\n", ERR_OUT_OF_RANGE, ERR_OUT_OF_RANGE},
        // Position 2000 lies past the end: moved back by 4 it still reads nothing.
        {"key far past the end", "4242 1000 zImage 3000 0\n", ERR_READ_FAILED, ERR_READ_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        List(c.list);
        EXPECT_EQ(Check(0), c.optional);
        EXPECT_EQ(Check(1), c.required);
    }
}

TEST_F(ChecksumListTest, ToolFailureAndUnreadableList)
{
    List(Entry("zImage", zImage));
    EXPECT_EQ(Check(0, "false"), static_cast<int>(ERR_SYSTEM_CALL_FAILED));
    EXPECT_EQ(VLIBCErrGet(), ERR_SYSTEM_CALL_FAILED);
    EXPECT_STREQ(VLIBCErrFileGet(), "checksum_list");

    unlink(dir.file("checksum.vumo").c_str());
    EXPECT_EQ(Check(0), static_cast<int>(ERR_OPEN_FAILED));
    EXPECT_EQ(VLIBCChecksumListVerify(""), static_cast<int>(ERR_BAD_PATH));
    EXPECT_EQ(VLIBCChecksumListVerify(nullptr), static_cast<int>(ERR_BAD_PATH));
}

// Names are package content: any that is not a plain file name of the
// directory fails like a mismatch, and the tool never runs for it. The tool
// below leaves a trace of every run.
TEST_F(ChecksumListTest, NamesThatAreNotPlainAreRefusedUnrun)
{
    const std::string trace = tools.file("ran");
    WriteFile(tools.file("tracing"), "#!/bin/sh\necho \"$3\" >> " + trace + "\necho \"4242 1000\"\n");
    chmod(tools.file("tracing").c_str(), 0755);
    WriteFile(dir.file("-o"), zImage);
    for (const char *name : {"x;touch${IFS}pwned", "$(touch${IFS}pwned)", "`touch pwned`", "-o", "../" , "a/zImage"}) {
        List(Entry(name, zImage));
        EXPECT_EQ(Check(0, "tracing"), static_cast<int>(ERR_CHECKSUM_MISMATCH)) << name;
    }
    List(Entry("zImage", zImage));
    EXPECT_EQ(Check(0, "tracing"), 0);
    EXPECT_TRUE(LogHas("checksum_list:N checksum entry with unsafe file name [x;touch${IFS}pwned] refused"));
    EXPECT_EQ(ReadFile(trace), dir.file("zImage") + "\n"); // only the plain name's run

    // A scratch file planted as a link is replaced, its target untouched.
    const std::string target = tools.file("target");
    WriteFile(target, "keep");
    unlink(tools.file("cksum.tmp").c_str());
    ASSERT_EQ(symlink(target.c_str(), tools.file("cksum.tmp").c_str()), 0);
    List(Entry("zImage", zImage));
    EXPECT_EQ(Check(0), 0);
    EXPECT_EQ(ReadFile(target), "keep");
}

TEST_F(ChecksumListTest, FilesWithoutDataAndLinks)
{
    WriteFile(dir.file("empty"), "");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("zImage", dir.file("link").c_str()), 0);
    // The link is not followed: its "size" is the target's length (6) and
    // its sample sum is the position itself, key 9 - 6 = 3.
    List("4242 0 empty 0 2767\n"
         "0 0 fifo 0 1824\n"
         "0 6 link 9 3\n");
    EXPECT_EQ(Check(0), 0);
    List("0 0 fifo 0 1825\n");
    EXPECT_EQ(Check(0), static_cast<int>(ERR_CHECKSUM_MISMATCH));
}

TEST(ChecksumSampleTest, PositionRules)
{
    TempDir dir;
    std::string data = Bytes(100);
    WriteFile(dir.file("f100"), data);
    WriteFile(dir.file("f2"), std::string("\x05\xF0", 2));
    WriteFile(dir.file("f5"), "ABCDE");
    WriteFile(dir.file("empty"), "");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    auto byte = [&](int i) { return static_cast<int>(static_cast<unsigned char>(data[static_cast<size_t>(i)])); };
    struct Case {
        const char *file;
        int32_t key;
        int expect;
        int32_t position;
        int32_t sample;
        uint32_t size;
    };
    const Case cases[] = {
        {"f100", 150, 0, 50, byte(50) + byte(51) + byte(52) + byte(53), 100},
        {"f100", 196, 0, 96, byte(96) + byte(97) + byte(98) + byte(99), 100},
        {"f100", 198, 0, 94, byte(94) + byte(95) + byte(96) + byte(97), 100},
        {"f100", 100, 0, 0, byte(0) + byte(1) + byte(2) + byte(3), 100},
        {"f100", 99, ERR_OUT_OF_RANGE, 0, 0, 0},
        {"f2", 2, 0, 0, 0x05 + 0xF0, 2},
        {"f5", 9, 0, 0, 'A' + 'B' + 'C' + 'D', 5},
        {"f5", 7, 0, 1, 'B' + 'C' + 'D' + 'E', 5},
        {"empty", 12345, 0, 0, 2767, 0},
        {"fifo", 0, 0, 51, 1824, 0},
        {"missing", 0, ERR_STAT_FAILED, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.key));
        int32_t position = c.key;
        int32_t sample = -1;
        uint32_t size = 7;
        EXPECT_EQ(VLIBCChecksumSample(dir.file(c.file).c_str(), &position, &sample, &size), c.expect);
        if (c.expect == 0) {
            EXPECT_EQ(position, c.position);
            EXPECT_EQ(sample, c.sample);
            EXPECT_EQ(size, c.size);
        }
    }
    // A negative key asks for a random position inside the file.
    int32_t position = -1;
    int32_t sample = 0;
    uint32_t size = 0;
    ASSERT_EQ(VLIBCChecksumSample(dir.file("f100").c_str(), &position, &sample, &size), 0);
    EXPECT_GE(position, 0);
    EXPECT_LT(position, 100);
}

TEST(ChecksumTmpMatchTest, FirstTwoWords)
{
    TempDir dir;
    const std::string tmp = dir.file("cksum.tmp");
    struct Case {
        const char *content;
        int expect;
    };
    const Case cases[] = {
        {"123 45 /tmp/bootmnt/zImage\n", 0},
        {"123\t45\n", 0},
        {"123 45", 0},
        {"123 46 x\n", ERR_CHECKSUM_MISMATCH},
        {"1234 45 x\n", ERR_CHECKSUM_MISMATCH},
        {"123\n", ERR_CHECKSUM_MISMATCH},
        {"\n123 45\n", ERR_CHECKSUM_MISMATCH},
        {"", ERR_CHECKSUM_MISMATCH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        WriteFile(tmp, c.content);
        EXPECT_EQ(ChecksumTmpMatchIn(tmp.c_str(), "123", "45"), c.expect);
    }
    // Words are compared as cut to 15 characters.
    WriteFile(tmp, "1234567890123456 45\n");
    EXPECT_EQ(ChecksumTmpMatchIn(tmp.c_str(), "123456789012345", "6"), 0);
    EXPECT_EQ(ChecksumTmpMatchIn(dir.file("none").c_str(), "1", "2"), static_cast<int>(ERR_OPEN_FAILED));
}

TEST(GetChecksumTest, WordsCutToTheBuffers)
{
    TempDir dir;
    const std::string tool = dir.file("tool");
    WriteFile(tool, "#!/bin/sh\n[ -e \"$1\" ] || exit 1\necho \"3015617425 1234567 $1\"\n");
    chmod(tool.c_str(), 0755);
    WriteFile(dir.file("img"), "x");

    char crc[11] = "old";
    char size[5] = "old";
    EXPECT_EQ(GetChecksumWith(tool.c_str(), dir.file("img").c_str(), crc, sizeof(crc), size, sizeof(size)), 0);
    EXPECT_STREQ(crc, "3015617425");
    EXPECT_STREQ(size, "1234"); // cut, never past the buffer

    // The tool prints nothing: the buffers keep what they held.
    std::strcpy(crc, "old");
    std::strcpy(size, "old");
    EXPECT_EQ(GetChecksumWith(tool.c_str(), dir.file("none").c_str(), crc, sizeof(crc), size, sizeof(size)), 0);
    EXPECT_STREQ(crc, "old");
    EXPECT_STREQ(size, "old");
}

} // namespace
