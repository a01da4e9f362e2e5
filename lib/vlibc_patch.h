#pragma once

// The system patch files of an update directory, copied for a system
// migration.

inline constexpr int kSystemPatchNameSize = 64; // one name slot

// Lists the regular files of dir, except the payload archives and the boot
// loader image, into 64-byte name slots of names (namesSize bytes): 0 with
// *pCount, -1 for a bad argument, -5 when dir cannot be opened, -7 when the
// slots run out. A name too long for a slot is left out (logged).
int VUMOSystemPatchFileGet(const char *dir, char *names, int namesSize, int *pCount);
