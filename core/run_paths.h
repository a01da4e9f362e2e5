#pragma once

// The two paths of the run that every stage builds its file names and
// commands from. The driver sets them; the stages only read them.

inline constexpr int kTargetVolumeSize = 32; // at most 31 characters
inline constexpr int kUpdateDirSize = 256; // at most 255 characters

// Mount point receiving the staged payload; "/volume1" unless -v, -r or -d.
extern char gszTargetVolume[kTargetVolumeSize];
// Absolute path of the unpacked package, the run's current directory.
extern char gszUpdateDir[kUpdateDirSize];
