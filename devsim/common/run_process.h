#pragma once

// devsim's one way to run a program and wait for it.

#include <string>
#include <vector>

namespace devsim {

struct ProcessResult {
    int status = -1; // exit status, 128 + signal when killed
    bool timedOut = false;
    double seconds = 0;
};

// Runs argv (looked up in PATH when it has no '/') with stdin from /dev/null,
// stdout and stderr into outPath and errPath ("" leaves the caller's), and
// kills it (SIGKILL) when it outlives limitSeconds (0: no limit). A program
// that cannot be started gives 127, said in errPath (or on stderr).
ProcessResult RunProcess(const std::vector<std::string> &argv, const std::string &outPath, const std::string &errPath,
                         double limitSeconds = 0);

} // namespace devsim
