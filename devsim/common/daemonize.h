#pragma once

#include <string>

namespace devsim {

// Forks; the parent returns from the command (exit 0) only after the child
// has written PIDFILE ("" none) and left the session, so that the caller
// finds both the daemon's mount and its pid. 0 in the child, -1 on failure.
int Daemonize(const std::string &pidfile);
// PIDFILE holding this process's pid; false when it cannot be written.
bool WritePidFile(const std::string &pidfile);

} // namespace devsim
