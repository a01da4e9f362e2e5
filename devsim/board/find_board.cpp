// The session's running board; see board_session.h.
#include "devsim/board/board_session.h"

#include "devsim/common/read_file.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace devsim_board {

namespace {

// The process's start time (clock ticks since boot), or "" when it is gone
// or a zombie: what tells a board from a later process given the same id.
std::string StartTime(int pid)
{
    std::string stat;
    if (!devsim::ReadFile("/proc/" + std::to_string(pid) + "/stat", &stat, 4096))
        return "";
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return "";
    std::istringstream fields(stat.substr(close + 1));
    std::string field, state;
    fields >> state;
    if (state == "Z" || state == "X")
        return "";
    // the state was field 3; the start time is field 22
    for (int n = 4; n <= 22 && fields >> field; ++n) {
    }
    return field;
}

} // namespace

std::string BoardStartTime(int pid) { return StartTime(pid); }

Board FindBoard(const std::string &session)
{
    std::string text;
    Board board;
    if (!devsim::ReadFile(session + "/board", &text, 8192))
        return board;
    std::istringstream lines(text);
    std::string pid, start;
    lines >> pid >> start;
    lines.ignore(1);
    std::getline(lines, board.kernel);
    std::getline(lines, board.initrd);
    const int number = atoi(pid.c_str());
    if (number > 0 && !start.empty() && StartTime(number) == start)
        board.pid = number;
    return board;
}

} // namespace devsim_board
