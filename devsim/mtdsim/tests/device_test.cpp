// The simulator through a real FUSE mount, driven by real clients (mtd-utils'
// flashcp, the device tools, plain read/write/ioctl), and the device tools
// that need no mount (cksum, sfdisk, get_key_value). Mounting needs root and
// /dev/fuse; those tests skip without them.

#include "devsim/mtdsim/crc.h"
#include "devsim/mtdsim/model.h"

#include "tests/support/log_capture.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using vumo::test::ReadFile;
using vumo::test::TempDir;
using vumo::test::WriteFile;
using namespace mtdsim;

// Paths of the mtdsim binary and the device tools, set by the build.
const std::string kMtdsim = MTDSIM_BIN;
const std::string kTools = TOOLS_DIR;

// Exit status of a shell command; -1 when it did not exit normally.
int Sh(const std::string &cmd)
{
    // std::system gives -1 when no shell could be started, and WIFEXITED is false after a signal,
    // so both report -1.
    int st = std::system(cmd.c_str());
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string Output(const std::string &cmd)
{
    std::string out;
    // The "e" mode sets close-on-exec on the pipe; when popen fails the result is an empty string,
    // the same as empty output.
    FILE *p = ::popen(cmd.c_str(), "re");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string Quote(const std::string &s) { return "'" + s + "'"; }

// A linear congruential generator taking bits 16..23 of the state for each byte, so a seed always
// yields the same data and a failing test can be rerun exactly.
std::string Random(size_t len, uint32_t seed)
{
    std::string s(len, '\0');
    for (size_t i = 0; i < len; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = char(seed >> 16);
    }
    return s;
}

// Each test gets a fresh temporary state directory and mount point; the state directory is not
// created here but by mtdsim init.
class Mounted : public ::testing::Test {
protected:
    TempDir tmp;
    std::string state = tmp.file("state"), mnt = tmp.file("mnt");
    bool serving = false;

    void SetUp() override
    {
        // Both checks skip rather than fail, so the suite still passes on machines without root or
        // FUSE.
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting the simulator needs root";
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "/dev/fuse is missing";
        ASSERT_EQ(0, ::mkdir(mnt.c_str(), 0755));
    }
    void TearDown() override { Stop(); }

    // Arguments are appended unquoted, so a caller can pass several options in one string.
    void Init(const std::string &args = "") { ASSERT_EQ(0, Sh(kMtdsim + " init " + Quote(state) + " " + args)); }
    void Serve(const std::string &args = "")
    {
        ASSERT_EQ(0, Sh(kMtdsim + " serve " + Quote(state) + " " + Quote(mnt) + " " + args));
        serving = true;
    }
    // Unmounts and waits for the daemon to finish its journal and go.
    void Stop()
    {
        if (!serving)
            return;
        serving = false;
        std::string pid = ReadFile(state + "/mtdsim.pid");
        // When fusermount3 cannot unmount, a lazy umount detaches the mount anyway.
        if (Sh("fusermount3 -u " + Quote(mnt) + " 2>/dev/null") != 0)
            Sh("umount -l " + Quote(mnt));
        // The daemon counts as gone once its pid file is removed; polls up to 500 × 10 ms, about 5
        // s.
        for (int i = 0; i < 500 && ::access((state + "/mtdsim.pid").c_str(), F_OK) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_NE(0, ::access((state + "/mtdsim.pid").c_str(), F_OK)) << "daemon " << pid << " did not stop";
    }
    std::string Dev(int n) const { return mnt + "/mtd" + std::to_string(n); }
    // Reads the whole chip image on every call, so it shows what the daemon has synced to disk,
    // which Stop ensures first.
    std::string Chip(uint64_t off, size_t len) { return ReadFile(state + "/nor.img").substr(off, len); }
    int Ioctl(int fd, unsigned long cmd, uint32_t a, uint32_t b)
    {
        // The two-word record that erase, lock, unlock and geometry take: a start and a length.
        uint32_t rec[2] = {a, b};
        // Returns the errno instead of -1, so a test can compare it with EROFS or EINVAL directly.
        return ::ioctl(fd, cmd, rec) == 0 ? 0 : errno;
    }
};

TEST_F(Mounted, FlashcpProgramsAndVerifiesAPartition)
{
    Init();
    Serve();
    std::string image = Random(300000, 1);
    WriteFile(tmp.file("img"), image);
    ASSERT_EQ(0, Sh("flashcp -v " + Quote(tmp.file("img")) + " " + Quote(Dev(1)) + " >/dev/null"));
    Stop();
    // Stop comes first so the mapping is synced to nor.img before the chip is read.
    EXPECT_TRUE(Chip(0x40000, image.size()) == image) << "the chip holds the image at zImage's offset";
    // 300000 bytes need five 64 KiB blocks (0x50000 bytes), so the 27680 bytes after the image are
    // erased but never written.
    EXPECT_EQ(std::string(0x50000 - image.size(), '\xFF'), Chip(0x40000 + image.size(), 0x50000 - image.size()))
        << "the rest of the erased blocks stays erased";
    std::string journal = ReadFile(state + "/journal.log");
    // flashcp erases the five blocks one at a time; the last, at device offset 0x40000, is
    // followed directly by the first write at offset 0.
    EXPECT_NE(std::string::npos, journal.find("mtd1 erase 0x40000 65536 ok time_ns=500000000\nmtd1 write 0x0 "));
}

TEST_F(Mounted, IoctlsReadsAndWritesBehaveAsTheFlash)
{
    Init("--locked");
    Serve();
    int fd = ::open(Dev(2).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    MtdInfo info{};
    ASSERT_EQ(0, ::ioctl(fd, kMemGetInfo, &info));
    EXPECT_EQ(0x490000u, info.size);
    EXPECT_EQ(0x10000u, info.erasesize);

    // init --locked leaves every block locked, so even an aligned erase is refused until the
    // unlock below.
    EXPECT_EQ(EROFS, Ioctl(fd, kMemErase, 0, 0x10000)) << "the chip starts locked";
    ASSERT_EQ(0, Ioctl(fd, kMemUnlock, 0, info.size));
    // 0x800 is not on a 0x10000 erase-block boundary.
    EXPECT_EQ(EINVAL, Ioctl(fd, kMemErase, 0x800, 0x10000));
    ASSERT_EQ(0, Ioctl(fd, kMemErase, 0, 0x10000));

    // Written twice without an erase: the read-back shows both.
    const char a[] = "\xF0\xF0\xF0\xF0", b[] = "\x3C\x3C\x3C\x3C";
    ASSERT_EQ(4, ::pwrite(fd, a, 4, 0x10));
    ASSERT_EQ(4, ::pwrite(fd, b, 4, 0x10));
    char back[4];
    ASSERT_EQ(4, ::pread(fd, back, 4, 0x10));
    // Programming only clears bits: 0xF0 & 0x3C = 0x30.
    EXPECT_EQ(0, std::memcmp(back, "\x30\x30\x30\x30", 4));
    // Reading at the device's size is end of file (0 bytes), while writing there is ENOSPC.
    EXPECT_EQ(0, ::pread(fd, back, 4, info.size));
    errno = 0;
    EXPECT_EQ(-1, ::pwrite(fd, a, 4, info.size));
    EXPECT_EQ(ENOSPC, errno);

    // A new FIS entry reaches the directory on flash.
    uint8_t rec[28] = {};
    std::memcpy(rec, "rd.gz", 5);
    // The record is a 16-byte name followed by flash_base, size and data_length as 32-bit words,
    // as the fis output checked below shows.
    uint32_t nums[3] = {0x340000, 0x490000, 0x14};
    std::memcpy(rec + 16, nums, sizeof nums);
    ASSERT_EQ(0, ::ioctl(fd, kMemSetFisEntry, rec));
    // The name becomes "nosuchname" with the rest of the 16 bytes still zero; an entry the
    // directory does not hold is ENOENT.
    std::memcpy(rec, "nosuchname", 10);
    errno = 0;
    EXPECT_EQ(-1, ::ioctl(fd, kMemSetFisEntry, rec));
    EXPECT_EQ(ENOENT, errno);
    ::close(fd);
    std::string fis = Output(kMtdsim + " fis " + Quote(state));
    EXPECT_NE(std::string::npos, fis.find("rd.gz\tflash_base=0x00340000 size=0x00490000 data_length=0x00000014"))
        << fis;
}

TEST_F(Mounted, BitFlipFaultShowsOnReadBack)
{
    Init();
    Serve("--fault bitflip:write:mtd1:2");
    int fd = ::open(Dev(1).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, Ioctl(fd, kMemErase, 0, 0x10000));
    std::string data(16384, '\0');
    ASSERT_EQ(16384, ::pwrite(fd, data.data(), data.size(), 0));
    // This is the second matching write, the one the fault flips.
    ASSERT_EQ(16384, ::pwrite(fd, data.data(), data.size(), 16384));
    std::string back(32768, 'x');
    ASSERT_EQ(32768, ::pread(fd, back.data(), back.size(), 0));
    ::close(fd);
    int flipped = 0;
    for (size_t i = 0; i < back.size(); i++)
        flipped += __builtin_popcount(uint8_t(back[i]));
    // Both writes stored zeros, so exactly one bit set in the 32768 bytes read back is the flip.
    EXPECT_EQ(1, flipped);
    // The flipped buffer bit turns 0 into 1, and on freshly erased 0xFF the stored byte keeps it:
    // the second write starts at 16384 and its middle byte is 8192 further on.
    EXPECT_EQ(1, back[16384 + 8192]) << "bit 0 of the middle byte of the second write";
}

TEST_F(Mounted, PowerCutKillsTheWriterAndLeavesAHalfWrittenPartition)
{
    Init();
    Serve("--fault powercut:write:mtd1:3");
    // The writer runs in a child so that the power cut's SIGKILL ends the child, not the test.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open(Dev(1).c_str(), O_RDWR | O_CLOEXEC);
        // One erase record over the first 0x300000 bytes of mtd1.
        uint32_t all[2] = {0, 0x300000};
        if (fd < 0 || ::ioctl(fd, kMemErase, all) != 0)
            ::_exit(10);
        std::string chunk(16384, '\0');
        // The third 16 KiB write, at offset 0x8000, triggers the cut; exits 10 and 11 tell a
        // failed open or erase, or a short write, apart from the kill.
        for (int i = 0; i < 8; i++)
            if (::write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size()))
                ::_exit(11);
        ::_exit(0);
    }
    int st = 0;
    ASSERT_EQ(child, ::waitpid(child, &st, 0));
    ASSERT_TRUE(WIFSIGNALED(st)) << "exit status " << WEXITSTATUS(st);
    EXPECT_EQ(SIGKILL, WTERMSIG(st));
    Stop();
    std::string part = Chip(0x40000, 0x10000);
    // Two full writes (32768 bytes) plus half of the third (8192 bytes) are zero; the remainder of
    // the first block, 24576 bytes, is still erased.
    EXPECT_EQ(std::string(2 * 16384 + 8192, '\0'), part.substr(0, 2 * 16384 + 8192));
    EXPECT_EQ(std::string(0x10000 - (2 * 16384 + 8192), '\xFF'), part.substr(2 * 16384 + 8192));
    EXPECT_NE(std::string::npos, ReadFile(state + "/journal.log").find("mtd1 write 0x8000 16384 EIO powercut pid="));
}

TEST_F(Mounted, StateAndJournalSurviveARestart)
{
    Init();
    Serve();
    int fd = ::open(Dev(3).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, Ioctl(fd, kMemErase, 0, 0x10000));
    ASSERT_EQ(5, ::pwrite(fd, "hello", 5, 0));
    // The new geometry changes only the running window, not the FIS directory.
    ASSERT_EQ(0, Ioctl(fd, kMemSetPartGeometry, 0x7C0000, 0x20000)) << "running view only";
    ::close(fd);
    Stop();
    Serve();
    fd = ::open(Dev(3).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char back[5];
    ASSERT_EQ(5, ::pread(fd, back, 5, 0));
    EXPECT_EQ(0, std::memcmp(back, "hello", 5));
    MtdInfo info{};
    ASSERT_EQ(0, ::ioctl(fd, kMemGetInfo, &info));
    // After the restart the window comes back from the FIS directory, while the written bytes
    // persisted in the image.
    EXPECT_EQ(0x10000u, info.size) << "the geometry comes from the FIS directory again";
    ::close(fd);
    Stop();
    std::string journal = ReadFile(state + "/journal.log");
    EXPECT_NE(std::string::npos, journal.find("mtd3 write 0x0 5 ok time_ns=240000\n"));
    EXPECT_NE(std::string::npos, journal.find("mtd3 read 0x0 5 ok time_ns=265\n"));
    size_t starts = 0;
    // The journal is appended across runs, one start line per serve, so two serves give two.
    for (size_t at = 0; (at = journal.find("# mtdsim serve started", at)) != std::string::npos; at++)
        starts++;
    EXPECT_EQ(2u, starts);
}

TEST_F(Mounted, NandToolsEraseWriteAndDump)
{
    std::string image = Random(5000, 7);
    WriteFile(tmp.file("zImage"), image);
    // A 1 MiB mtd3 holds eight 128 KiB erase blocks.
    Init("--layout ubifs --set nand3_size=0x100000");
    Serve();
    const std::string dev = Quote(Dev(3));
    // Without -p nandwrite refuses an input that is not a whole number of pages.
    EXPECT_NE(0, Sh(kTools + "/nandwrite " + dev + " " + Quote(tmp.file("zImage")) + " 2>/dev/null"))
        << "not page-aligned without -p";
    ASSERT_EQ(0, Sh(kTools + "/flash_erase " + dev + " 0 0 >/dev/null"));
    ASSERT_EQ(0, Sh(kTools + "/nandwrite -p " + dev + " " + Quote(tmp.file("zImage"))));
    ASSERT_EQ(0, Sh(kTools + "/nanddump -l 5000 -f " + Quote(tmp.file("dump")) + " " + dev + " 2>/dev/null"));
    std::string dump = ReadFile(tmp.file("dump"));
    // nanddump rounds the 5000 requested bytes up to whole pages, here 6144; the bytes past the
    // image are erased 0xFF.
    ASSERT_EQ(6144u, dump.size()) << "whole pages";
    EXPECT_TRUE(dump.substr(0, 5000) == image);
    EXPECT_EQ(std::string(6144 - 5000, '\xFF'), dump.substr(5000));
    // pages already written fail to program: as mtd-utils' nandwrite, the
    // block is erased and its data goes to the next block
    EXPECT_EQ(0, Sh(kTools + "/nandwrite -p " + dev + " " + Quote(tmp.file("zImage")) + " 2>/dev/null"));
    // Reading the device file directly gives the whole partition, not only the image's length.
    dump = ReadFile(Dev(3));
    EXPECT_EQ(std::string(131072, '\xFF'), dump.substr(0, 131072));
    EXPECT_TRUE(dump.substr(131072, 5000) == image);
    Stop();
    std::string journal = ReadFile(state + "/journal.log");
    // flash_erase erases block by block; the last block of the 1 MiB partition is at 0x100000 −
    // 0x20000 = 0xE0000, followed directly by nandwrite's getinfo.
    EXPECT_NE(std::string::npos, journal.find("mtd3 erase 0xe0000 131072 ok time_ns=1500000\nmtd3 getinfo"));
    EXPECT_NE(std::string::npos, journal.find("mtd3 write 0x0 6144 ok time_ns=753600\n"));
}

// ---- state files, no mount needed --------------------------------------------

// The tools as mtd-utils' on NAND with bad and worn blocks (the rows of the
// board's table, devsim/board): erase, nandwrite, read back; the exit
// statuses, whether the image reads back whole, the blocks marked bad after.
TEST_F(Mounted, NandToolsWriteAroundBadAndWornBlocks)
{
    // 3 × 131072 + 5000 bytes span four erase blocks.
    const std::string image = Random(3 * 131072 + 5000, 11), file = tmp.file("zImage");
    WriteFile(file, image);
    struct Row {
        const char *what, *init, *fault, *flags;
        int written; // nandwrite's status (flash_erase always ends 0)
        bool readBack; // nanddump gives the image
        const char *bad; // flash.conf's line afterwards ("" none)
    } rows[] = {
        {"no bad block", "", "", "-p", 0, true, ""},
        {"factory bad block inside the image's area", "--bad-block mtd3:2", "", "-p", 0, true, "bad3=2\n"},
        {"factory bad block past the image's end", "--bad-block mtd3:6", "", "-p", 0, true, "bad3=6\n"},
        {"too few good blocks", "--bad-block mtd3:2 --bad-block mtd3:4 --bad-block mtd3:6 --bad-block mtd3:7",
         "--fault wear:write:mtd3:8:1", "-m -p", 1, false, "bad3=2,4,6,7,8\n"},
        {"a block fails to erase", "", "--fault wear:erase:mtd3:2", "-p", 0, true, ""},
        {"page 0 worn, not marked", "", "--fault wear:write:mtd3:1:0", "-p", 0, false, ""},
        {"page 10 worn, marked", "", "--fault wear:write:mtd3:2:10", "-m -p", 0, true, "bad3=2\n"},
        {"page 0 worn: its marker cannot be written", "", "--fault wear:write:mtd3:2:0", "-m -p", 1, false, "bad3=2\n"},
    };
    // Each row runs init again on the same state directory; the rows expecting no "bad3=" line
    // rely on it replacing flash.conf along with an earlier row's bad marks.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Init(std::string("--layout ubifs --set nand3_size=0x100000 ") + row.init);
        Serve(row.fault);
        const std::string dev = Quote(Dev(3)), dump = tmp.file("dump");
        // flash_erase is expected to end 0 even when a block fails to erase, as the worn-erase row
        // does.
        EXPECT_EQ(0, Sh(kTools + "/flash_erase " + dev + " 0 0 >/dev/null 2>&1"));
        EXPECT_EQ(row.written, Sh(kTools + "/nandwrite " + row.flags + " " + dev + " " + Quote(file) + " 2>/dev/null"));
        EXPECT_EQ(0, Sh(kTools + "/nanddump -l " + std::to_string(image.size()) + " -f " + Quote(dump) + " " + dev +
                        " 2>/dev/null"));
        // Only the image's length is compared, since the dump is padded to whole pages.
        EXPECT_EQ(row.readBack, ReadFile(dump).substr(0, image.size()) == image);
        Stop();
        // Read after Stop, so a bad block marked during the run has been written to flash.conf.
        const std::string conf = ReadFile(state + "/flash.conf");
        if (*row.bad)
            EXPECT_NE(std::string::npos, conf.find(row.bad)) << conf;
        else
            EXPECT_EQ(std::string::npos, conf.find("bad3=")) << conf;
    }
}

TEST(MtdsimState, InitProgramsImagesAndDirectoryThatFisAndDumpRead)
{
    TempDir tmp;
    std::string st = tmp.file("st");
    std::string image = Random(0x12345, 9);
    WriteFile(tmp.file("zImage"), image);
    // The default zImage offset stays at 0x40000; the sizes set here move the later partitions, so
    // rd.gz starts at 0x40000 + 0x400000 = 0x440000.
    ASSERT_EQ(0, Sh(kMtdsim + " init " + Quote(st) + " --image zImage=" + Quote(tmp.file("zImage")) +
                    " --set zImage_size=0x400000 --set rd.gz_size=0x390000 --set vendor_length=0x800"));
    std::string fis = Output(kMtdsim + " fis " + Quote(st));
    char line[160];
    std::snprintf(line, sizeof line,
                  "zImage\tflash_base=0x00040000 size=0x00400000 data_length=0x00012345 crc32=0x%08X\n",
                  Crc32(0, image.data(), image.size()));
    EXPECT_NE(std::string::npos, fis.find(line)) << fis;
    EXPECT_NE(std::string::npos, fis.find("rd.gz\tflash_base=0x00440000 size=0x00390000")) << fis;
    EXPECT_NE(std::string::npos, fis.find("vendor\tflash_base=0x007D0000 size=0x00010000 data_length=0x00000800"))
        << fis;
    EXPECT_NE(std::string::npos, fis.find("FIS Directory\tflash_base=0x007F0000 size=0x00010000")) << fis;
    std::string json = Output(kMtdsim + " fis " + Quote(st) + " --json");
    EXPECT_NE(std::string::npos, json.find("{\"name\": \"RedBoot Config\", \"flash_base\": 8257536")) << json;
    // The dump is cut to the entry's data_length, 0x12345 bytes, so it equals the image and not
    // the whole 4 MiB partition.
    ASSERT_EQ(0, Sh(kMtdsim + " dump " + Quote(st) + " zImage " + Quote(tmp.file("out"))));
    EXPECT_TRUE(ReadFile(tmp.file("out")) == image);
    // The filler is the same for every init.
    ASSERT_EQ(0, Sh(kMtdsim + " dump " + Quote(st) + " rd.gz " + Quote(tmp.file("rd1"))));
    // Re-init without --set brings the default sizes back, and rd.gz gets its default size,
    // 0x3A2000 bytes.
    ASSERT_EQ(0, Sh(kMtdsim + " init " + Quote(st)));
    ASSERT_EQ(0, Sh(kMtdsim + " dump " + Quote(st) + " rd.gz " + Quote(tmp.file("rd2"))));
    EXPECT_EQ(0x3A2000u, ReadFile(tmp.file("rd2")).size());
    std::string rd1 = ReadFile(tmp.file("rd1"));
    EXPECT_EQ(0x390000u, rd1.size()) << "the filler is cut to a smaller partition";
    // The filler depends on the partition's name, not its size: the 0x390000-byte one is a prefix
    // of the default-sized one.
    EXPECT_TRUE(rd1 == ReadFile(tmp.file("rd2")).substr(0, rd1.size()));

    const char *refused[] = {
        "--set zImage_size=0x7000000", // does not fit the chip
        "--set zImage_size=0x1000", // not whole erase blocks
        "--set colour=blue", // unknown key
        "--image kernel=/dev/null", // unknown partition
        "--layout floppy",
    };
    for (const char *args : refused)
        EXPECT_NE(0, Sh(kMtdsim + " init " + Quote(st) + " " + args + " 2>/dev/null")) << args;
    // Dump also refuses a partition name the directory does not hold.
    EXPECT_NE(0, Sh(kMtdsim + " dump " + Quote(st) + " kernel " + Quote(tmp.file("x")) + " 2>/dev/null"));
}

// ---- tools that need no mount ------------------------------------------------

TEST(DeviceTools, CksumMatchesGnuAndZlib)
{
    TempDir tmp;
    // The empty file and the classic "123456789" check string are edge cases beside a larger
    // random file.
    const std::vector<std::string> contents = {"", "123456789", Random(100000, 3)};
    for (size_t i = 0; i < contents.size(); i++) {
        std::string f = tmp.file("f" + std::to_string(i));
        WriteFile(f, contents[i]);
        EXPECT_EQ(Output("/usr/bin/cksum " + Quote(f)), Output(kTools + "/cksum " + Quote(f)));
        // Read from stdin, the file name is left out of the output, and the tool must match that
        // too.
        EXPECT_EQ(Output("/usr/bin/cksum < " + Quote(f)), Output(kTools + "/cksum < " + Quote(f)));
        uint32_t crc = Crc32(0, contents[i].data(), contents[i].size());
        // With -o 3 the output is the zlib-style CRC-32 in decimal, the size and the name.
        EXPECT_EQ(std::to_string(crc) + " " + std::to_string(contents[i].size()) + " " + f + "\n",
                  Output(kTools + "/cksum -o 3 " + Quote(f)));
    }
    EXPECT_EQ("3421780262 9 " + tmp.file("f1") + "\n", Output(kTools + "/cksum -o 3 " + Quote(tmp.file("f1"))))
        << "zlib.crc32(b'123456789')";
    EXPECT_NE(0, Sh(kTools + "/cksum " + Quote(tmp.file("missing")) + " 2>/dev/null"));
}

TEST(DeviceTools, SfdiskListsEachPartitionOfARealTable)
{
    TempDir tmp;
    std::string disk = tmp.file("disk.img");
    ASSERT_EQ(0, Sh("truncate -s 64M " + Quote(disk)));
    // Partitions 1 and 2 are primary, 3 is extended, 4 is left empty, and 5 and 6 are logical
    // inside the extended one.
    WriteFile(tmp.file("layout"), "label: dos\n"
                                  "start=63, size=938, type=83\n"
                                  "start=2048, size=20480, type=fd, bootable\n"
                                  "start=32768, size=65536, type=5\n"
                                  "start=40960, size=4096, type=82\n"
                                  "start=51200, size=8192, type=83\n");
    ASSERT_EQ(0, Sh("/usr/sbin/sfdisk -q " + Quote(disk) + " < " + Quote(tmp.file("layout")) + " >/dev/null 2>&1"));
    struct Want {
        int number;
        std::string line;
    } want[] = {
        {1, disk + "1      63 1000 938 83 Linux"},
        {2, disk + "2 * 2048 22527 20480 fd Linux raid autodetect"},
        {3, disk + "3      32768 98303 65536 5 Extended"},
        {4, disk + "4      0 - 0 0 Empty"},
        {5, disk + "5      40960 45055 4096 82 Linux swap"},
        {6, disk + "6      51200 59391 8192 83 Linux"},
    };
    for (const Want &w : want) {
        std::string out = Output(kTools + "/sfdisk -l -uS -N" + std::to_string(w.number) + " " + Quote(disk));
        // Compare field by field: the columns are padded with blanks.
        std::string squeezed;
        // Leading blanks and runs of blanks are dropped, so "a   b" and "a b" both give "a b"; the
        // expected line is squeezed the same way, so its spacing need not match the tool's.
        for (char c : out.substr(0, out.find('\n')))
            if (c != ' ' || (!squeezed.empty() && squeezed.back() != ' '))
                squeezed += c;
        std::string expect = w.line;
        std::string norm;
        for (char c : expect)
            if (c != ' ' || (!norm.empty() && norm.back() != ' '))
                norm += c;
        EXPECT_EQ(norm, squeezed) << out;
    }
    // The table has no partition 7, and a disk of zeros has no partition table at all; both must
    // fail.
    EXPECT_NE(0, Sh(kTools + "/sfdisk -l -uS -N7 " + Quote(disk) + " 2>/dev/null"));
    WriteFile(tmp.file("blank"), std::string(4096, '\0'));
    EXPECT_NE(0, Sh(kTools + "/sfdisk -l -uS -N1 " + Quote(tmp.file("blank")) + " 2>/dev/null"));
}

TEST(DeviceTools, GetKeyValuePrintsTheValue)
{
    TempDir tmp;
    // One value is quoted with blanks around '=', the other bare; both come out unquoted.
    WriteFile(tmp.file("conf"), "supportraid = \"yes\"\nunique=vumo_x\n");
    EXPECT_EQ("yes\n", Output(kTools + "/get_key_value " + Quote(tmp.file("conf")) + " supportraid"));
    EXPECT_EQ("vumo_x\n", Output(kTools + "/get_key_value " + Quote(tmp.file("conf")) + " unique"));
    // A missing key exits with 1, not merely with any failure.
    EXPECT_EQ(1, Sh(kTools + "/get_key_value " + Quote(tmp.file("conf")) + " absent"));
    // The statuses are ORed, so the check passes only when both scripts exit 0; -1 from either
    // also fails it.
    EXPECT_EQ(0, Sh(kTools + "/J30DisableNCQ.sh") | Sh(kTools + "/uboot_do_upd.sh"));
}

} // namespace
