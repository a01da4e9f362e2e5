// devsim's one way to run a program and wait for it; see run_process.h.
#include "devsim/common/run_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace devsim {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed with its scope.
struct OwnedFd {
    int descriptor = -1;
    explicit OwnedFd(int opened) : descriptor(opened) {}
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    ~OwnedFd()
    {
        if (descriptor >= 0)
            close(descriptor);
    }
};

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Waits until the process has exited or limitSeconds have passed since
// start; false on the limit. Its pidfd turns readable the moment it exits,
// so a trial goes on at once instead of at the next tick of a poll loop.
bool AwaitExit(pid_t pid, Clock::time_point start, double limitSeconds)
{
    const OwnedFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    while (true) {
        const double left = limitSeconds - SecondsSince(start);
        if (left <= 0)
            return false;
        const int waitMs = static_cast<int>(std::min(left * 1000 + 1, 60000.0));
        if (pidfd.descriptor >= 0) {
            struct pollfd exited = {pidfd.descriptor, POLLIN, 0};
            if (poll(&exited, 1, waitMs) > 0)
                return true;
            continue; // the limit, or a signal: the loop decides
        }
        // no pidfd (out of descriptors): look again shortly
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid)
            return true;
        usleep(10000);
    }
}

} // namespace

ProcessResult RunProcess(const std::vector<std::string> &argv, const std::string &outPath, const std::string &errPath,
                         double limitSeconds)
{
    ProcessResult result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!outPath.empty())
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!errPath.empty())
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> args;
    for (const auto &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int spawnError = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0) {
        const std::string why = std::string("cannot start ") + args[0] + ": " + strerror(spawnError) + "\n";
        const int fd = errPath.empty() ? -1 : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (write(fd >= 0 ? fd : 2, why.data(), why.size()) < 0) {
            // nowhere left to say it; the status says it all the same
        }
        if (fd >= 0)
            close(fd);
        result.status = 127;
        return result;
    }
    if (limitSeconds > 0 && !AwaitExit(pid, start, limitSeconds)) {
        kill(pid, SIGKILL);
        result.timedOut = true;
    }
    int waitStatus = 0;
    while (waitpid(pid, &waitStatus, 0) < 0) {
        if (errno != EINTR) {
            waitStatus = 0xFF00;
            break;
        }
    }
    result.seconds = SecondsSince(start);
    result.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
    return result;
}

} // namespace devsim
