#pragma once

// Volumes and mounted file systems, from "/proc/mounts" and statfs.

#include "lib/vlibc_list.h"

#include <cstddef>
#include <cstdint>

// Volume types of VolumePathParse.
enum : int32_t {
    VOLUME_TYPE_INTERNAL = 1, // "/volume<N>"
    VOLUME_TYPE_X = 2, // "/volumeX<N>"
    VOLUME_TYPE_USB = 4, // "/volumeUSB<N>"
    VOLUME_TYPE_SATA = 8, // "/volumeSATA<N>"
    VOLUME_TYPE_GLUSTER = 0x40, // "/volumeGluster<N>"
};

struct VOLUME_PATH_INFO {
    int32_t number;
    int32_t type;
};

// 1 supported form, 0 not, -1 bad arguments.
int VolumePathParse(const char *path, VOLUME_PATH_INFO *result);

enum : uint32_t { FS_PATH_ENUM_RW = 1 };

struct FS_PATH_ENUM_FILTER {
    const char *szPrefix;
    uint32_t flags;
};

struct FS_INFO {
    char szMountPoint[256];
    char szDevice[256];
    uint64_t ullAvailBytes;
    uint64_t ullTotalBytes;
    int32_t status; // 2 read-only or corrupt, else 1
    int32_t fsType;
    uint64_t ullFreeInodes;
    uint64_t ullTotalInodes;
};

// Appends the mount points that pass the filter to *list: 0 or -1.
int FSPathEnum(const FS_PATH_ENUM_FILTER *filter, VLIBC_LIST **list);
// Number of records filled, or -1. *rgpFSInfo receives a calloc'ed array with
// one slot per path (a record or null); free the records with FSInfoFree and
// the array with free().
int FSInfoGetAll(const VLIBC_LIST *paths, FS_INFO ***rgpFSInfo);
int FSInfoGet(const char *path, FS_INFO **info);
void FSInfoFree(FS_INFO *record);
uint64_t FSGetFsAvailSize(const char *path);
// The system partition's device ("/dev/md0" or "/dev/sda1"): 0 or -1.
int DiskSysDevicePathGet(char *buffer, size_t size);
