#pragma once

// The MTD character devices: geometry, erase, lock, the RedBoot FIS directory
// as stored on flash, and the two requests private to the device's kernel
// driver. Every operation opens the device by path and closes it again; each
// returns 0 (or a count) on success and -1 on failure, logged.

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <sys/ioctl.h> // the request macros of mtd-user.h
#include <mtd/mtd-user.h>

// One 256-byte entry of the FIS directory (the RedBoot image descriptor).
struct FIS_DIR_ENTRY {
    char name[16];
    uint32_t flash_base;
    uint32_t mem_base;
    uint32_t size;
    uint32_t entry_point;
    uint32_t data_length;
    unsigned char padding[212];
    uint32_t desc_cksum;
    uint32_t file_cksum;
};
static_assert(sizeof(FIS_DIR_ENTRY) == 256, "FIS entries are 256 bytes on flash");

// Argument of MEMSETPARTGEOMETRY: the partition's offset in the whole flash
// and its size, in bytes.
struct MTD_PART_GEOMETRY {
    uint32_t offset;
    uint32_t size;
};
static_assert(sizeof(MTD_PART_GEOMETRY) == 8, "the kernel expects 8 bytes");

// Argument of MEMSETFISENTRY: the directory entry called name gets the three
// numbers.
struct MTD_FIS_ENTRY {
    char name[16]; // NUL-terminated, at most 15 characters, zero-filled
    uint32_t flash_base;
    uint32_t size;
    uint32_t data_length;
};
static_assert(sizeof(MTD_FIS_ENTRY) == 28, "the kernel expects 28 bytes");

static_assert(sizeof(struct mtd_info_user) == 32, "MEMGETINFO fills 32 bytes");
static_assert(sizeof(struct erase_info_user) == 8, "MEMERASE takes 8 bytes");
static_assert(MEMGETINFO == 0x80204D01UL && MEMERASE == 0x40084D02UL && MEMLOCK == 0x40084D05UL &&
                  MEMUNLOCK == 0x40084D06UL,
              "standard MTD request numbers");

// The device kernel's own requests. Their command numbers are taken by other
// standard requests with other sizes, so the numbers are spelt out.
inline constexpr unsigned long MEMSETPARTGEOMETRY = 0x40084D16UL;
inline constexpr unsigned long MEMSETFISENTRY = 0x401C4D17UL;

inline constexpr int MTD_LOCK_MODE_LOCK = 1;
inline constexpr int kMtdInfoSize = 32;
inline constexpr int kFisEntrySize = 256;

// Fills info (infoSize >= 32 bytes, all zeroed first) with the device's
// struct mtd_info_user.
int VUMOMTDGetDeviceInfo(const char *path, void *info, int infoSize);
// Erases the whole partition in one request.
int VUMOMTDErasePartition(const char *path);
// Erases length bytes from byte start of the partition in one request.
int VUMOMTDErasePartitionRange(const char *path, uint32_t start, uint32_t length);
// mode MTD_LOCK_MODE_LOCK locks the whole partition, anything else unlocks it.
int VUMOMTDILock(const char *path, int mode);
int VUMOMTDUnlock(const char *path);
// Gives the partition at path the flash offset and size (bytes).
int VUMOMTDModifyPartitionSize(const char *path, uint32_t offset, uint32_t size);
// Rewrites the FIS directory entry named in entry, through the device at path.
int VUMOMTDModifyFISEntry(const char *path, const MTD_FIS_ENTRY *entry);
// Number of entries (0 or more) and entries * 256 in *pBytes; with a buffer
// also copies them. (NULL, 0) only counts. -1 on failure.
int VUMOMTDGetPartitionInfo(const char *path, void *buffer, int bufferSize, uint32_t *pBytes);

// The device calls of the flash engine (backup, programming, read-back and
// roll-back). The engine reaches the MTD devices only through this table, so
// that tests can stand in for the devices and script their faults.
struct VUMO_MTD_OPS {
    int (*open)(const char *path, int flags); // O_CLOEXEC is added
    // size bytes unless the device ends first (as VLIBCReadFull), or -1
    ssize_t (*read)(int fd, void *buffer, size_t size);
    ssize_t (*write)(int fd, const void *buffer, size_t size);
    int (*getDeviceInfo)(const char *path, void *info, int infoSize);
    int (*erasePartition)(const char *path);
    int (*erasePartitionRange)(const char *path, uint32_t start, uint32_t length);
    int (*unlock)(const char *path);
    int (*modifyPartitionSize)(const char *path, uint32_t offset, uint32_t size);
    int (*modifyFISEntry)(const char *path, const MTD_FIS_ENTRY *entry);
};

// The table in use: the devices' own unless replaced.
const VUMO_MTD_OPS *VUMOMTDOps();
// Installs ops (null: the devices' own) and returns the table before.
const VUMO_MTD_OPS *VUMOMTDSetOps(const VUMO_MTD_OPS *ops);
