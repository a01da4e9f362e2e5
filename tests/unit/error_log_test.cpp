// Error record, update-log append and truncate, and the log-line convention.
#include "lib/vlibc_err.h"
#include "lib/vlog.h"
#include "tests/support/log_capture.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace vumo::test;

// The record holds the last code, file and line set; each set replaces all three, and nothing in
// the shown calls resets them.
TEST(ErrorRecord, OnlyOverwrittenNeverCleared)
{
    VLIBCErrSet(ERR_OPEN_FAILED, "first", 10);
    VLIBCErrSet(ERR_WRITE_FAILED, "second", 20);
    EXPECT_EQ(VLIBCErrGet(), ERR_WRITE_FAILED);
    EXPECT_STREQ(VLIBCErrFileGet(), "second");
    EXPECT_EQ(VLIBCErrLineGet(), 20);

    // A successful call in between leaves the last failure in place.
    TempDir dir;
    ASSERT_EQ(VLIBCErrLogAppend(dir.file("log").c_str(), "ok"), 0);
    EXPECT_EQ(VLIBCErrGet(), ERR_WRITE_FAILED);
    EXPECT_STREQ(VLIBCErrFileGet(), "second");
}

TEST(ErrorRecord, CodesKeepTheirNumbers)
{
    // Each code is pinned to a fixed number, so renumbering one in the header fails here; every
    // value shown has a zero low byte.
    EXPECT_EQ(ERR_BUFFER_TOO_SMALL, 0x0100u);
    EXPECT_EQ(ERR_OUT_OF_MEMORY, 0x0200u);
    EXPECT_EQ(ERR_OPEN_FAILED, 0x0900u);
    EXPECT_EQ(ERR_READ_FAILED, 0x0A00u);
    EXPECT_EQ(ERR_WRITE_FAILED, 0x0B00u);
    EXPECT_EQ(ERR_BAD_PARAMETER, 0x0D00u);
    EXPECT_EQ(ERR_NOT_FOUND, 0x2000u);
    EXPECT_EQ(ERR_SEEK_FAILED, 0x2600u);
    EXPECT_EQ(ERR_STAT_FAILED, 0x2700u);
    EXPECT_EQ(ERR_RENAME_FAILED, 0x2800u);
    EXPECT_EQ(ERR_EXEC_FAILED, 0x2A00u);
    EXPECT_EQ(ERR_BAD_PATH, 0x3100u);
    EXPECT_EQ(ERR_OUT_OF_RANGE, 0x3200u);
    EXPECT_EQ(ERR_CHECKSUM_MISMATCH, 0x3800u);
    EXPECT_EQ(ERR_SYSTEM_CALL_FAILED, 0x8100u);
    EXPECT_EQ(ERR_FORK_FAILED, 0x9700u);
    EXPECT_EQ(ERR_WAIT_FAILED, 0xE300u);
}

TEST(ErrLogAppend, AppendsLinesAndLoneNewline)
{
    TempDir dir;
    const auto path = dir.file("vumoupdate.log");
    // Each append writes its text followed by one newline, so "one", "" and "two" give
    // "one\n\ntwo\n", the empty text adding a lone newline.
    ASSERT_EQ(VLIBCErrLogAppend(path.c_str(), "one"), 0);
    ASSERT_EQ(VLIBCErrLogAppend(path.c_str(), ""), 0);
    ASSERT_EQ(VLIBCErrLogAppend(path.c_str(), "two"), 0);
    EXPECT_EQ(ReadFile(path), "one\n\ntwo\n");
}

TEST(ErrLogAppend, BadArgumentsAndMissingDirectory)
{
    TempDir dir;
    // A null path or a null text fails with -1 and records ERR_BAD_PARAMETER, with
    // "err_log_append" as the record's file rather than a source path.
    EXPECT_EQ(VLIBCErrLogAppend(nullptr, "x"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrFileGet(), "err_log_append");
    EXPECT_EQ(VLIBCErrLogAppend(dir.file("x").c_str(), nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETER);

    // The parent directory does not exist: the append fails with ERR_OPEN_FAILED, and the stat
    // below shows the directory was not created.
    const auto missing = dir.file("nodir/log");
    EXPECT_EQ(VLIBCErrLogAppend(missing.c_str(), "x"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPEN_FAILED);
    struct stat st;
    EXPECT_NE(stat(dir.file("nodir").c_str(), &st), 0);
}

TEST(FileTruncate, EmptiesCreatesAndIgnoresNull)
{
    TempDir dir;
    const auto path = dir.file("f");
    WriteFile(path, "some content\n");
    // Truncating an existing file leaves it empty, and a missing file in an existing directory is
    // created.
    VLIBCFileTruncate(path.c_str());
    EXPECT_EQ(ReadFile(path), "");
    const auto created = dir.file("new");
    VLIBCFileTruncate(created.c_str());
    struct stat st;
    EXPECT_EQ(stat(created.c_str(), &st), 0);
    // A null path and a path under a missing directory only have to return without crashing;
    // nothing is checked after them.
    VLIBCFileTruncate(nullptr);
    VLIBCFileTruncate(dir.file("nodir/x").c_str());
}

TEST(LogConvention, ModuleAndLinePrefixAndErrnoText)
{
    ClearLog();
    // errno is set first so that %m in the format expands to the text for ENOENT.
    errno = ENOENT;
    VLOG_ERR("Failed to popen cmd = '%s', errno=%m", "x");
    VLOG_DEBUG("NOT supported volume path: %s", "/home");
    ASSERT_EQ(LogLines().size(), 2u);
    EXPECT_EQ(LogLines()[0].priority, LOG_ERR);
    // LogHas is given N in place of the line number.
    EXPECT_TRUE(LogHas("error_log_test:N Failed to popen cmd = 'x', errno=No such file or directory"));
    EXPECT_TRUE(LogHas("error_log_test:N NOT supported volume path: /home", LOG_DEBUG));
    // __LINE__ - 6 is the line of the VLOG_ERR call, so the raw text must start with
    // "error_log_test:", that line and a space; rfind with position 0 returning 0 tests for that
    // prefix.
    EXPECT_EQ(LogLines()[0].text.rfind("error_log_test:" + std::to_string(__LINE__ - 6) + " ", 0), 0u);
}
