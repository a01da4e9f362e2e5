/*
 * Decides by version whether an update package may replace a system. UPDTCheckVersionTo applies
 * its rules in order (major version, intermediate release, build number), and at the first one
 * broken sets *error and returns -1. On acceptance it passes an upgrade line to the report's log
 * callback and returns 0. UPDTCheckVersion runs the same check with the device's report.
 */
#include "checks/checks_internal.h"
#include "checks/version.h"
#include "core/exit_status.h"
#include "core/progress.h"
#include "core/scratch_file.h"
#include "lib/vlibc_conf.h"
#include "lib/vlog.h"

#include <cstdio>

namespace {


// The release a system must reach first, by its composite version (< 500).
const char *IntermediateReleaseMessage(int32_t version)
{
    // Composite version 200 or below (2.0 gives 200) needs 2.1 first, 201 to 402 needs 4.3, and
    // anything else below 500 needs 5.0.
    if (version <= 200)
        return "Please upgrade to KRO 2.1 first.";
    if (version <= 402)
        return "Please upgrade to KRO 4.3 first.";
    return "Please upgrade to KRO 5.0 first.";
}

int Refuse(int *error, int status)
{
    *error = status;
    return -1;
}

} // namespace

int UPDTCheckVersionTo(const UPDT_SYS_VERSION *sys, const UPDT_PATCH_VERSION *patch, int networkInstall,
                       int allowSameBuild, int *error, const UPDT_CHECK_REPORT *report)
{
    if (sys == nullptr || patch == nullptr || error == nullptr || report == nullptr) {
        VLOG_ERR("bad parameters");
        return -1;
    }

    // Major 1 or below on either side is refused first, whatever the install kind.
    if (sys->major <= 1 || patch->major <= 1) {
        VLOG_ERR("orgMajorVersion=%d, patch version: %d", sys->major, patch->major);
        return Refuse(error, kStatusMajorTooOld);
    }

    // A network install brings its own system, so no intermediate release.
    if (!networkInstall && sys->version < 500) {
        VLOG_ERR("orgKROVersion=%d", sys->version);
        if (report->szMessageFile != nullptr)
            UPDTSetMessageKeyAt(report->szMessageFile, IntermediateReleaseMessage(sys->version));
        return Refuse(error, kStatusIntermediateRelease);
    }

    // The two build numbers are noted whatever the verdict, so that the log
    // shows what an accepted update was compared against as well.
    const bool sameBuildAllowed = networkInstall || allowSameBuild;
    // System build 100 and package build 100 are refused for a local install with allowSameBuild
    // 0, but accepted otherwise; package build 99 is refused either way.
    const bool backwards = sameBuildAllowed ? patch->buildNumber < sys->buildNumber
                                            : patch->buildNumber <= sys->buildNumber;
    VLOG_ERR("orgBuildNumber = %d, newBuildNumber=%d", sys->buildNumber, patch->buildNumber);
    if (backwards)
        return Refuse(error, kStatusBuildNumber);

    char line[256];
    std::snprintf(line, sizeof(line), "Upgrade from version %d.%d.%d.%d to version %d.%d.%d.%d", sys->major,
                  sys->minor, sys->buildPhase, sys->buildNumber, patch->major, patch->minor, patch->buildPhase,
                  patch->buildNumber);
    // Without a log callback the accepted upgrade goes unrecorded, yet 0 is still returned.
    if (report->pfnUpdateLog != nullptr)
        report->pfnUpdateLog(line);
    return 0;
}

int UPDTCheckVersion(const UPDT_SYS_VERSION *sys, const UPDT_PATCH_VERSION *patch, int networkInstall,
                     int allowSameBuild, int *error)
{
    return UPDTCheckVersionTo(sys, patch, networkInstall, allowSameBuild, error, &UPDTCheckDeviceEnv()->report);
}
