#include "checks/checks_internal.h"
#include "checks/version.h"
#include "lib/vlibc_conf.h"
#include "lib/vlog.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr int kStatusPatchVersion = 7;
constexpr int kStatusPatchModel = 9;

bool ReadKey(const char *path, const char *key, char *buffer, int32_t size)
{
    return VLIBCFileGetKeyValue(path, key, buffer, size, 0) > 0;
}

int Fail(int *error, int status)
{
    *error = status;
    return -1;
}

// Non-empty regular file that its owner may read.
bool UsableFile(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0 || st.st_size == 0)
        return false;
    return (st.st_mode & (S_IFMT | S_IRUSR)) == (S_IFREG | S_IRUSR);
}

struct SizeKey {
    const char *key;
    const char *missing;
};

constexpr SizeKey kSizeKeys[4] = {
    {"extractsize", "Fail to get patch size"},
    {"packageextractsize", "Fail to get package size"},
    {"indexdbextractsize", "Fail to get indexdb size"},
    {"vumohdpackimgextractsize", "Fail to get vumohdpack size"},
};

} // namespace

int UPDTGetPatchVersion(const char *directory, UPDT_PATCH_VERSION *record, int *error)
{
    if (directory == nullptr || record == nullptr || error == nullptr) {
        VLOG_ERR("bad parameters");
        return -1;
    }

    char path[512];
    const int len = std::snprintf(path, sizeof(path), "%s/%s", directory, "VERSION");
    if (len < 0 || static_cast<size_t>(len) >= sizeof(path) || !UsableFile(path)) {
        VLOG_ERR("the file [%s]", path);
        return Fail(error, kStatusPatchVersion);
    }

    char model[129] = {};
    if (!ReadKey(path, "unique", model, sizeof(model)))
        return Fail(error, kStatusPatchModel);

    char major[5] = {};
    char minor[5] = {};
    char phase[17] = {};
    char build[9] = {};
    if (!ReadKey(path, "majorversion", major, sizeof(major))) {
        VLOG_ERR("Fail to read new major version");
        return Fail(error, kStatusPatchVersion);
    }
    if (!ReadKey(path, "minorversion", minor, sizeof(minor))) {
        VLOG_ERR("Fail to read new minor version");
        return Fail(error, kStatusPatchVersion);
    }
    if (!ReadKey(path, "buildphase", phase, sizeof(phase))) {
        VLOG_ERR("Fail to read new build phase");
        return Fail(error, kStatusPatchVersion);
    }
    if (!ReadKey(path, "buildnumber", build, sizeof(build))) {
        VLOG_ERR("Fail to read new build number");
        return Fail(error, kStatusPatchVersion);
    }

    char sizes[4][128] = {};
    for (int i = 0; i < 4; ++i) {
        if (!ReadKey(path, kSizeKeys[i].key, sizes[i], sizeof(sizes[i]))) {
            VLOG_ERR("%s", kSizeKeys[i].missing);
            return Fail(error, kStatusPatchVersion);
        }
    }

    std::snprintf(record->szModel, sizeof(record->szModel), "%s", model);
    record->major = UPDTVersionNumber(major);
    record->minor = UPDTVersionNumber(minor);
    record->buildPhase = UPDTVersionNumber(phase);
    record->buildNumber = UPDTVersionNumber(build);
    record->version = UPDTCompositeVersion(record->major, record->minor);
    record->extractSize = UPDTVersionSize(sizes[0]);
    record->packageExtractSize = UPDTVersionSize(sizes[1]);
    record->indexdbExtractSize = UPDTVersionSize(sizes[2]);
    record->vumohdpackImgExtractSize = UPDTVersionSize(sizes[3]);

    if (record->buildNumber <= 0 || record->version <= 99) {
        VLOG_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", path, build, major, minor);
        return Fail(error, kStatusPatchVersion);
    }
    // A negative size would make every capacity check pass.
    if (record->extractSize < 0 || record->packageExtractSize < 0 || record->indexdbExtractSize < 0 ||
        record->vumohdpackImgExtractSize < 0) {
        VLOG_ERR("bad extract size of patch in [%s]: %s, %s, %s, %s", path, sizes[0], sizes[1], sizes[2], sizes[3]);
        return Fail(error, kStatusPatchVersion);
    }
    return 0;
}
