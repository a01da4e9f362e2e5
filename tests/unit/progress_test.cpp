// Progress records, their locking against the outside reader, and the update
// log's lines and trimming.
#include "core/progress.h"
#include "core/progress_internal.h"
#include "tests/support/log_capture.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace vumo::test;

namespace {

// While counting, every exclusive lock attempt and every pause of the writer
// is counted; both still do their work.
bool gCounting = false;
// Counts flock calls with LOCK_EX made while gCounting is set. The tests reset it before each
// counted call.
int gLockAttempts = 0;
// The pause lengths in microseconds passed to usleep while counting.
std::vector<useconds_t> gPauses;

} // namespace

// Defining flock with C linkage in the test program puts it in place of the C library's flock for
// the code under test. It makes the system call directly, because calling flock here would call
// itself. LOCK_EX together with LOCK_NB counts as an attempt too.
extern "C" int flock(int fd, int operation) noexcept
{
    if (gCounting && (operation & LOCK_EX) != 0)
        ++gLockAttempts;
    return static_cast<int>(syscall(SYS_flock, fd, operation));
}

// Splits the request into seconds and nanoseconds for nanosleep, so the writer really waits. For
// example, 337 becomes {0, 337000} and 1500000 becomes {1, 500000000}.
extern "C" int usleep(useconds_t micros)
{
    if (gCounting)
        gPauses.push_back(micros);
    struct timespec pause = {static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
    return nanosleep(&pause, nullptr);
}

namespace {

// Formats the record into a 32-byte buffer and returns that text.
std::string Record(char letter, int value)
{
    char buffer[32];
    UPDTFormatProgress(buffer, sizeof(buffer), letter, value);
    return buffer;
}

// Returns UPDTWriteStatusFile's result: 0 when written, -1 when the file could not be opened, -2
// when the lock was not obtained.
int Write(const std::string &path, char letter, int value)
{
    return UPDTWriteStatusFile(path.c_str(), Record(letter, value).c_str());
}

} // namespace

TEST(Progress, RecordText)
{
    // The value is capped at 100 but not raised from below, and six blanks follow it. The lowest
    // int is spelled -2147483647 - 1 because 2147483648 does not fit an int literal before
    // negation.
    const std::vector<std::pair<std::pair<char, int>, std::string>> cases = {
        {{'A', 0}, "A:0:      "},     {{'P', 100}, "P:100:      "}, {{'P', 250}, "P:100:      "},
        {{'A', -21}, "A:-21:      "}, {{'C', 101}, "C:100:      "}, {{'R', -2147483647 - 1}, "R:-2147483648:      "},
    };
    for (const auto &[in, text] : cases)
        EXPECT_EQ(Record(in.first, in.second), text) << in.first << in.second;
}

TEST(Progress, FileIsCreatedThenOverwrittenInPlace)
{
    TempDir dir;
    const std::string path = dir.file("update.progress");
    ASSERT_EQ(Write(path, 'P', 100), 0);
    EXPECT_EQ(ReadFile(path), "P:100:      ");
    // A shorter record leaves the tail of the longer one: two blanks more.
    ASSERT_EQ(Write(path, 'C', 0), 0);
    EXPECT_EQ(ReadFile(path), "C:0:        ");
    ASSERT_EQ(Write(path, 'C', -26), 0);
    EXPECT_EQ(ReadFile(path), "C:-26:      ");
}

TEST(Progress, ExistingContentIsNeverTruncated)
{
    TempDir dir;
    const std::string path = dir.file("update.progress");
    WriteFile(path, "0123456789abcdefghij");
    ASSERT_EQ(Write(path, 'A', 10), 0);
    // The 11-byte record replaces the first 11 of the 20 bytes, so "bcdefghij" from index 11 on
    // remains.
    EXPECT_EQ(ReadFile(path), "A:10:      bcdefghij");
}

TEST(Progress, UnopenablePathFails)
{
    TempDir dir;
    // A directory and a path whose parent is missing both give -1, the open failure.
    EXPECT_EQ(Write(dir.path(), 'A', 0), -1); // a directory
    EXPECT_EQ(Write(dir.file("missing/update.progress"), 'A', 0), -1);
}

TEST(Progress, RecordDroppedWhileAnotherHolderKeepsTheLock)
{
    TempDir dir;
    const std::string path = dir.file("update.progress");
    ASSERT_EQ(Write(path, 'P', 10), 0);

    // flock conflicts between open file descriptions, as with another process.
    int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    auto start = std::chrono::steady_clock::now();
    // -2 means the writer gave up on the lock. The file keeps the earlier record.
    EXPECT_EQ(Write(path, 'P', 20), -2);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(ReadFile(path), "P:10:      ");
    // Twenty pauses of 337 microseconds before giving up.
    EXPECT_GE(waited, std::chrono::microseconds(20 * 337));

    // A shared lock of a reader blocks the writer just the same.
    ASSERT_EQ(flock(holder, LOCK_SH), 0);
    EXPECT_EQ(Write(path, 'P', 30), -2);
    ASSERT_EQ(flock(holder, LOCK_UN), 0);

    EXPECT_EQ(Write(path, 'P', 40), 0);
    EXPECT_EQ(ReadFile(path), "P:40:      ");
    close(holder);
}

TEST(Progress, TwentyOneLockAttemptsWithTwentyPauses)
{
    TempDir dir;
    const std::string path = dir.file("update.progress");
    ASSERT_EQ(Write(path, 'P', 10), 0);
    int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_SH), 0);

    // Counting is switched on only around the library call, so the test's own flock calls are not
    // counted.
    gLockAttempts = 0;
    gPauses.clear();
    gCounting = true;
    const int result = Write(path, 'P', 20);
    gCounting = false;
    EXPECT_EQ(result, -2);
    // One attempt before each of the 20 pauses and one after the last. Every pause is 337
    // microseconds.
    EXPECT_EQ(gLockAttempts, 21);
    EXPECT_EQ(gPauses, std::vector<useconds_t>(20, 337));

    // Free at once: one attempt, no pause.
    ASSERT_EQ(flock(holder, LOCK_UN), 0);
    gLockAttempts = 0;
    gPauses.clear();
    gCounting = true;
    EXPECT_EQ(Write(path, 'P', 30), 0);
    gCounting = false;
    EXPECT_EQ(gLockAttempts, 1);
    EXPECT_TRUE(gPauses.empty());
    close(holder);
}

TEST(Progress, LockReleasedAfterEveryWrite)
{
    TempDir dir;
    const std::string path = dir.file("update.progress");
    ASSERT_EQ(Write(path, 'P', 50), 0);
    int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // A nonblocking exclusive lock on a fresh descriptor succeeds, so the writer holds no lock
    // once it has returned.
    EXPECT_EQ(flock(reader, LOCK_EX | LOCK_NB), 0);
    close(reader);
}

// A record the file already holds costs no open, lock or write; one that
// did not get into the file is tried again.
TEST(Progress, RecordEqualToTheLastWrittenIsSkipped)
{
    TempDir dir;
    const std::string path = dir.file("update.progress");
    struct Step {
        char letter;
        int value;
        int lockAttempts;
    };
    // Each step gives the record and the expected lock attempts. P 150 needs none: it is capped to
    // the same text as P 100, which the step before wrote. C 61 differs from P 61 only in the
    // letter and is written.
    const Step steps[] = {{'P', 60, 1}, {'P', 60, 0}, {'P', 61, 1}, {'C', 61, 1}, {'P', 100, 1}, {'P', 150, 0}};
    for (const Step &s : steps) {
        gLockAttempts = 0;
        gCounting = true;
        EXPECT_EQ(UPDTSetProgressAt(path.c_str(), s.letter, s.value), 0);
        gCounting = false;
        EXPECT_EQ(gLockAttempts, s.lockAttempts) << s.letter << s.value;
        EXPECT_EQ(ReadFile(path), Record(s.letter, s.value)) << s.letter << s.value;
    }

    int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_SH), 0);
    // The file is held, so the 'R' record is not written and must not count as the last record.
    EXPECT_EQ(UPDTSetProgressAt(path.c_str(), 'R', 0), -2);
    ASSERT_EQ(flock(holder, LOCK_UN), 0);
    close(holder);
    // The same record, refused before, is now written.
    EXPECT_EQ(UPDTSetProgressAt(path.c_str(), 'R', 0), 0);
    EXPECT_EQ(ReadFile(path), "R:0:        ");
}

TEST(UpdateLog, DatedLineAppended)
{
    TempDir dir;
    const std::string path = dir.file("vumoupdate.log");
    WriteFile(path, "old\n");
    UPDTWriteUpdateLogTo(path.c_str(), "Start of the update...");
    UPDTWriteUpdateLogTo(path.c_str(), nullptr);
    const std::string text = ReadFile(path);
    // The file holds "old\n" (4), then a 19-character stamp, a tab, the 22-character text and a
    // newline. The second call with null text adds nothing.
    ASSERT_EQ(text.size(), 4u + 19u + 1u + 22u + 1u) << text;
    const std::string stamp = text.substr(4, 19);
    for (size_t i = 0; i < stamp.size(); ++i) {
        // A '0' in the template marks a place that must hold a digit. Any other character must
        // match exactly, giving year/month/day hour:minute:second.
        char expected = "0000/00/00 00:00:00"[i];
        if (expected == '0')
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
        else
            EXPECT_EQ(stamp[i], expected) << stamp;
    }
    EXPECT_EQ(text.substr(23), "\tStart of the update...\n");
}

TEST(UpdateLog, NullTextCreatesNothing)
{
    TempDir dir;
    const std::string path = dir.file("vumoupdate.log");
    UPDTWriteUpdateLogTo(path.c_str(), nullptr);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(UpdateLog, TrimmedOnlyAboveTenThousandBytes)
{
    TempDir dir;
    // Pairs of size before and after trimming. A log above 10000 bytes is emptied; one of exactly
    // 10000 bytes or less is left alone.
    const std::vector<std::pair<size_t, size_t>> cases = {{10001, 0}, {10000, 10000}, {0, 0}, {20000, 0}};
    for (const auto &[before, after] : cases) {
        const std::string path = dir.file("log" + std::to_string(before));
        WriteFile(path, std::string(before, 'x'));
        UPDTTrimUpdateLogAt(path.c_str());
        EXPECT_EQ(ReadFile(path).size(), after) << before;
    }
    // A missing log stays missing.
    const std::string missing = dir.file("missing.log");
    UPDTTrimUpdateLogAt(missing.c_str());
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
}
