#include "devsim/common/power.h"

#include "devsim/common/read_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace devsim {
namespace {

// Dead: no such process, or a zombie nobody has reaped yet.
bool Gone(pid_t pid)
{
    for (int i = 0; i < 200; ++i) {
        std::string stat;
        if (!ReadFile("/proc/" + std::to_string(pid) + "/stat", &stat))
            return true;
        size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The run joins its group (a cgroup as root, a process group otherwise) and
// starts a child; a cut from outside kills both, and every daemon sharing
// the file sees the power off.
TEST(PowerLine, ACutKillsTheRunAndTurnsThePowerOffForEveryone)
{
    char path[] = "/tmp/power.XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(2, ::write(fd, "1\n", 2));
    ::close(fd);
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        std::string why;
        if (JoinRun(path, &why) != 0)
            ::_exit(1);
        pid_t child = ::fork();
        if (child == 0) {
            ::pause();
            ::_exit(0);
        }
        if (::write(ready[1], &child, sizeof child) != sizeof child)
            ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    pid_t child = 0;
    ASSERT_EQ(ssize_t(sizeof child), ::read(ready[0], &child, sizeof child));
    PowerLine cutter, other;
    ASSERT_TRUE(cutter.Open(path));
    ASSERT_TRUE(other.Open(path));
    EXPECT_TRUE(other.On());
    EXPECT_TRUE(other.RunStarted());
    cutter.Cut(0);
    int status = 0;
    ASSERT_EQ(run, ::waitpid(run, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(Gone(child)) << "the run's child outlived the cut";
    EXPECT_FALSE(other.On());
    EXPECT_EQ(0, ReleaseRun(path));
    ::unlink(path);
}

} // namespace
} // namespace devsim
