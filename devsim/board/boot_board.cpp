// A board booted for a session; see board_session.h.
#include "devsim/board/board_session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace devsim_board {

namespace {

// qemu in a session of its own, a child of no caller: it outlives the run
// that booted it, and holds none of that run's descriptors (the appliance's
// lock among them). Its process id comes back through the pipe.
[[noreturn]] void Detach(const std::vector<std::string> &argv, const std::string &log, int report)
{
    // Qemu, forked next, inherits this new session; not being its leader, it cannot gain a
    // controlling terminal by opening one.
    setsid();
    const pid_t qemu = fork();
    // The intermediate process writes qemu's pid, or a negative value when fork failed, and exits
    // at once, so qemu is left with no parent among the callers.
    if (qemu != 0) {
        const int pid = static_cast<int>(qemu);
        (void)!write(report, &pid, sizeof pid);
        _exit(qemu < 0 ? 1 : 0);
    }
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Stdin comes from /dev/null and stdout and stderr go to qemu.log, so qemu's own messages end
    // up in that log.
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
        _exit(127);
    // Every inherited descriptor from 3 up is closed, including the report pipe and any lock the
    // caller held, so qemu keeps none of them.
    close_range(3, ~0U, 0);
    std::vector<char *> args;
    for (const auto &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // This is reached only when execvp fails, and the message lands in qemu.log because stderr
    // already points there.
    fprintf(stderr, "%s: %s\n", args[0], strerror(errno));
    _exit(127);
}

} // namespace

bool BootBoard(const std::string &session, const std::string &kernel, const std::string &initrd, int idleSeconds,
               std::string *why)
{
    // Any earlier board is killed and its record removed first, so two boards never write the same
    // share and console.
    StopBoard(session);
    const std::string share = session + "/share";
    mkdir(share.c_str(), 0755);
    // the new board's marks only: the request is handed again by the caller
    for (const char *stale : {"/booted", "/request", "/request.tmp"})
        unlink((share + stale).c_str());
    // Removing the console log lets a fresh boot's output start at offset 0, the offset RunOnBoard
    // uses for a freshly booted board.
    unlink((session + "/console.log").c_str());
    // devsim.idle on the kernel command line passes idleSeconds to the board, and the share is
    // exported over 9p under the tag "board".
    const std::vector<std::string> argv = {"qemu-system-arm",
                                           "-M",
                                           "virt",
                                           "-cpu",
                                           "cortex-a15",
                                           "-smp",
                                           "1",
                                           "-m",
                                           "512",
                                           "-display",
                                           "none",
                                           "-monitor",
                                           "none",
                                           "-serial",
                                           "file:" + session + "/console.log",
                                           "-no-reboot",
                                           "-nic",
                                           "none",
                                           "-kernel",
                                           kernel,
                                           "-initrd",
                                           initrd,
                                           "-append",
                                           "console=ttyAMA0 panic=-1 quiet loglevel=3 rdinit=/init devsim.idle=" +
                                               std::to_string(idleSeconds),
                                           "-fsdev",
                                           "local,id=share,path=" + share + ",security_model=passthrough",
                                           "-device",
                                           "virtio-9p-device,fsdev=share,mount_tag=board"};
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + strerror(errno);
        return false;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        Detach(argv, session + "/qemu.log", report[1]);
    }
    // The write end is closed here so the read sees end of file if the intermediate process dies
    // without writing, instead of blocking.
    close(report[1]);
    int pid = 0;
    // The boot counts as started only when a whole int arrives and is positive; a failed fork in
    // Detach sends a negative pid.
    const bool reported = child > 0 && read(report[0], &pid, sizeof pid) == sizeof pid && pid > 0;
    close(report[0]);
    // Waiting on the intermediate process reaps it, since it exits right after reporting.
    if (child > 0)
        waitpid(child, nullptr, 0);
    if (!reported) {
        *why = "qemu-system-arm could not be started";
        return false;
    }
    // written whole, then renamed: a reader never sees half a record
    const std::string record = std::to_string(pid) + " " + BoardStartTime(pid) + "\n" + kernel + "\n" + initrd + "\n";
    const std::string temporary = session + "/board.tmp";
    FILE *file = fopen(temporary.c_str(), "we");
    bool written = file && fputs(record.c_str(), file) >= 0;
    // A failing fclose also catches buffered writes that never reached the file.
    if (file && fclose(file) != 0)
        written = false;
    if (!written || rename(temporary.c_str(), (session + "/board").c_str()) != 0) {
        *why = "cannot write " + session + "/board";
        return false;
    }
    return true;
}

} // namespace devsim_board
