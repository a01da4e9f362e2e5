// The session's board ended; see board_session.h.
#include "devsim/board/board_session.h"

#include <csignal>
#include <unistd.h>

namespace devsim_board {

void StopBoard(const std::string &session)
{
    const Board board = FindBoard(session);
    if (board.pid > 0) {
        // whatever the board held is on the share already or is forfeit
        kill(board.pid, SIGKILL);
        for (int n = 0; n < 200 && !BoardStartTime(board.pid).empty(); ++n)
            usleep(10000);
    }
    unlink((session + "/board").c_str());
}

} // namespace devsim_board
