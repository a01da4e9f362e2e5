#pragma once

// Leaving the new root file system and its companions on the target volume
// for the next boot.

#include "checks/version.h"

// 0, or 26 when hda1.tgz could be neither unpacked nor moved (what was
// staged is removed again). alwaysUnpack is -x.
int UPDTStagePayload(int alwaysUnpack, const UPDT_PATCH_VERSION *patch);
// Removes every staged name that exists on the target volume.
void UPDTRemoveStagedFiles();
