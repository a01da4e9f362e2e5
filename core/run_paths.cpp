/*
 * Storage for the run's two shared path buffers.
 */
#include "core/run_paths.h"

char gszTargetVolume[kTargetVolumeSize];
char gszUpdateDir[kUpdateDirSize];
