#pragma once

// A package directory that users other than root could change (theirs, open
// to their writes, or under a share they can write) is not read where it
// lies: its files are copied through descriptors into a directory of root's
// on the target volume, made for the run and removed at its end, and the run
// installs from that copy.

#include "lib/raii.h"

#include <cstddef>

struct UPDTCustody {
    vumo::UniqueFd volume; // the target volume the copy lies in
    char name[64] = {}; // the copy's name there; empty: none
};

// Removes what runs cut off earlier left on the target volume: package
// copies and trees moved aside to be removed. Nothing else runs an update
// meanwhile (the run lock), so every such name is a leftover.
void UPDTSweepLeftovers();
// Copies the package open at packageDir (found at shown, for the log) into
// a new directory of root's on the target volume and leaves that directory
// open in *copy and its path in dir (size bytes). 0, or the status that
// refuses the run, reported in the system log, the update log and the
// message file: 16 when the copy does not fit the volume, 3 when it could
// not be made otherwise.
int UPDTTakeIntoCustody(int packageDir, const char *shown, UPDTCustody *custody, vumo::UniqueFd *copy, char *dir,
                        size_t size);
// Removes the copy, if any.
void UPDTReleaseCustody(UPDTCustody *custody);
