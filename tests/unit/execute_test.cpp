// The command runner: how a shell call's wait status is read.
#include "core/execute.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vumo::test;

namespace {

// "execute:N UPDTExecute(12): ..." -> "execute:N UPDTExecute(N): ..."
std::vector<std::string> Texts()
{
    std::vector<std::string> out;
    for (std::string text : ScrubbedTexts()) {
        const std::string tag = "UPDTExecute(";
        size_t at = text.find(tag);
        if (at != std::string::npos) {
            size_t from = at + tag.size();
            // If no ')' follows, to is npos, so the replace covers the rest of the text and leaves
            // only "N" after the tag.
            size_t to = text.find(')', from);
            text.replace(from, to - from, "N");
        }
        out.push_back(text);
    }
    return out;
}

} // namespace

TEST(Execute, SuccessLogsNothing)
{
    ClearLog();
    // "true" exits 0 and a null command returns -1, and neither writes a log line.
    EXPECT_EQ(UPDTExecute("true"), 0);
    EXPECT_EQ(UPDTExecute(nullptr), -1);
    EXPECT_TRUE(LogLines().empty());
}

TEST(Execute, ExitCodeFails)
{
    ClearLog();
    // Any nonzero exit gives -1 and logs the exit code, for 1 and 200 alike.
    EXPECT_EQ(UPDTExecute("exit 1"), -1);
    EXPECT_EQ(UPDTExecute("exit 200"), -1);
    EXPECT_EQ(Texts(), (std::vector<std::string>{
                           "execute:N UPDTExecute(N): failed to execute cmd=[exit 1], ret = 1",
                           "execute:N UPDTExecute(N): failed to execute cmd=[exit 200], ret = 200",
                       }));
}

TEST(Execute, CommandKilledBySignalFails)
{
    ClearLog();
    // $$ is the shell's own pid, so the shell kills itself and the log reports the signal instead
    // of an exit code.
    EXPECT_EQ(UPDTExecute("kill -9 $$"), -1);
    EXPECT_EQ(UPDTExecute("kill -TERM $$"), -1);
    EXPECT_EQ(Texts(), (std::vector<std::string>{
                           "execute:N UPDTExecute(N): failed to execute cmd=[kill -9 $$], killed by signal 9",
                           "execute:N UPDTExecute(N): failed to execute cmd=[kill -TERM $$], killed by signal 15",
                       }));
}

TEST(Execute, ShellExitCode)
{
    struct Case {
        int status;
        int code;
    };
    // Statuses are raw wait values: the exit code sits in the high byte, so 32 << 8 gives 32; a
    // signal gives 128 plus its number, 9 giving 137 and 15 giving 143; -1 gives 255.
    const std::vector<Case> cases = {
        {0, 0},        // exited 0
        {1 << 8, 1},   // exited 1
        {32 << 8, 32}, // mount's "mount failure"
        {9, 137},      // killed by SIGKILL: never 0
        {15, 143},     // killed by SIGTERM
        {-1, 255},     // no shell
    };
    for (const Case &c : cases)
        EXPECT_EQ(UPDTShellExitCode(c.status), c.code) << c.status;
}

// A name from outside the program that is not a plain path never reaches the
// shell: the command does not run and the refusal shows the name safely.
TEST(Execute, NamesThatAreNotPlainAreRefused)
{
    TempDir dir;
    const std::string canary = dir.file("ran");
    const std::string command = "touch " + canary;
    struct Case {
        const char *name;
        const char *shown;
    };
    const std::vector<Case> cases = {
        {"x;touch y", "x;touch y"}, {"$(id)", "$(id)"}, {"`id`", "`id`"},
        {"a\nb", "a\\x0Ab"},        {"-rf", "-rf"},     {"a b", "a b"},
    };
    for (const Case &c : cases) {
        ClearLog();
        // One refused name fails the call even after a plain one, and each status read has its own
        // failure value: 255 for kExitCode, -1 for kRaw and kExecute.
        EXPECT_EQ(UPDTRunShell(command.c_str(), UPDTStatusRead::kExitCode, {"plain", c.name}), 255) << c.name;
        EXPECT_EQ(UPDTRunShell(command.c_str(), UPDTStatusRead::kRaw, {c.name}), -1) << c.name;
        EXPECT_EQ(UPDTRunShell(command.c_str(), UPDTStatusRead::kExecute, {c.name}), -1) << c.name;
        // The canary's absence shows the touch command never ran.
        EXPECT_EQ(access(canary.c_str(), F_OK), -1) << c.name;
        // The newline is shown escaped as \x0A, while every other name appears as given.
        EXPECT_TRUE(LogHas(std::string("execute:N refused to run a command with the name [") + c.shown + "]"))
            << c.name;
    }
    // A path with '/', '@' and '.' counts as plain, so the command runs, exits 0 and creates the
    // canary.
    EXPECT_EQ(UPDTRunShell(command.c_str(), UPDTStatusRead::kExitCode, {"/volume1/upd@te/rd.bin"}), 0);
    EXPECT_EQ(access(canary.c_str(), F_OK), 0);
}
