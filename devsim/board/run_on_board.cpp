// A run on the session's board; see board_session.h.
#include "devsim/board/board_session.h"

#include "devsim/common/read_file.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devsim_board {

namespace {

using Clock = std::chrono::steady_clock;

// A kernel that has not started init within this long is not going to.
constexpr double kBootSeconds = 60;
// A board left without a run this long powers off: sessions outlive their
// runs, never their owner by much.
constexpr int kSessionIdleSeconds = 120, kOnceIdleSeconds = 10;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

bool Exists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool WriteWhole(const std::string &path, const std::string &text)
{
    const std::string temporary = path + ".tmp";
    FILE *file = fopen(temporary.c_str(), "we");
    bool written = file && fputs(text.c_str(), file) >= 0;
    if (file && fclose(file) != 0)
        written = false;
    return written && rename(temporary.c_str(), path.c_str()) == 0;
}

// The last two lines the board or qemu said, for a reason.
std::string ConsoleTail(const std::string &session)
{
    std::string tail;
    for (const char *name : {"/console.log", "/qemu.log"}) {
        std::string text;
        devsim::ReadFile(session + name, &text);
        size_t end = text.size(), lines = 0;
        while (end > 0 && lines < 2) {
            while (end > 0 && text[end - 1] == '\n')
                --end;
            const size_t start = text.rfind('\n', end ? end - 1 : 0);
            const size_t from = start == std::string::npos || end == 0 ? 0 : start + 1;
            if (end > from) {
                tail = text.substr(from, end - from) + (tail.empty() ? "" : " ") + tail;
                ++lines;
            }
            end = from;
        }
        if (!tail.empty())
            break;
    }
    return tail.empty() ? "no console output" : tail;
}

// The first sign of a kernel in trouble in the console past offset, or "".
std::string KernelTrouble(const std::string &session, size_t offset)
{
    std::string text;
    devsim::ReadFile(session + "/console.log", &text);
    if (offset >= text.size())
        return "";
    for (const char *sign : {"Kernel panic", "Internal error: Oops", "BUG: "}) {
        const size_t at = text.find(sign, offset);
        if (at == std::string::npos)
            continue;
        const size_t start = text.rfind('\n', at);
        const size_t end = text.find('\n', at);
        return text.substr(start == std::string::npos ? 0 : start + 1,
                           (end == std::string::npos ? text.size() : end) -
                               (start == std::string::npos ? 0 : start + 1));
    }
    return "";
}

// The status the board wrote, complete (a number and its newline), or -1.
int Status(const std::string &path)
{
    std::string text;
    if (!devsim::ReadFile(path, &text, 16) || text.size() < 2 || text.back() != '\n')
        return -1;
    char *end = nullptr;
    const long status = strtol(text.c_str(), &end, 10);
    return end && *end == '\n' && status >= 0 && status <= 255 ? static_cast<int>(status) : -1;
}

size_t FileSize(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// What the board's progress bar has added since the last call, to stderr.
void CopyProgress(const std::string &path, off_t &offset)
{
    Fd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return;
    char buffer[4096];
    for (ssize_t n; (n = pread(in.get(), buffer, sizeof buffer, offset)) > 0; offset += n)
        (void)!write(2, buffer, static_cast<size_t>(n));
}

} // namespace

BoardResult RunOnBoard(const BoardRun &request)
{
    BoardResult result;
    const std::string &session = request.session, share = session + "/share", dir = share + "/" + request.run;
    // one run at a time on a board; a second caller waits its turn
    Fd lock(open((session + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.get() < 0 || flock(lock.get(), LOCK_EX) != 0) {
        result.reason = "cannot lock " + session;
        return result;
    }
    const auto start = Clock::now();
    auto seconds = [](Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); };
    const std::string active = session + "/active";
    const Board board = FindBoard(session);
    // a run whose caller went away (killed at its time limit) may still
    // hold the board: it is not to be trusted with the next
    const bool reuse =
        board.pid > 0 && board.kernel == request.kernel && board.initrd == request.initrd && !Exists(active);
    auto fail = [&](const std::string &reason) {
        StopBoard(session);
        unlink(active.c_str());
        result.status = 125;
        result.reason = reason;
        return result;
    };
    auto boot = [&]() {
        std::string why;
        return BootBoard(session, request.kernel, request.initrd, request.once ? kOnceIdleSeconds : kSessionIdleSeconds,
                         &why)
                   ? std::string()
                   : why;
    };
    Clock::time_point booted = start;
    bool fresh = !reuse;
    if (fresh) {
        const std::string why = boot();
        if (!why.empty())
            return fail(why);
    }
    size_t consoleOffset = fresh ? 0 : FileSize(session + "/console.log");
    if (!WriteWhole(active, request.run + "\n") || !WriteWhole(share + "/request", request.run + "\n"))
        return fail("cannot hand the run to the board in " + share);
    off_t progressOffset = 0;
    bool retried = false;
    // a caller killed at its own time limit leaves us to another parent:
    // its run is over, and so is the board that holds it
    const pid_t parent = getppid();
    int status = -1;
    while ((status = Status(dir + "/status")) < 0) {
        if (request.progress)
            CopyProgress(dir + "/progress.out", progressOffset);
        const bool up = FindBoard(session).pid > 0, hasBooted = Exists(share + "/booted");
        std::string crash;
        // a reason is taken whole: its line ended (or as much as is read)
        if (devsim::ReadFile(dir + "/crash", &crash, 300) && !crash.empty() &&
            (crash.back() == '\n' || crash.size() >= 300)) {
            while (!crash.empty() && crash.back() == '\n')
                crash.pop_back();
            return fail("crash inside the board: " + crash);
        }
        if (!up) {
            if (!hasBooted && fresh)
                return fail("the board did not boot: kernel " + request.kernel + " did not run init (" +
                            ConsoleTail(session) + ")");
            // a board that powered off idle as the run came never took it:
            // a new one takes it, once
            if (!Exists(dir + "/taken") && !fresh && !retried) {
                retried = fresh = true;
                booted = Clock::now();
                consoleOffset = 0;
                const std::string why = boot();
                if (!why.empty())
                    return fail(why);
                if (!WriteWhole(share + "/request", request.run + "\n"))
                    return fail("cannot hand the run to the board in " + share);
                continue;
            }
            const std::string trouble = KernelTrouble(session, consoleOffset);
            if (!trouble.empty())
                return fail("crash inside the board: kernel: " + trouble);
            return fail("crash inside the board: it stopped before the run finished (" + ConsoleTail(session) + ")");
        }
        if (getppid() != parent)
            return fail("the run was abandoned by its caller");
        if (seconds(start) >= request.limitSeconds)
            return fail("the board did not finish within " + std::to_string(static_cast<long>(request.limitSeconds)) +
                        " s" + (Exists(dir + "/started") ? " (the program was running)" : ""));
        if (fresh && !hasBooted && seconds(booted) >= kBootSeconds)
            return fail("the board did not boot: kernel " + request.kernel + " did not run init (" +
                        ConsoleTail(session) + ")");
        usleep(20000);
    }
    if (request.progress)
        CopyProgress(dir + "/progress.out", progressOffset);
    const std::string trouble = KernelTrouble(session, consoleOffset);
    if (!trouble.empty())
        return fail("crash inside the board: kernel: " + trouble);
    unlink(active.c_str());
    if (request.once)
        StopBoard(session);
    result.status = status;
    return result;
}

} // namespace devsim_board
