#pragma once

// The mtdsim command's pieces: its commands and the state-file helpers they
// share. The flash rules themselves are in the model library (model.h).

#include "devsim/mtdsim/model.h"

#include <cstddef>
#include <string>

namespace mtdsim {

// Prints "mtdsim: MSG" on stderr; returns 1 (the commands' failure status).
int Fail(const std::string &msg);
bool WriteWhole(const std::string &path, const void *data, size_t len);
// Writes a state file under a temporary name and renames it into place, so
// that a daemon still mapping the old image never sees it shrink.
bool ReplaceWhole(const std::string &path, const void *data, size_t len);
// DIR/flash.conf; false with a reason.
bool LoadConfig(const std::string &dir, Config *cfg, std::string *why);

int CmdInit(int argc, char **argv);
int CmdFis(int argc, char **argv);
int CmdDump(int argc, char **argv);
int CmdServe(int argc, char **argv);

} // namespace mtdsim
