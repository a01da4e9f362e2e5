// The driver's run, shared by the run sequence and the flash layouts.
#pragma once

#include "checks/version.h"
#include "flash/mtd.h"
#include "lib/raii.h"
#include "updater/custody.h"

namespace driver {

// Where the stages leave the run.
enum class Next {
    kSuccess, // success message written: backup tree, clean-up, end
    kRollBack, // flash rewritten and a later step failed
    kCleanUp, // failure before the flash was rewritten
    kEnd, // no saved directory: straight to the end
    kRefused, // the package directory cannot be named safely
};

struct Run {
    int status = 0;
    char phase = 'A';
    int flashSkipped = 0;
    int keepList = 0; // -r
    int alwaysUnpack = 0; // -x
    int letterS = 0; // -s
    const char *programPath = nullptr;
    vumo::UniqueFd savedDir;
    // The package directory, opened and checked once: every package file is
    // reached from it (it is the working directory), so that a rename of the
    // path or of one of its parents after the check leads nowhere else.
    vumo::UniqueFd packageDir;
    // The copy the run installs from when others could change the package
    // directory; removed at the end of the run.
    UPDTCustody custody;
    vumo::UniqueMalloc<FIS_DIR_ENTRY> fisDir;
    int fisCount = 0;
    // The geometry the roll-back puts back: the FIS directory in the
    // partition backup, which a kept backup brought from an earlier run.
    vumo::UniqueMalloc<FIS_DIR_ENTRY> backupFisDir;
    int backupFisCount = 0;
    bool flashDone = false; // this run's flash stage finished
    bool settleFailed = false; // a kept backup's partitions were not all put back
    // The run takes the layouts' backups (or keeps and settles those of an
    // unfinished update): only then does it roll back from them and end
    // them. A group update takes none unless an unfinished update left one.
    bool backups = false;
    UPDT_PATCH_VERSION newVersion{};
};

inline Next Fail(Run &run, int status, char phase, Next next)
{
    run.status = status;
    run.phase = phase;
    return next;
}

// updater.cpp
Next EnterUpdateDir(Run &run, bool again);
int MtdDriverBuffer(long reserve);
int BootLoaderScript();

// flash_layouts.cpp
Next FlashStage(Run &run);
bool RollBack(Run &run);
void FlashStageEnded(const Run &run);
void RemoveBackupTree(const Run &run);
// true when an unfinished update left the marked backup of a layout of
// this device.
bool UnfinishedUpdateLeft();

} // namespace driver
