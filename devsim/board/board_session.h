#pragma once

// The emulated ARM board's sessions. A session is a directory: share/ is the
// 9p share of its board (each run's directory in it, and the "request" that
// hands a run over), board holds the running board's process and what it
// booted, console.log and qemu.log its output. One boot serves the runs of
// a session one after another; the board lays itself afresh between them.
// A run that crashes or hangs the board, or that its caller abandoned, ends
// the board: the next run of the session boots a new one.

#include <string>

namespace devsim_board {

struct BoardRun {
    std::string session; // the session directory
    std::string run; // the run's directory name in session/share, laid out by the caller
    std::string kernel, initrd;
    double limitSeconds = 300; // from the hand-over, the boot included when there is one
    bool once = false; // the board ends with the run (devsim run without a session)
    bool progress = false; // the board's progress bar copied to stderr as it grows
};

struct BoardResult {
    int status = 125; // the program's exit status, or 125: the board failed
    std::string reason; // why, when the board failed
};

// The run on the session's board, booting one when none is up.
BoardResult RunOnBoard(const BoardRun &request);

// The process of the session's running board, checked to be the one it
// booted (not a reused process id), with what it booted; pid 0 when none
// is up.
struct Board {
    int pid = 0;
    std::string kernel, initrd;
};
Board FindBoard(const std::string &session);
// The start time FindBoard checks a process by ("" when it is gone).
std::string BoardStartTime(int pid);

// A board booted for the session (any earlier one ended first); false, with
// why, when qemu could not be started. idleSeconds: the board powers off
// after that long without a run.
bool BootBoard(const std::string &session, const std::string &kernel, const std::string &initrd, int idleSeconds,
               std::string *why);

// The session's board ended, if one is up; it is gone when this returns.
void StopBoard(const std::string &session);

} // namespace devsim_board
