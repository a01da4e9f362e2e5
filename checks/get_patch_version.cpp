#include "checks/checks_internal.h"
#include "checks/version.h"
#include "core/exit_status.h"
#include "lib/raii.h"
#include "lib/vlibc_io.h"
#include "lib/vlog.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A version record is a few short lines; a larger file is no version record
// and would only cost memory (each key is read through the whole file).
constexpr off_t kVersionMaxBytes = 4096;

// Non-empty regular file of a version record's size that its owner may read;
// shown: its name in messages.
bool UsableFile(int fd, const char *shown)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0)
        return false;
    if (st.st_size > kVersionMaxBytes) {
        VLOG_ERR("%s has %lld bytes, more than a version record (%lld)", shown, static_cast<long long>(st.st_size),
                 static_cast<long long>(kVersionMaxBytes));
        return false;
    }
    return (st.st_mode & (S_IFMT | S_IRUSR)) == (S_IFREG | S_IRUSR);
}

constexpr const char *kVersionMissing[4] = {
    "Fail to read new major version",
    "Fail to read new minor version",
    "Fail to read new build phase",
    "Fail to read new build number",
};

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
    // The working directory (".") is read as such, never through its name;
    // messages still name the file by where it stands.
    char shown[512];
    char cwd[480];
    if (std::strcmp(directory, ".") == 0 && getcwd(cwd, sizeof(cwd)) != nullptr)
        std::snprintf(shown, sizeof(shown), "%s/%s", cwd, "VERSION");
    else
        std::snprintf(shown, sizeof(shown), "%s", path);
    vumo::UniqueFd fd(len >= 0 && static_cast<size_t>(len) < sizeof(path) ? VLIBCFileOpenRegular(path, 0, nullptr)
                                                                          : -1);
    return UPDTGetPatchVersionFd(fd.get(), shown, record, error);
}

int UPDTGetPatchVersionFd(int fd, const char *shown, UPDT_PATCH_VERSION *record, int *error)
{
    if (shown == nullptr || record == nullptr || error == nullptr) {
        VLOG_ERR("bad parameters");
        return -1;
    }
    if (!UsableFile(fd, shown)) {
        VLOG_ERR("the file [%s]", shown);
        *error = kStatusPatchVersion;
        return -1;
    }
    // Every key is read from the file that was checked, whatever the name
    // leads to by now.
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);

    char model[129] = {};
    if (!UPDTReadVersionKey(path, "unique", model, sizeof(model))) {
        *error = kStatusPatchModel;
        return -1;
    }

    UPDT_VERSION_TEXTS texts = {};
    const int missing = UPDTReadVersionTexts(path, &texts);
    if (missing >= 0) {
        VLOG_ERR("%s", kVersionMissing[missing]);
        *error = kStatusPatchVersion;
        return -1;
    }

    char sizes[4][128] = {};
    for (int i = 0; i < 4; ++i) {
        if (!UPDTReadVersionKey(path, kSizeKeys[i].key, sizes[i], sizeof(sizes[i]))) {
            VLOG_ERR("%s", kSizeKeys[i].missing);
            *error = kStatusPatchVersion;
            return -1;
        }
    }

    std::snprintf(record->szModel, sizeof(record->szModel), "%s", model);
    record->major = UPDTVersionNumber(texts.szMajor);
    record->minor = UPDTVersionNumber(texts.szMinor);
    record->buildPhase = UPDTVersionNumber(texts.szBuildPhase);
    record->buildNumber = UPDTVersionNumber(texts.szBuildNumber);
    record->version = UPDTCompositeVersion(record->major, record->minor);
    record->extractSize = UPDTVersionSize(sizes[0]);
    record->packageExtractSize = UPDTVersionSize(sizes[1]);
    record->indexdbExtractSize = UPDTVersionSize(sizes[2]);
    record->vumohdpackImgExtractSize = UPDTVersionSize(sizes[3]);

    if (record->buildNumber <= 0 || record->version <= 99) {
        VLOG_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", shown, texts.szBuildNumber, texts.szMajor,
                 texts.szMinor);
        *error = kStatusPatchVersion;
        return -1;
    }
    // A negative size would make every capacity check pass.
    if (record->extractSize < 0 || record->packageExtractSize < 0 || record->indexdbExtractSize < 0 ||
        record->vumohdpackImgExtractSize < 0) {
        VLOG_ERR("bad extract size of patch in [%s]: %s, %s, %s, %s", shown, sizes[0], sizes[1], sizes[2], sizes[3]);
        *error = kStatusPatchVersion;
        return -1;
    }
    return 0;
}
