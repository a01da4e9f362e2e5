// The backup's manifest: read back as written, written whole or not at all
// (a cut before the rename leaves the old one, a manifest cut short is never
// taken for a shorter list), and malformed lines refused.
#include "core/backup_manifest.h"
#include "lib/raii.h"
#include "tests/support/log_capture.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace vumo::test;

// The update log's lines, kept here instead of the log file.
std::vector<std::string> gUpdateLog;
void UPDTWriteUpdateLog(const char *text) { gUpdateLog.emplace_back(text); }

namespace {

BackupManifest Sample()
{
    BackupManifest m;
    UPDTManifestAdd(&m, BackupWhere::kFile, "zImage", true, 1234, 0x0a1b2c3d, "zImage");
    UPDTManifestAdd(&m, BackupWhere::kFile, "rd.bin", false, 0, 0, "");
    UPDTManifestAdd(&m, BackupWhere::kRaw, "rd.gz", true, 99, 0xffffffff, "rd.gz");
    UPDTManifestAdd(&m, BackupWhere::kNor, "RedBoot Config", true, 65536, 0, "mtd_RedBoot Config");
    return m;
}

std::string Describe(const BackupManifest &m)
{
    std::string s;
    for (int i = 0; i < m.count; ++i) {
        const BackupEntry &e = m.entries[i];
        s += std::to_string(static_cast<int>(e.where)) + "|" + e.name + "|" + (e.present ? "p" : "a") + "|" +
             std::to_string(e.size) + "|" + std::to_string(e.crc) + "|" + e.copy + "\n";
    }
    return s;
}

class ManifestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearLog();
        fd.reset(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(fd);
    }
    TempDir dir;
    vumo::UniqueFd fd;
};

TEST_F(ManifestTest, ReadBackAsWritten)
{
    ASSERT_EQ(UPDTManifestWrite(fd.get(), Sample()), 0);
    BackupManifest read;
    ASSERT_EQ(UPDTManifestRead(fd.get(), &read), 0);
    EXPECT_EQ(Describe(read), Describe(Sample()));
    EXPECT_EQ(access(dir.file(".manifest.part").c_str(), F_OK), -1);
    const BackupEntry *e = UPDTManifestFind(read, BackupWhere::kNor, "RedBoot Config");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->copy, "mtd_RedBoot Config");
    EXPECT_EQ(UPDTManifestFind(read, BackupWhere::kFile, "rd.gz"), nullptr); // raw, not a file
}

// A cut anywhere in the write: before the rename the old manifest stands,
// the half-written temporary beside it; a manifest cut short at any byte is
// refused, never read as the shorter list it starts with.
TEST_F(ManifestTest, WrittenWholeOrNotAtAll)
{
    BackupManifest old;
    UPDTManifestAdd(&old, BackupWhere::kFile, "zImage", true, 1, 2, "zImage");
    ASSERT_EQ(UPDTManifestWrite(fd.get(), old), 0);
    ASSERT_EQ(UPDTManifestWrite(fd.get(), Sample()), 0);
    const std::string whole = ReadFile(dir.file(".manifest"));
    ASSERT_EQ(UPDTManifestWrite(fd.get(), old), 0);

    WriteFile(dir.file(".manifest.part"), whole.substr(0, whole.size() / 2));
    BackupManifest read;
    ASSERT_EQ(UPDTManifestRead(fd.get(), &read), 0);
    EXPECT_EQ(Describe(read), Describe(old));
    // The next write replaces what the cut left.
    ASSERT_EQ(UPDTManifestWrite(fd.get(), Sample()), 0);
    ASSERT_EQ(UPDTManifestRead(fd.get(), &read), 0);
    EXPECT_EQ(Describe(read), Describe(Sample()));

    for (size_t n = 0; n < whole.size(); ++n) {
        WriteFile(dir.file(".manifest"), whole.substr(0, n));
        EXPECT_EQ(UPDTManifestRead(fd.get(), &read), -1) << n;
        EXPECT_EQ(read.count, 0);
    }
}

TEST_F(ManifestTest, MalformedLinesAreRefused)
{
    const std::string head = "vumo-backup-manifest 1\n";
    const char *bodies[] = {
        "disk\tzImage\t1\t0x1\tzImage\nend\t1\n", // unknown place
        "file\tzImage\t1\t0x1ffffffff\tzImage\nend\t1\n", // CRC out of range
        "file\tzImage\t1\t0x1\t../zImage\nend\t1\n", // a copy outside the directory
        "file\tzImage\t1\t0x1\t.unfinished\nend\t1\n", // the mark is no copy
        "file\tzImage\tx\t0x1\tzImage\nend\t1\n", // no size
        "file\tzImage\t1\t0x1\tzImage\nend\t2\n", // count differs
        "file\tzImage\t1\t0x1\tzImage\nend\t1\nfile\tvendor\t-\t-\t-\n", // lines after the end
    };
    for (const char *body : bodies) {
        SCOPED_TRACE(body);
        WriteFile(dir.file(".manifest"), head + body);
        BackupManifest read;
        EXPECT_EQ(UPDTManifestRead(fd.get(), &read), -1);
    }
    WriteFile(dir.file(".manifest"), "vumo-backup-manifest 3\nend\t0\n");
    BackupManifest read;
    EXPECT_EQ(UPDTManifestRead(fd.get(), &read), -1);
}

// The manifest's own CRC: one flipped bit anywhere (a name, a size, the
// header, the CRC line itself) is refused, never read as another list.
TEST_F(ManifestTest, AnyFlippedBitIsRefused)
{
    ASSERT_EQ(UPDTManifestWrite(fd.get(), Sample()), 0);
    const std::string whole = ReadFile(dir.file(".manifest"));
    for (size_t at = 0; at < whole.size(); ++at) {
        const int bit = static_cast<int>(at % 8); // every bit position, over the bytes
        std::string flipped = whole;
        flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
        WriteFile(dir.file(".manifest"), flipped);
        BackupManifest read;
        ASSERT_EQ(UPDTManifestRead(fd.get(), &read), -1) << "byte " << at << " bit " << bit;
    }
}

// A kept backup is trusted only when its manifest holds and every copy
// matches it; a manifest without a CRC (an earlier version's) only on its
// copies, and it is then written again with one. A damaged copy is taken
// again from a second source that holds the very image saved.
TEST_F(ManifestTest, KeptBackupTrustedOnlyWhenEveryCopyMatches)
{
    const std::string image = "the kernel that booted";
    const uint32_t crc = UPDTCrc32(0, image.data(), image.size());
    char line[128];
    std::snprintf(line, sizeof(line), "file\tzImage\t%zu\t0x%08x\tzImage\n", image.size(), crc);
    const std::string unchecked = std::string("vumo-backup-manifest 1\n") + line + "file\tvendor\t-\t-\t-\nend\t2\n";
    BackupManifest listed;
    UPDTManifestAdd(&listed, BackupWhere::kFile, "zImage", true, image.size(), crc, "zImage");
    struct Case {
        const char *name;
        bool checked; // the manifest has its CRC
        std::string copy; // what the copy holds
        UPDTCopyRepair repair;
        int result;
        const char *logged; // the update log's line ("" none)
    };
    const UPDTCopyRepair putRight = [](void *, int dirFd, const BackupEntry &e) {
        const std::string saved = "the kernel that booted";
        vumo::UniqueFd copy(openat(dirFd, e.copy, O_WRONLY | O_TRUNC | O_CLOEXEC));
        return copy && write(copy.get(), saved.data(), saved.size()) == static_cast<ssize_t>(saved.size()) ? 0 : -1;
    };
    const UPDTCopyRepair none = [](void *, int, const BackupEntry &) { return -1; };
    const Case cases[] = {
        {"checked, copy intact", true, image, nullptr, 0, ""},
        {"checked, copy damaged", true, "the kernel that boote", none, -1, "its copy does not match its list: zImage"},
        {"checked, copy put right", true, "the kernel that boote", putRight, 0, ""},
        {"unchecked, copy intact", false, image, nullptr, 0, ""},
        {"unchecked, copy damaged", false, "The kernel that booted", nullptr, -1,
         "its copy does not match its list: zImage"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gUpdateLog.clear();
        WriteFile(dir.file("zImage"), c.copy);
        if (c.checked) {
            ASSERT_EQ(UPDTManifestWrite(fd.get(), listed), 0);
        } else {
            WriteFile(dir.file(".manifest"), unchecked);
        }
        const std::string before = ReadFile(dir.file(".manifest"));
        BackupManifest read;
        EXPECT_EQ(UPDTManifestReadKept(fd.get(), "/v/b", &read, c.repair, nullptr), c.result);
        if (c.result == 0) {
            // From now on the manifest proves itself.
            BackupManifest again;
            EXPECT_EQ(UPDTManifestRead(fd.get(), &again), 0);
            EXPECT_EQ(Describe(again), Describe(read));
            EXPECT_TRUE(gUpdateLog.empty());
        } else {
            EXPECT_EQ(ReadFile(dir.file(".manifest")), before);
            ASSERT_EQ(gUpdateLog.size(), 1u);
            EXPECT_EQ(gUpdateLog[0], std::string("The backup of an unfinished update in /v/b cannot be trusted: ") +
                                         c.logged + ". It is kept; nothing was written.");
        }
    }
}

TEST(Crc32Test, KnownValues)
{
    EXPECT_EQ(UPDTCrc32(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(UPDTCrc32(UPDTCrc32(0, "1234", 4), "56789", 5), 0xCBF43926u);
    EXPECT_EQ(UPDTCrc32(0, "", 0), 0u);
}

// The sum folds eight bytes a step: every length, start alignment and split
// of a run must give what one bit at a time gives.
TEST(Crc32Test, MatchesBitwiseAtEveryLengthAndSplit)
{
    auto bitwise = [](const unsigned char *p, size_t n) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return ~c;
    };
    unsigned char data[64 + 8];
    for (size_t i = 0; i < sizeof(data); ++i)
        data[i] = static_cast<unsigned char>(i * 167 + 13);
    for (size_t start = 0; start < 8; ++start) {
        for (size_t n = 0; n <= 64; ++n) {
            const unsigned char *p = data + start;
            const uint32_t want = bitwise(p, n);
            ASSERT_EQ(UPDTCrc32(0, p, n), want) << "start " << start << " length " << n;
            for (size_t cut = 1; cut < n; cut += 3)
                ASSERT_EQ(UPDTCrc32(UPDTCrc32(0, p, cut), p + cut, n - cut), want) << "cut " << cut;
        }
    }
}

} // namespace
