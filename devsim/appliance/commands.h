#pragma once

// devsim-helper's commands over an appliance directory: arguments after the
// command name, exit status as devsim's (2 bad input).

namespace devsim {

int CmdConfCreate(int argc, char **argv); // PROFILEFILE PROFILE [--set K=V | --unset K]...
int CmdEnv(int argc, char **argv); // DIR
int CmdSystemFiles(int argc, char **argv); // DIR DEST sys.|disk.
int CmdFactoryImages(int argc, char **argv); // DIR
int CmdBootFilesDir(int argc, char **argv); // DIR DEST
int CmdRegisterImage(int argc, char **argv); // DIR PART TAG FILE
int CmdPackage(int argc, char **argv); // devsim package's arguments; 3: --help
int CmdInspect(int argc, char **argv);
int CmdBootCheck(int argc, char **argv);
int CmdCheckFault(int argc, char **argv);

} // namespace devsim
