#pragma once

// The shell behind the command runner, replaceable so that tests can script
// the results of the device tools and record the command lines.

// Runs command and returns its wait status (-1 when no shell started), as
// the C library's system() does.
using UPDTShell = int (*)(const char *command);
// Installs shell (null: the C library's) and returns the one before.
UPDTShell UPDTSetShell(UPDTShell shell);
