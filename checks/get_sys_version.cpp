#include "checks/checks_internal.h"
#include "checks/version.h"
#include "lib/vlibc_conf.h"
#include "lib/vlog.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kStatusSysVersion = 6;
constexpr int kStatusSysModel = 8;

// A key counts as read only when its value fits the buffer.
bool ReadKey(const char *path, const char *key, char *buffer, int32_t size)
{
    return VLIBCFileGetKeyValue(path, key, buffer, size, 0) > 0;
}

int Fail(int *error, int status)
{
    *error = status;
    return -1;
}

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
        !ReadKey(confPath, "unique", model, sizeof(model))) {
        VLOG_ERR("fail to read company in %s", confPath);
        return Fail(error, kStatusSysModel);
    }

    char versionPath[512];
    const int versionLen = std::snprintf(versionPath, sizeof(versionPath), "%s/%s", root, "/etc.defaults/VERSION");
    const bool pathFits = versionLen >= 0 && static_cast<size_t>(versionLen) < sizeof(versionPath);
    char major[5] = {};
    char minor[5] = {};
    char phase[17] = {};
    char build[9] = {};
    if (!pathFits || !ReadKey(versionPath, "majorversion", major, sizeof(major))) {
        VLOG_ERR("fail to read major version in %s", versionPath);
        return Fail(error, kStatusSysVersion);
    }
    if (!ReadKey(versionPath, "minorversion", minor, sizeof(minor))) {
        VLOG_ERR("fail to read minor version in %s", versionPath);
        return Fail(error, kStatusSysVersion);
    }
    if (!ReadKey(versionPath, "buildphase", phase, sizeof(phase))) {
        VLOG_ERR("fail to read buildphase in %s", versionPath);
        return Fail(error, kStatusSysVersion);
    }
    if (!ReadKey(versionPath, "buildnumber", build, sizeof(build))) {
        VLOG_ERR("fail to read buildnumber in %s", versionPath);
        return Fail(error, kStatusSysVersion);
    }

    record->major = UPDTVersionNumber(major);
    record->minor = UPDTVersionNumber(minor);
    record->buildNumber = UPDTVersionNumber(build);
    record->buildPhase = UPDTVersionNumber(phase);
    record->version = UPDTCompositeVersion(record->major, record->minor);
    std::snprintf(record->szModel, sizeof(record->szModel), "%s", model);

    // A negative build number would let every package pass the build rule.
    if (record->buildNumber <= 0 || record->version <= 99) {
        VLOG_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", root, build, major, minor);
        return Fail(error, kStatusSysVersion);
    }
    return 0;
}
