// Starting programs: fork flags, run-and-wait with exit status and signals,
// SIGCHLD settings, and the popen family.
#include "lib/vlibc_err.h"
#include "lib/vlibc_proc.h"
#include "tests/support/log_capture.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace vumo::test;

namespace {

// Checks both the error code the library last recorded and the module name stored with it. On a
// mismatch the actual code is printed in hex.
void ExpectErr(uint32_t code, const char *module)
{
    EXPECT_EQ(VLIBCErrGet(), code) << std::hex << VLIBCErrGet();
    EXPECT_STREQ(VLIBCErrFileGet(), module);
}

// Sets the SIGCHLD action for one test and puts the old one back.
class ChildSignal {
public:
    // Installs the handler and flags for SIGCHLD with an empty mask and saves the previous action
    // in old_. The destructor puts that action back when the block ends, even after a failed
    // ASSERT returns early.
    ChildSignal(void (*handler)(int), int flags)
    {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = flags;
        sigemptyset(&action.sa_mask);
        sigaction(SIGCHLD, &action, &old_);
    }
    ~ChildSignal() { sigaction(SIGCHLD, &old_, nullptr); }
    // A null new action makes sigaction only report the current one. The tests use this to see
    // whether the library left the caller's SIGCHLD setting as it found it.
    static struct sigaction Current()
    {
        struct sigaction now {};
        sigaction(SIGCHLD, nullptr, &now);
        return now;
    }

private:
    struct sigaction old_ {};
};

// Reads through VLIBCProcFgets in 256-byte pieces until it returns null, which the ProcFgets test
// shows happens at end of stream. Lines longer than 255 characters arrive in several pieces and
// are joined, so the result is the whole remaining text.
std::string ReadAll(FILE *stream)
{
    std::string out;
    char buffer[256];
    while (VLIBCProcFgets(buffer, sizeof buffer, stream) != nullptr)
        out += buffer;
    return out;
}

} // namespace

TEST(ProcExec, ExitStatusSignalAndUnexecutable)
{
    // Each case gives the program, up to two arguments and the value VLIBCExec should return. That
    // value is the child's exit status, or 255 when the program cannot be started.
    struct {
        const char *name;
        const char *path;
        const char *arg1;
        const char *arg2;
        int result;
    } const cases[] = {
        {"true", "/bin/true", nullptr, nullptr, 0},
        {"false", "/bin/false", nullptr, nullptr, 1},
        {"exit 3", "/bin/sh", "-c", "exit 3", 3},
        {"exit 254", "/bin/sh", "-c", "exit 254", 254},
        {"missing program", "/nonexistent/program", nullptr, nullptr, 255},
        {"not executable", "/etc/passwd", nullptr, nullptr, 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VLIBCExec(c.path, c.arg1, c.arg2, nullptr, nullptr), c.result);
    }
    // Killed by a signal: a failure, never a status.
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCExec("/bin/sh", "-c", "kill -9 $$", nullptr, nullptr), -1);
    ExpectErr(ERR_EXEC_FAILED, "proc_execl");
    // Errors from VLIBCExec above and from this direct call are both expected under "proc_execl".
    // The variadic list ends with a null of type const char *, so the callee reads a pointer.
    EXPECT_EQ(VLIBCProcExecl(nullptr, 0, static_cast<const char *>(nullptr)), -1);
    ExpectErr(ERR_BAD_PARAMETER, "proc_execl");
}

TEST(ProcExec, ChildIsPreparedByTheFlags)
{
    TempDir dir;
    const auto out = dir.file("out");
    // The script first sends its own output to the file. It then writes $0 and $1, the working
    // directory, its environment one entry per line, and the targets of descriptors 0 and 2. Last
    // it writes "leader" when field 6 of /proc/$$/stat, its session id, equals its own pid.
    const std::string script = "exec > '" + out +
                               "'; echo \"$0 $1\"; pwd; tr '\\0' '\\n' < /proc/$$/environ;"
                               " readlink /proc/$$/fd/0 /proc/$$/fd/2;"
                               " set -- $(cat /proc/$$/stat); test \"$6\" = $$ && echo leader";
    // Set in the parent only, so its absence from the expected text shows the environment was not
    // passed on.
    setenv("VUMO_TEST_SECRET", "1", 1);
    // The child's environment should hold just PATH, copied from the parent when the parent has
    // one, and nothing otherwise.
    const char *path = std::getenv("PATH");
    EXPECT_EQ(VLIBCExec("/bin/sh", "-c", script.c_str(), "zero", "one"), 0);
    unsetenv("VUMO_TEST_SECRET");
    // sh -c takes $0 and $1 from the fourth and fifth arguments, giving the first line "zero one".
    const std::string expected = std::string("zero one\n/\n") + (path ? "PATH=" + std::string(path) + "\n" : "") +
                                 "/dev/null\n/dev/null\nleader\n";
    EXPECT_EQ(ReadFile(out), expected);

    // Without flags the child inherits directory, environment and streams.
    const std::string plain = "exec > '" + out + "'; pwd; echo ${VUMO_TEST_SECRET:-unset}";
    setenv("VUMO_TEST_SECRET", "kept", 1);
    // Flags 0, so none of the changes checked above happen: the expected text is the test's own
    // directory and the inherited value "kept".
    EXPECT_EQ(VLIBCProcExecl("/bin/sh", 0, "-c", plain.c_str(), static_cast<const char *>(nullptr)), 0);
    unsetenv("VUMO_TEST_SECRET");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(ReadFile(out), std::string(cwd) + "\nkept\n");
}

TEST(ProcExec, StatusReadableWhileChildrenAreReapedAutomatically)
{
    {
        // SA_NOCLDWAIT lets the kernel reap children so no zombie is left to wait for. The library
        // is still expected to return exit status 3, and -1 for the killed child. The caller's
        // flags and handler must be unchanged afterwards.
        ChildSignal reaping(SIG_DFL, SA_NOCLDWAIT);
        EXPECT_EQ(VLIBCExec("/bin/sh", "-c", "exit 3", nullptr, nullptr), 3);
        EXPECT_EQ(VLIBCExec("/bin/sh", "-c", "kill -9 $$", nullptr, nullptr), -1);
        const auto after = ChildSignal::Current();
        EXPECT_TRUE(after.sa_flags & SA_NOCLDWAIT);
        EXPECT_EQ(after.sa_handler, SIG_DFL);
    }
    {
        // An ignored SIGCHLD reaps children just the same on Linux.
        ChildSignal ignoring(SIG_IGN, 0);
        EXPECT_EQ(VLIBCExec("/bin/sh", "-c", "exit 3", nullptr, nullptr), 3);
        EXPECT_EQ(ChildSignal::Current().sa_handler, SIG_IGN);
    }
    {
        ChildSignal plain(SIG_DFL, 0);
        EXPECT_EQ(VLIBCExec("/bin/true", nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_FALSE(ChildSignal::Current().sa_flags & SA_NOCLDWAIT);
    }
}

TEST(ProcFork, ForkCloseIoPutsStreamsOnDevNull)
{
    // The child checks that descriptors 0 to 2 point at /dev/null and lack close-on-exec. Exit
    // code 10 plus the descriptor means readlink failed; 20 plus it means a wrong target or the
    // flag set. A failing status therefore names the descriptor.
    const pid_t pid = VLIBCProcForkCloseIo();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char target[64];
        for (int fd = 0; fd <= 2; ++fd) {
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            // readlink writes no terminator, so one byte is kept free for the one stored after it.
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n < 0)
                _exit(10 + fd);
            target[n] = '\0';
            if (std::strcmp(target, "/dev/null") != 0 || (fcntl(fd, F_GETFD) & FD_CLOEXEC))
                _exit(20 + fd);
        }
        // _exit skips atexit handlers and stdio flushing, so the forked copy of the test process
        // runs no test teardown and repeats no buffered output.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcPopen, OutputArrivesErrorsAreDiscarded)
{
    // The "err" line the shell writes to stderr must not reach the stream. Both its stdin and
    // stderr must point at /dev/null.
    FILE *stream = VLIBCProcPopenl("/bin/sh", "r", "-c",
                                   "echo out; echo err >&2; readlink /proc/$$/fd/0 /proc/$$/fd/2", nullptr);
    ASSERT_NE(stream, nullptr);
    // Other children of the process must not inherit the pipe.
    EXPECT_TRUE(fcntl(fileno(stream), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(ReadAll(stream), "out\n/dev/null\n/dev/null\n");
    const int status = VLIBCProcPclose(stream);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcPopen, RawStatusOfExitSignalAndUnexecutable)
{
    FILE *exits = VLIBCProcPopenl("/bin/sh", "r", "-c", "exit 5", nullptr);
    ASSERT_NE(exits, nullptr);
    int status = VLIBCProcPclose(exits);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;

    FILE *killed = VLIBCProcPopenl("/bin/sh", "r", "-c", "kill -9 $$", nullptr);
    ASSERT_NE(killed, nullptr);
    status = VLIBCProcPclose(killed);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // A program that cannot be started still yields a stream. The stream has no output, and the
    // status shows exit code 127.
    FILE *missing = VLIBCProcPopenl("/nonexistent/program", "r", nullptr);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(ReadAll(missing), "");
    status = VLIBCProcPclose(missing);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;
}

TEST(ProcPopen, SeveralStreamsAndEarlierPipesClosedInChild)
{
    FILE *first = VLIBCProcPopenl("/bin/sh", "r", "-c", "echo first", nullptr);
    ASSERT_NE(first, nullptr);
    // A shell test of whether the first stream's descriptor number is open in the second child.
    // The answer "closed" means that child did not inherit the first pipe.
    const std::string check = "test -e /proc/$$/fd/" + std::to_string(fileno(first)) + " && echo open || echo closed";
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(check.c_str()),
                          nullptr};
    // The argv form: argv[0] is the name the shell sees, and the array ends with a null.
    FILE *second = VLIBCProcPopen("/bin/sh", "r", argv);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ReadAll(second), "closed\n");
    EXPECT_EQ(ReadAll(first), "first\n");
    // Closing in the other order than opening finds each stream's child.
    EXPECT_EQ(VLIBCProcPclose(first), 0);
    EXPECT_EQ(VLIBCProcPclose(second), 0);
    // Already closed: no longer known.
    EXPECT_EQ(VLIBCProcPclose(first), -1);
    ExpectErr(ERR_WAIT_FAILED, "proc_pclose");
}

TEST(ProcPopen, ForeignStreamAndBadArguments)
{
    TempDir dir;
    WriteFile(dir.file("f"), "line\n");
    // The "e" mode flag opens the file with close-on-exec. This stream was not made by the popen
    // family, so VLIBCProcPclose must refuse it and leave it open.
    FILE *foreign = std::fopen(dir.file("f").c_str(), "re");
    ASSERT_NE(foreign, nullptr);
    EXPECT_EQ(VLIBCProcPclose(foreign), -1);
    ExpectErr(ERR_WAIT_FAILED, "proc_pclose");
    // Still open and readable.
    char line[16];
    EXPECT_STREQ(std::fgets(line, sizeof line, foreign), "line\n");
    std::fclose(foreign);

    EXPECT_EQ(VLIBCProcPclose(nullptr), -1);
    ExpectErr(ERR_BAD_PARAMETER, "proc_pclose");
    char *const argv[] = {const_cast<char *>("true"), nullptr};
    EXPECT_EQ(VLIBCProcPopen(nullptr, "r", argv), nullptr);
    ExpectErr(ERR_BAD_PARAMETER, "proc_popen");
    EXPECT_EQ(VLIBCProcPopen("/bin/true", nullptr, argv), nullptr);
    ExpectErr(ERR_BAD_PARAMETER, "proc_popen");
    EXPECT_EQ(VLIBCProcPopen("/bin/true", "r", nullptr), nullptr);
    ExpectErr(ERR_BAD_PARAMETER, "proc_popen");
    // Only read mode is accepted. A write-mode request fails with the same error as the null
    // arguments.
    EXPECT_EQ(VLIBCProcPopen("/bin/true", "w", argv), nullptr);
    ExpectErr(ERR_BAD_PARAMETER, "proc_popen");
    EXPECT_EQ(VLIBCProcPopenl(nullptr, "r", nullptr), nullptr);
    ExpectErr(ERR_BAD_PARAMETER, "proc_popenl");
    EXPECT_EQ(VLIBCProcPopenl("/bin/true", nullptr, nullptr), nullptr);
    ExpectErr(ERR_BAD_PARAMETER, "proc_popenl");
}

TEST(ProcFgets, LinesBadArgumentsAndErrno)
{
    FILE *stream = VLIBCProcPopenl("/bin/sh", "r", "-c", "echo abcdef; echo x", nullptr);
    ASSERT_NE(stream, nullptr);
    char buffer[4];
    // EDOM serves as a marker: a successful read must leave errno untouched.
    errno = EDOM;
    // A 4-byte buffer holds three characters and the terminator, so "abcdef" yields "abc" and
    // leaves "def\n" for later reads.
    EXPECT_EQ(VLIBCProcFgets(buffer, sizeof buffer, stream), buffer);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(errno, EDOM);
    // Sizes 0 and -1, a null buffer and a null stream are all refused without consuming input. The
    // later ReadAll still gets "def\nx\n".
    EXPECT_EQ(VLIBCProcFgets(buffer, 0, stream), nullptr);
    ExpectErr(ERR_BAD_PARAMETER, "proc_fgets");
    EXPECT_EQ(VLIBCProcFgets(buffer, -1, stream), nullptr);
    EXPECT_EQ(VLIBCProcFgets(nullptr, 4, stream), nullptr);
    EXPECT_EQ(VLIBCProcFgets(buffer, 4, nullptr), nullptr);
    ExpectErr(ERR_BAD_PARAMETER, "proc_fgets");
    EXPECT_EQ(ReadAll(stream), "def\nx\n");
    errno = EDOM;
    // At end of stream the call returns null and leaves errno as it was.
    EXPECT_EQ(VLIBCProcFgets(buffer, sizeof buffer, stream), nullptr);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(VLIBCProcPclose(stream), 0);
}
