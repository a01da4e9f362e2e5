#pragma once

// What devsim-helper's commands share, and the commands that live in files of
// their own.

#include <csignal>

namespace devsim_helper {

// Set by SIGTERM, SIGINT or SIGHUP once CatchStop() has run: a daemon's cue
// to finish its files and leave.
extern volatile sig_atomic_t gStop;
void CatchStop();

// "bad arguments" on stderr; exit status 2.
int Usage();

// progress FILE [--plain] [--pace MS] [--log OUT] (helper_progress.cpp)
int CmdProgress(int argc, char **argv);
// progress-log FILE OUT (helper_progress.cpp)
int CmdProgressLog(int argc, char **argv);

} // namespace devsim_helper
