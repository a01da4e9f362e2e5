#pragma once

// Version records of an installed system and of an update package, and the
// upgrade-path rules between them.

#include <cstdint>

struct UPDT_SYS_VERSION {
    char szModel[129];
    int32_t major;
    int32_t minor;
    int32_t version; // major * 100 + minor % 100
    int32_t buildNumber;
    int32_t buildPhase;
};

struct UPDT_PATCH_VERSION {
    char szModel[129];
    int32_t major;
    int32_t minor;
    int32_t buildPhase;
    int32_t buildNumber;
    int32_t version;
    int64_t extractSize; // KB, the unpacked hda1.tgz
    int64_t packageExtractSize;
    int64_t indexdbExtractSize;
    int64_t vumohdpackImgExtractSize;
};

// 0, or -1 with *error set to the status code (6, 8 / 7, 9).
int UPDTGetSysVersion(const char *root, UPDT_SYS_VERSION *record, int *error);
int UPDTGetPatchVersion(const char *directory, UPDT_PATCH_VERSION *record, int *error);
// The same from the VERSION file open at fd (-1: none), named shown in
// messages: every key is read from that file, not from its name again.
int UPDTGetPatchVersionFd(int fd, const char *shown, UPDT_PATCH_VERSION *record, int *error);
// 0 when the update may proceed, -1 refused (*error: 10, 13, 20).
int UPDTCheckVersion(const UPDT_SYS_VERSION *sys, const UPDT_PATCH_VERSION *patch, int networkInstall,
                     int allowSameBuild, int *error);
