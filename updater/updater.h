#pragma once

// Entry of the update run: reads the command line, runs the ordered stages and
// returns the status code that becomes the exit status.
int UPDTMain(int argc, char **argv);
