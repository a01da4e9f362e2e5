// key=value files: reading, atomic rewriting, the line key test, trimming,
// token splitting and the directory probe.
#include "lib/vlibc_conf.h"
#include "lib/vlibc_err.h"
#include "tests/support/log_capture.h"

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vumo::test;
using namespace std::string_literals;

namespace {

// Checks the code and module the library recorded for its last error; the code is printed in hex
// when it differs.
void ExpectErr(uint32_t code, const char *module)
{
    EXPECT_EQ(VLIBCErrGet(), code) << std::hex << VLIBCErrGet();
    EXPECT_STREQ(VLIBCErrFileGet(), module);
}

// Names in the directory without "." and "..", or none when it cannot be opened; tests compare
// against single names, so readdir order does not matter.
std::vector<std::string> DirEntries(const std::string &dir)
{
    std::vector<std::string> names;
    // readdir64: the 32-bit readdir fails on a 64-bit host's file system
    // (directory offsets too large) when the tests run under qemu-arm.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent64 *e = readdir64(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Runs body in a child process, as the unprivileged user "nobody" when we are
// root (permission checks do not apply to root), and returns its exit status.
template <typename Body>
int InChild(Body body, bool unprivileged)
{
    // Flushes every stdio stream so output buffered before fork is not written twice, once by each
    // process.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Groups go first, then gid, then uid: once uid is dropped the process may no longer
        // change its groups; any failure exits 99 so the test sees a status of its own.
        if (unprivileged && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(99);
        // _exit skips atexit handlers and the test framework's teardown in the child; the body's
        // return becomes the exit status.
        _exit(body());
    }
    int status = 0;
    // -1 when fork or waitpid fails.
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    // A child killed by a signal reports 128 plus the signal number, as shells do.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct GetCase {
    const char *name;
    std::string content;
    const char *key;
    // The getter's return: value length plus one when found, e.g. "value" gives 6 and an empty
    // value 1; 0 when the key is absent.
    int32_t result;
    const char *value; // expected value when result > 0
};

} // namespace

TEST(FileGetKeyValue, FormatRules)
{
    // A bare "key=" counts as absent while "key= " yields an empty value; a 3 MB first line is
    // skipped without losing the next one.
    const std::vector<GetCase> cases = {
        {"plain", "a=1\nkey=value\n", "key", 6, "value"},
        {"blanks and quotes", "key = \"a b\"\n", "key", 4, "a b"},
        {"blanks inside kept", "key=  x  y \t\r\n", "key", 5, "x  y"},
        {"two quotes alone", "key=\"\"\n", "key", 1, ""},
        {"lone quote kept", "key=\"\n", "key", 2, "\""},
        {"single quotes kept", "key='v'\n", "key", 4, "'v'"},
        {"only one quote pair", "key=\"\"v\"\"\n", "key", 4, "\"v\""},
        {"equals in value", "key=a=b=c\n", "key", 6, "a=b=c"},
        {"first of two wins", "key=first\nkey=second\n", "key", 6, "first"},
        {"quoted key", "\"key\"=v\n", "key", 2, "v"},
        {"last line without newline", "a=1\nkey=end", "key", 4, "end"},
        {"crlf line", "key=v\r\n", "key", 2, "v"},
        {"case sensitive", "KEY=v\n", "key", 0, nullptr},
        {"nothing after equals", "key=\nkey=later\n", "key", 0, nullptr},
        {"nothing after equals at end", "key=", "key", 0, nullptr},
        {"blank after equals is empty value", "key= \n", "key", 1, ""},
        {"hash comment", "#key=1\nkey=2\n", "key", 2, "2"},
        {"semicolon comment", ";key=1\n", "key", 0, nullptr},
        {"blank before hash is not a comment", " #key=1\n", "#key", 2, "1"},
        {"line starting with equals", "=key\n", "key", 0, nullptr},
        {"line without equals", "key\n", "key", 0, nullptr},
        {"prefix of a longer key", "keyx=1\nke=2\n", "key", 0, nullptr},
        {"empty file", "", "key", 0, nullptr},
        {"nul bytes and junk", "\x01\xff\0\0garbage\n=\n==\n\nkey=ok\n"s, "key", 3, "ok"},
        {"megabyte line first", std::string(3 << 20, 'x') + "\nkey=v\n", "key", 2, "v"},
    };
    TempDir dir;
    const auto path = dir.file("conf");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path, c.content);
        char buffer[64];
        // Filled with '@' so a miss can be shown to leave the buffer untouched.
        std::memset(buffer, '@', sizeof buffer);
        EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), c.key, buffer, sizeof buffer, 0), c.result);
        if (c.result > 0) {
            EXPECT_STREQ(buffer, c.value);
        } else {
            // Every miss records ERR_NOT_FOUND for the getter and leaves buffer[0] as it was.
            ExpectErr(ERR_NOT_FOUND, "file_get_key_value");
            EXPECT_EQ(buffer[0], '@');
        }
    }
}

TEST(FileGetKeyValue, LengthQueryAndBufferSizes)
{
    TempDir dir;
    const auto path = dir.file("conf");
    WriteFile(path, "key=\"12345\"\n");
    // A null buffer with size 0 only asks the length: 5 characters plus the terminator give 6.
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "key", nullptr, 0, 0), 6);

    char buffer[8];
    std::memset(buffer, '@', sizeof buffer);
    // Room for the characters but not the terminator.
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "key", buffer, 5, 0), -1);
    ExpectErr(ERR_BUFFER_TOO_SMALL, "file_get_key_value");
    EXPECT_EQ(buffer[0], '@');
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "key", buffer, 0, 0), -1);
    ExpectErr(ERR_BUFFER_TOO_SMALL, "file_get_key_value");

    // Exactly six bytes fit; buffer[6] keeps its '@', so nothing is written past the terminator.
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "key", buffer, 6, 0), 6);
    EXPECT_STREQ(buffer, "12345");
    EXPECT_EQ(buffer[6], '@');
}

TEST(FileGetKeyValue, BadArgumentsAndUnreadableFiles)
{
    TempDir dir;
    const auto path = dir.file("conf");
    WriteFile(path, "key=v\n");
    char buffer[8];
    struct {
        const char *path;
        const char *key;
        char *buffer;
        int32_t size;
        int32_t flags;
    } const bad[] = {
        {nullptr, "key", buffer, 8, 0},
        {path.c_str(), nullptr, buffer, 8, 0},
        {path.c_str(), "key", buffer, 8, -1},
        {path.c_str(), "key", nullptr, 8, 0},
    };
    // Flags of -1 and a null buffer with a nonzero size are bad parameters, unlike the length
    // query with size 0.
    for (const auto &b : bad) {
        EXPECT_EQ(VLIBCFileGetKeyValue(b.path, b.key, b.buffer, b.size, b.flags), -1);
        ExpectErr(ERR_BAD_PARAMETER, "file_get_key_value");
    }
    // A missing file is an open failure, not an absent key.
    EXPECT_EQ(VLIBCFileGetKeyValue(dir.file("missing").c_str(), "key", buffer, 8, 0), -1);
    ExpectErr(ERR_OPEN_FAILED, "file_get_key_value");
    // A directory opens but cannot be read: an error, not an absent key.
    EXPECT_EQ(VLIBCFileGetKeyValue(dir.path().c_str(), "key", buffer, 8, 0), -1);
    ExpectErr(ERR_READ_FAILED, "file_get_key_value");
}

TEST(FileSetKeyValue, ReplacesAppendsAndCreates)
{
    struct {
        const char *name;
        std::string before;
        const char *format;
        std::string after;
    } const cases[] = {
        {"replace in place", "a=1\nkey=old\nb=2\n", nullptr, "a=1\nkey=new\nb=2\n"},
        {"later duplicates dropped", "key=1\na=1\n key = 2\nkey=3", nullptr, "key=new\na=1\n"},
        {"append", "a=1\n", nullptr, "a=1\nkey=new\n"},
        {"append after last line without newline", "a=1", nullptr, "a=1\nkey=new\n"},
        {"empty file", "", nullptr, "key=new\n"},
        {"comments kept and not matched", "#key=1\n;key=2\n", nullptr, "#key=1\n;key=2\nkey=new\n"},
        {"quoted format", "key=\"old\"\n", "%s=\"%s\"\n", "key=\"new\"\n"},
        {"other lines byte for byte", "x\0y\xff\r\n\n  junk  \n"s, nullptr,
         "x\0y\xff\r\n\n  junk  \nkey=new\n"s},
    };
    TempDir dir;
    const auto path = dir.file("conf");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path, c.before);
        // Success returns 1; a null format writes "key=value" and a newline.
        EXPECT_EQ(VLIBCFileSetKeyValue(path.c_str(), "key", "new", c.format), 1);
        EXPECT_EQ(ReadFile(path), c.after);
        // Only conf remains after each rewrite: the temporary file never outlives the call.
        EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"conf"});
    }

    const auto created = dir.file("created");
    EXPECT_EQ(VLIBCFileSetKeyValue(created.c_str(), "extramsg", "a \"b\"", "%s=\"%s\"\n"), 1);
    // The value goes in verbatim: inner quotes are not escaped.
    EXPECT_EQ(ReadFile(created), "extramsg=\"a \"b\"\"\n");
    // Only one pair of quotes is removed on reading.
    char buffer[16];
    // Reading strips the outer pair only, leaving five characters, hence 6.
    EXPECT_EQ(VLIBCFileGetKeyValue(created.c_str(), "extramsg", buffer, sizeof buffer, 0), 6);
    EXPECT_STREQ(buffer, "a \"b\"");
}

TEST(FileSetKeyValue, KeepsModeAndOwner)
{
    TempDir dir;
    const auto path = dir.file("conf");
    // Setuid, setgid and sticky bits survive the rewrite along with the permission bits.
    for (mode_t mode : {0600, 0644, 0755, 04750, 02711, 06755, 01644}) {
        SCOPED_TRACE(mode);
        WriteFile(path, "key=old\n");
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), "key", "new", nullptr), 1);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(ReadFile(path), "key=new\n");
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "changing the owner needs root";
    // Our own file keeps its group.
    WriteFile(path, "key=old\n");
    // Root's own file with a foreign group keeps that group and its 0640 mode.
    ASSERT_EQ(chown(path.c_str(), 0, 5678), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), "key", "new", nullptr), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Another user's file keeps owner, group and mode where only root can
    // write the directory; on shared ground it is replaced by one of root's
    // whose mode that user did not choose.
    struct Row {
        mode_t dirMode;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    // Where only root can write the directory (0700, 0755) the file keeps 1234:5678 and 06777;
    // where others may write it (0777, 01777, 0775) it becomes root:root 0644.
    for (const Row &row : {Row{0700, 1234, 5678, 06777}, Row{0755, 1234, 5678, 06777}, Row{0777, 0, 0, 0644},
                           Row{01777, 0, 0, 0644}, Row{0775, 0, 0, 0644}}) {
        SCOPED_TRACE(row.dirMode);
        const std::string sub = dir.file("sub");
        const std::string file = sub + "/conf";
        // mkdir's mode is narrowed by the umask, so chmod then sets the row's exact mode.
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        ASSERT_EQ(chmod(sub.c_str(), row.dirMode), 0);
        WriteFile(file, "key=old\n");
        ASSERT_EQ(chown(file.c_str(), 1234, 5678), 0);
        ASSERT_EQ(chmod(file.c_str(), 06777), 0);
        ASSERT_EQ(VLIBCFileSetKeyValue(file.c_str(), "key", "newer", nullptr), 1);
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, row.uid);
        EXPECT_EQ(st.st_gid, row.gid);
        EXPECT_EQ(st.st_mode & 07777, row.mode);
        EXPECT_EQ(ReadFile(file), "key=newer\n");
        // Removed so the next row's mkdir finds no directory.
        ASSERT_EQ(unlink(file.c_str()), 0);
        ASSERT_EQ(rmdir(sub.c_str()), 0);
    }
}

// What another user may put at the name of a file that is rewritten: a link
// is never followed (its target keeps its content), and a FIFO, device or
// directory is refused without blocking on it. The getter reads regular
// files only, for the same reason.
TEST(FileSetKeyValue, LinksAndOtherFilesAtTheName)
{
    TempDir dir;
    const auto target = dir.file("target");
    WriteFile(target, "secret=1\n");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    const auto link = dir.file("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const auto dangling = dir.file("dangling");
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);
    const auto fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    char buffer[16];
    for (const std::string &name : {link, dangling, fifo, std::string("/dev/null")}) {
        SCOPED_TRACE(name);
        // Links, dangling or not, a FIFO and a device are all refused as open failures without
        // blocking.
        EXPECT_EQ(VLIBCFileSetKeyValue(name.c_str(), "size", "1", nullptr), -1);
        ExpectErr(ERR_OPEN_FAILED, "file_set_key_value");
    }
    EXPECT_EQ(ReadFile(target), "secret=1\n");
    // The dangling link's target was not created by the attempt.
    EXPECT_FALSE(access(dir.file("nowhere").c_str(), F_OK) == 0);
    for (const std::string &name : {fifo, std::string("/dev/zero")}) {
        // The getter also refuses a FIFO and a device.
        EXPECT_EQ(VLIBCFileGetKeyValue(name.c_str(), "size", buffer, sizeof(buffer), 0), -1) << name;
        ExpectErr(ERR_OPEN_FAILED, "file_get_key_value");
    }
    // A link the reader was given on purpose is read.
    EXPECT_EQ(VLIBCFileGetKeyValue(link.c_str(), "secret", buffer, sizeof(buffer), 0), 2);
}

TEST(FileSetKeyValue, FailureLeavesFileAndNoTemporary)
{
    TempDir dir;
    // Lets the unprivileged children below enter the directory.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // Over 64 KB, so a rewrite runs past the 4096-byte file size limit.
    const std::string original = "a=1\nkey=old\n" + std::string(64 << 10, 'z') + "\n";

    // A write that fails after the temporary file exists (file size limit).
    const auto path = dir.file("conf");
    WriteFile(path, original);
    const int written = InChild(
        [&] {
            // Ignoring SIGXFSZ makes the oversized write fail with an error instead of killing the
            // child.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
            if (VLIBCFileSetKeyValue(path.c_str(), "key", "new", nullptr) != -1)
                return 1;
            return VLIBCErrGet() == ERR_WRITE_FAILED ? 0 : 2;
        },
        false);
    // The child returns 0 only when the setter answered -1 with ERR_WRITE_FAILED.
    EXPECT_EQ(written, 0);
    EXPECT_EQ(ReadFile(path), original);
    // The half-written temporary file is gone again.
    EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"conf"});

    // No temporary file can be made in a read-only directory.
    const auto locked = dir.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    WriteFile(locked + "/conf", original);
    ASSERT_EQ(chmod((locked + "/conf").c_str(), 0666), 0);
    // The file stays writable but the directory does not, so no temporary file can be made beside
    // it.
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    const int tempFailed = InChild(
        [&] {
            if (VLIBCFileSetKeyValue((locked + "/conf").c_str(), "key", "new", nullptr) != -1)
                return 1;
            return VLIBCErrGet() == ERR_OPEN_FAILED ? 0 : 2;
        },
        true);
    EXPECT_EQ(tempFailed, 0);
    EXPECT_EQ(ReadFile(locked + "/conf"), original);
    EXPECT_EQ(DirEntries(locked), std::vector<std::string>{"conf"});

    // A file that exists but cannot be read is not recreated from scratch.
    const auto unreadable = dir.file("unreadable");
    WriteFile(unreadable, original);
    // Write-only: the unprivileged child can neither read it nor rebuild it.
    ASSERT_EQ(chmod(unreadable.c_str(), 0222), 0);
    const int notTruncated = InChild(
        [&] {
            if (VLIBCFileSetKeyValue(unreadable.c_str(), "key", "new", nullptr) != -1)
                return 1;
            return VLIBCErrGet() == ERR_OPEN_FAILED ? 0 : 2;
        },
        true);
    EXPECT_EQ(notTruncated, 0);
    // Restores read permission so the parent can confirm the content is intact.
    ASSERT_EQ(chmod(unreadable.c_str(), 0644), 0);
    EXPECT_EQ(ReadFile(unreadable), original);
}

TEST(FileSetKeyValue, BadArgumentsDirectoriesAndMissingDirectory)
{
    TempDir dir;
    const auto path = dir.file("conf");
    EXPECT_EQ(VLIBCFileSetKeyValue(nullptr, "k", "v", nullptr), -1);
    ExpectErr(ERR_BAD_PARAMETER, "file_set_key_value");
    EXPECT_EQ(VLIBCFileSetKeyValue(path.c_str(), nullptr, "v", nullptr), -1);
    ExpectErr(ERR_BAD_PARAMETER, "file_set_key_value");
    EXPECT_EQ(VLIBCFileSetKeyValue(path.c_str(), "k", nullptr, nullptr), -1);
    ExpectErr(ERR_BAD_PARAMETER, "file_set_key_value");

    // A directory given as the file is refused as an open failure.
    EXPECT_EQ(VLIBCFileSetKeyValue(dir.path().c_str(), "k", "v", nullptr), -1);
    ExpectErr(ERR_OPEN_FAILED, "file_set_key_value");
    // A missing parent directory fails the same way and creates nothing.
    EXPECT_EQ(VLIBCFileSetKeyValue(dir.file("nodir/conf").c_str(), "k", "v", nullptr), -1);
    ExpectErr(ERR_OPEN_FAILED, "file_set_key_value");
    EXPECT_TRUE(DirEntries(dir.path()).empty());

    // A name that opens but leaves no room for the temporary file's suffix.
    std::string longPath = dir.path();
    // Pads with repeated slashes to 4090 characters in all; the name still resolves to conf, so it
    // opens, and the later check shows conf unchanged.
    longPath += std::string(4090 - longPath.size() - 4, '/') + "conf";
    WriteFile(path, "k=1\n");
    EXPECT_EQ(VLIBCFileSetKeyValue(longPath.c_str(), "k", "v", nullptr), -1);
    ExpectErr(ERR_OPEN_FAILED, "file_set_key_value");
    EXPECT_EQ(ReadFile(path), "k=1\n");
}

TEST(FileLineKeyMatch, SplitsAtFirstEquals)
{
    struct {
        const char *line;
        const char *key;
        int match;
    } const cases[] = {
        {"key=v", "key", 1},       {" key =v", "key", 1},   {"\"key\"=v", "key", 1},
        {"key", "key", 1},         {"=key=v", "key", 1},    {"#key=v", "key", 0},
        {";key=v", "key", 0},      {" #key=v", "#key", 1},  {"Key=v", "key", 0},
        {"k ey=v", "k ey", 1},     {"", "key", 0},          {"===", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The matcher takes a writable char *, so each case gets its own copy.
        std::string copy = c.line;
        EXPECT_EQ(VLIBCFileLineKeyMatch(copy.data(), c.key), c.match);
    }
    char line[] = "key=v";
    // A null line or key answers 0 and records a bad parameter.
    EXPECT_EQ(VLIBCFileLineKeyMatch(nullptr, "key"), 0);
    ExpectErr(ERR_BAD_PARAMETER, "file_line_key_match");
    EXPECT_EQ(VLIBCFileLineKeyMatch(line, nullptr), 0);
    ExpectErr(ERR_BAD_PARAMETER, "file_line_key_match");
}

TEST(StrTrimSpace, BlanksAndOnePairOfQuotes)
{
    struct {
        const char *in;
        const char *out;
    } const cases[] = {
        {"  a b \t\r\n", "a b"}, {"\"a b\"", "a b"},   {" \"\" ", ""},     {"\"", "\""},
        {"\"\"x\"\"", "\"x\""},  {"'a'", "'a'"},       {" \t\r\n", ""},    {"", ""},
        {"\va\f", "\va\f"},      {"\"a", "\"a"},       {"x", "x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::string inPlace = c.in;
        // The return is the trimmed length; space, tab, CR and LF are trimmed, vertical tab and
        // form feed kept.
        EXPECT_EQ(VLIBCStrTrimSpace(inPlace.data(), nullptr), static_cast<int>(std::strlen(c.out)));
        EXPECT_STREQ(inPlace.c_str(), c.out);
        std::string same = c.in;
        // An output equal to the input trims in place like a null output.
        EXPECT_EQ(VLIBCStrTrimSpace(same.data(), same.data()), static_cast<int>(std::strlen(c.out)));
        EXPECT_STREQ(same.c_str(), c.out);
        std::string source = c.in;
        char out[32];
        EXPECT_EQ(VLIBCStrTrimSpace(source.data(), out), static_cast<int>(std::strlen(c.out)));
        EXPECT_STREQ(out, c.out);
        // With a separate output the source stays unchanged.
        EXPECT_EQ(source, c.in);
    }
    char text[] = " abc ";
    EXPECT_EQ(VLIBCStrTrimSpace(nullptr, text), -1);
    ExpectErr(ERR_BAD_PARAMETER, "str_trim_space");
    // An output inside the source other than its start is a bad parameter; text + 5, at the
    // terminator, is refused too and text stays as it was.
    EXPECT_EQ(VLIBCStrTrimSpace(text, text + 1), -1);
    ExpectErr(ERR_BAD_PARAMETER, "str_trim_space");
    EXPECT_EQ(VLIBCStrTrimSpace(text, text + 5), -1);
    EXPECT_STREQ(text, " abc ");
}

TEST(StrSep, SkipsEmptyTokens)
{
    // Unlike strsep, runs of delimiters yield no empty tokens: only "a" and "b".
    char text[] = "==a==b=";
    char *cursor = text;
    EXPECT_STREQ(VLIBCStrSep(&cursor, "="), "a");
    EXPECT_STREQ(VLIBCStrSep(&cursor, "="), "b");
    EXPECT_EQ(VLIBCStrSep(&cursor, "="), nullptr);
    // The cursor becomes null after the last token, and later calls keep answering null.
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(VLIBCStrSep(&cursor, "="), nullptr);
    EXPECT_EQ(VLIBCStrSep(nullptr, "="), nullptr);
    char other[] = "x";
    cursor = other;
    EXPECT_EQ(VLIBCStrSep(&cursor, nullptr), nullptr);
    // Null delimiters answer null and leave the cursor where it was.
    EXPECT_EQ(cursor, other);
}

TEST(FileCheckDir, AbsoluteDirectoriesOnly)
{
    TempDir dir;
    WriteFile(dir.file("file"), "");
    ClearLog();
    // Only an existing directory answers 1; a file or a missing name answers 0 without logging.
    EXPECT_EQ(VLIBCFileCheckDir(dir.path().c_str()), 1);
    EXPECT_EQ(VLIBCFileCheckDir(dir.file("file").c_str()), 0);
    EXPECT_EQ(VLIBCFileCheckDir(dir.file("missing").c_str()), 0);
    EXPECT_TRUE(LogLines().empty());

    // Null, empty, "/" and relative names answer 0, record a bad parameter and log it with the
    // recorded source line.
    for (const char *bad : {static_cast<const char *>(nullptr), "", "/", "tmp", "./x"}) {
        ClearLog();
        EXPECT_EQ(VLIBCFileCheckDir(bad), 0);
        ExpectErr(ERR_BAD_PARAMETER, "file_check_dir");
        const std::string expected = "file_check_dir:N Parameters error. [0x0D00 file_check_dir:" +
                                     std::to_string(VLIBCErrLineGet()) + "]";
        EXPECT_TRUE(LogHas(expected)) << (LogLines().empty() ? "" : LogLines()[0].text);
    }
}
