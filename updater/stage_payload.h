#pragma once

// Leaving the new root file system and its companions on the target volume
// for the next boot.

#include "checks/version.h"

#include <cstdint>

// 0, or 26 when hda1.tgz could be neither unpacked nor moved (what was
// staged is removed again). alwaysUnpack is -x.
int UPDTStagePayload(int alwaysUnpack, const UPDT_PATCH_VERSION *patch);
// Whether hda1.tgz is unpacked (-x, or room on the target volume for the
// unpacked sizes and a reserve) rather than moved; the reason for moving is
// logged.
bool UPDTShouldUnpack(int alwaysUnpack, const UPDT_PATCH_VERSION *patch);
// Removes every staged name that exists on the target volume.
void UPDTRemoveStagedFiles();
// Staging progress (0..70) for sizeBytes unpacked out of expectedKB; 0 when
// the package declares no size.
int UPDTUnpackProgress(int64_t sizeBytes, int64_t expectedKB);
// False (logged) when hda1.tgz is there but the target volume is no
// existing directory, so that staging could only fail.
bool UPDTCanStageArchive();
