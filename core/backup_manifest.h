#pragma once

// The list of what a backup directory holds: for each image the backup
// covers, where it lives, its name, its size and CRC-32 before the
// unfinished update, and the file of the backup that keeps it. An image
// that was not there before is listed as absent: putting the backup back
// removes it. Every access goes through the backup directory's descriptor.
//
// File format, one line per image, fields separated by tabs (partition
// names hold blanks):
//   vumo-backup-manifest 2
//   WHERE NAME SIZE CRC COPY        e.g. file zImage 1234 0x0a1b2c3d zImage
//   WHERE NAME - - -                an absent image
//   end COUNT
//   crc 0x...                       CRC-32 of every byte before this line
// An earlier version wrote "vumo-backup-manifest 1" without the CRC line.

#include <cstddef>
#include <cstdint>

// Where an image lives: a file on the boot volume, a raw NAND partition, a
// NOR partition of the FIS directory.
enum class BackupWhere { kFile, kRaw, kNor };

inline constexpr const char *kBackupManifestName = ".manifest";
inline constexpr int kBackupManifestCapacity = 24;

struct BackupEntry {
    BackupWhere where = BackupWhere::kFile;
    char name[32] = {};
    bool present = false;
    uint64_t size = 0;
    uint32_t crc = 0;
    char copy[40] = {}; // file of the backup directory
};

struct BackupManifest {
    BackupEntry entries[kBackupManifestCapacity];
    int count = 0;
};

// Reads the manifest of the backup directory dirFd: 0 when its CRC holds,
// kManifestUnchecked for one an earlier version wrote without a CRC (whoever
// keeps it must check every copy against it), or -1 (logged) when it is
// missing, cut short, malformed or fails its CRC.
inline constexpr int kManifestUnchecked = 1;
int UPDTManifestRead(int dirFd, BackupManifest *manifest);
// Writes it whole or not at all: to a temporary name, synced, renamed over
// the manifest and the directory synced. 0 or -1 (logged).
int UPDTManifestWrite(int dirFd, const BackupManifest &manifest);
// The entry of name at where, or null.
const BackupEntry *UPDTManifestFind(const BackupManifest &manifest, BackupWhere where, const char *name);
// Appends an entry: 0, or -1 when full or a name is too long.
int UPDTManifestAdd(BackupManifest *manifest, BackupWhere where, const char *name, bool present, uint64_t size,
                    uint32_t crc, const char *copy);

// CRC-32 (the zlib polynomial) of data, continuing from crc (0 to start).
uint32_t UPDTCrc32(uint32_t crc, const void *data, size_t length);
// Size and CRC-32 of the open file fd read from its start (and from the
// medium, not from what the cache holds of a write). 0 or -1.
int UPDTFileCrc(int fd, uint64_t *size, uint32_t *crc);
// The same for name in the directory dirFd (no link followed): 0, 1 when
// there is no such file, -1 when it cannot be read.
int UPDTFileCrcAt(int dirFd, const char *name, uint64_t *size, uint32_t *crc);
// true when name in dirFd holds what the entry says (or is absent, for an
// absent entry).
bool UPDTFileMatchesEntry(int dirFd, const char *name, const BackupEntry &entry);

// Refuses the kept backup at path: why (and name, when not null) go to the
// system log and, for the user, to the update log. Always -1.
int UPDTBackupDistrusted(const char *path, const char *why, const char *name);
// Puts right the copy of entry in the backup directory dirFd from a second
// source that holds the image the entry saved: 0, or -1 when there is none.
using UPDTCopyRepair = int (*)(void *context, int dirFd, const BackupEntry &entry);
// The manifest of a kept backup (path for the logs), read before the run
// writes anything: 0 when its CRC holds and every copy matches it (one that
// does not is put right by repair, when given, or refused); one that an
// earlier version wrote without a CRC is accepted when every copy matches,
// and written again with one. -1 when not trusted (UPDTBackupDistrusted),
// the backup left as it is.
int UPDTManifestReadKept(int dirFd, const char *path, BackupManifest *manifest, UPDTCopyRepair repair = nullptr,
                         void *context = nullptr);
