/*
 * Allows staging unless hda1.tgz exists in the working directory and the target volume is not an
 * existing directory, which is logged as an error.
 */
#include "lib/vlog.h"
#include "updater/run_state.h"
#include "updater/stage_payload.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

bool UPDTCanStageArchive()
{
    // Named in the package directory, the working directory.
    if (access("hda1.tgz", F_OK) != 0)
        return true;
    struct stat st;
    // stat follows symbolic links, so a link that leads to a directory also passes.
    if (stat(gszTargetVolume, &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    VLOG_ERR("target volume %s is not a directory, hda1.tgz cannot be staged", gszTargetVolume);
    return false;
}
