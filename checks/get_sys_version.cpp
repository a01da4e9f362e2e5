/*
 * Fills a system version record from a root directory. The model comes from the "unique" key of
 * etc.defaults/vumoinfo.conf. The four version texts come from etc.defaults/VERSION and are
 * converted to numbers plus a composite version. Any failure logs what failed, sets *error to the
 * model or version status and returns -1.
 */
#include "checks/checks_internal.h"
#include "checks/version.h"
#include "core/exit_status.h"
#include "lib/vlog.h"

#include <cstdio>

namespace {


} // namespace

int UPDTGetSysVersion(const char *root, UPDT_SYS_VERSION *record, int *error)
{
    if (root == nullptr || record == nullptr || error == nullptr) {
        VLOG_ERR("bad parameters");
        return -1;
    }

    char confPath[128];
    char model[129] = {};
    // A root too long for the path buffer would name some other file.
    const int confLen = std::snprintf(confPath, sizeof(confPath), "%s/%s", root, "/etc.defaults/vumoinfo.conf");
    if (confLen < 0 || static_cast<size_t>(confLen) >= sizeof(confPath) ||
        !UPDTReadVersionKey(confPath, "unique", model, sizeof(model))) {
        VLOG_ERR("fail to read company in %s", confPath);
        *error = kStatusSysModel;
        return -1;
    }

    char path[512];
    const int len = std::snprintf(path, sizeof(path), "%s/%s", root, "/etc.defaults/VERSION");
    UPDT_VERSION_TEXTS texts = {};
    // A path too long for its buffer counts as missing index 0, so the major-version message is
    // logged.
    const int missing = len < 0 || static_cast<size_t>(len) >= sizeof(path) ? 0 : UPDTReadVersionTexts(path, &texts);
    switch (missing) {
    case -1:
        break;
    case 0:
        VLOG_ERR("fail to read major version in %s", path);
        break;
    case 1:
        VLOG_ERR("fail to read minor version in %s", path);
        break;
    case 2:
        VLOG_ERR("fail to read buildphase in %s", path);
        break;
    // Index 3, the build number: UPDTReadVersionTexts returns nothing above it.
    default:
        VLOG_ERR("fail to read buildnumber in %s", path);
        break;
    }
    if (missing >= 0) {
        *error = kStatusSysVersion;
        return -1;
    }

    record->major = UPDTVersionNumber(texts.szMajor);
    record->minor = UPDTVersionNumber(texts.szMinor);
    record->buildNumber = UPDTVersionNumber(texts.szBuildNumber);
    record->buildPhase = UPDTVersionNumber(texts.szBuildPhase);
    // Major 5 and minor 2 give 502; the check below refuses 99 or less, as with major 0.
    record->version = UPDTCompositeVersion(record->major, record->minor);
    std::snprintf(record->szModel, sizeof(record->szModel), "%s", model);

    // A negative build number would let every package pass the build rule.
    if (record->buildNumber <= 0 || record->version <= 99) {
        VLOG_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", root, texts.szBuildNumber,
                 texts.szMajor, texts.szMinor);
        *error = kStatusSysVersion;
        return -1;
    }
    return 0;
}
