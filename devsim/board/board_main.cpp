// devsim-board: the emulated ARM board's sessions, for devsim's board.sh
// and anyone who keeps a session up across runs.
//
//   devsim-board run SESSION RUN --kernel K --initrd I [--limit SEC] [--once] [--progress]
//       the run laid out in SESSION/share/RUN, on the session's board
//       (booted when none is up); exits with the program's status, or
//       125 with the reason on stdout
//   devsim-board stop SESSION...
//       the sessions' boards ended
#include "devsim/board/board_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Usage()
{
    fprintf(stderr, "usage: devsim-board run SESSION RUN --kernel K --initrd I [--limit SEC] [--once] [--progress]\n"
                    "       devsim-board stop SESSION...\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return Usage();
    const std::string command = argv[1];
    if (command == "stop") {
        for (int i = 2; i < argc; ++i)
            devsim_board::StopBoard(argv[i]);
        return 0;
    }
    if (command != "run" || argc < 4)
        return Usage();
    devsim_board::BoardRun request;
    request.session = argv[2];
    request.run = argv[3];
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--once") {
            request.once = true;
        } else if (option == "--progress") {
            request.progress = true;
        } else if (value && option == "--kernel") {
            request.kernel = argv[++i];
        } else if (value && option == "--initrd") {
            request.initrd = argv[++i];
        } else if (value && option == "--limit" && atof(value) > 0) {
            request.limitSeconds = atof(argv[++i]);
        } else {
            return Usage();
        }
    }
    if (request.kernel.empty() || request.initrd.empty() || request.run.empty() ||
        request.run.find('/') != std::string::npos)
        return Usage();
    const devsim_board::BoardResult result = devsim_board::RunOnBoard(request);
    if (result.status == 125 && !result.reason.empty())
        printf("%s\n", result.reason.c_str());
    return result.status;
}
