// board-wait: the board's init waiting for the next run, on the board.
//
//   board-wait REQUEST BOOTED IDLE_SECONDS
//       exits 0 once REQUEST exists, 1 when BOOTED is gone (the session was
//       removed), 2 after IDLE_SECONDS without either
//
// The share is 9p: it tells the board nothing of the host's changes, so the
// board has to look, and each look is a round trip through qemu that costs
// the host far more than the guest. Quick looks for the first seconds (the
// next run of a session mostly comes at once), slower ones after; the
// session's end is looked for once a second.
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>

int main(int argc, char **argv)
{
    if (argc != 4)
        return 64;
    constexpr long kMs = 1000 * 1000, kQuickMs = 20, kSlowMs = 100, kQuickForMs = 2000, kSessionEveryMs = 1000;
    const long idleMs = strtol(argv[3], nullptr, 10) * 1000;
    struct stat st {};
    long waitedMs = 0, sessionLookedMs = 0;
    for (;;) {
        if (stat(argv[1], &st) == 0)
            return 0;
        if (waitedMs - sessionLookedMs >= kSessionEveryMs || waitedMs == 0) {
            if (stat(argv[2], &st) != 0)
                return 1;
            sessionLookedMs = waitedMs;
        }
        if (waitedMs >= idleMs)
            return 2;
        const long stepMs = waitedMs < kQuickForMs ? kQuickMs : kSlowMs;
        const timespec pause{0, stepMs * kMs};
        nanosleep(&pause, nullptr);
        waitedMs += stepMs;
    }
}
