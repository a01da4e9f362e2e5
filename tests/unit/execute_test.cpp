// The command runner: how a shell call's wait status is read.
#include "tests/support/log_capture.h"
#include "updater/execute.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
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
    EXPECT_EQ(UPDTExecute("true"), 0);
    EXPECT_EQ(UPDTExecute(nullptr), -1);
    EXPECT_TRUE(LogLines().empty());
}

TEST(Execute, ExitCodeFails)
{
    ClearLog();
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
