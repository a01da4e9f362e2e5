#pragma once

// Backup, programming and roll-back of the raw flash partitions, and the
// restore of the boot images written raw on UBIFS devices.

#include "flash/mtd.h"
#include "flash/nand.h"

#include <cstddef>
#include <cstdint>

// Directory of the target volume, beside the boot images' "vumob@ckup", that
// keeps the partition backups of a run; removed again at the end of a run
// that ended well. Not in the package directory: the user deletes that, or
// replaces it with a fresh copy of the package, after a failed update,
// and the backup of an unfinished one must outlive it. Only root can write
// it (a directory of root, mode 0700, core/backup_dir.h).
inline constexpr const char *kPartitionBackupDir = "mtdb@ckup";

// Each 0 or -1. They work on the patch table and device map (patch_info.h);
// the FIS directory is the one read before anything was changed.
// The backup is taken into a directory made afresh, each partition read
// back and listed with its size and CRC in the manifest
// (core/backup_manifest.h), and marked as the backup of an unfinished update
// once complete; one so marked by an earlier run is kept instead
// (core/backup_dir.h), and *kept (when given) says so. The roll-back writes only copies that still match
// the manifest.
int UPDTBackupOldPartition(const FIS_DIR_ENTRY *fisDir, int count, bool *kept = nullptr);
int UPDTDoPatch(const FIS_DIR_ENTRY *fisDir, int count);
// Puts every updated partition back from the backup with the geometry of
// fisDir, each read back with up to three attempts; a partition that cannot
// be restored does not stop the others. -1 when any failed.
int UPDTRollBack(const FIS_DIR_ENTRY *fisDir, int count);
// The FIS directory as the backup holds it: the partitions' geometry before
// the update that the backup protects. Returns the entry count with the
// entries in *fisDir (free them), or -1.
int UPDTLoadBackupFisDirectory(FIS_DIR_ENTRY **fisDir);
// With a kept backup (UPDTBackupOldPartition's *kept), before anything is
// written: every partition of
// the patch table that this run does not write (the FIS directory aside)
// and that differs from its copy, or whose entry in current (the FIS
// directory now) differs from fisDir (the one of the backup), is put back
// and read back with its old entry. 0, or -1 when any failed (logged).
int UPDTSettleKeptBackup(const FIS_DIR_ENTRY *current, int currentCount, const FIS_DIR_ENTRY *fisDir, int count);
// The roll-back of a run whose settle did not finish: the partitions it
// does not write are settled once more against the FIS directory the flash
// holds now, then UPDTRollBack puts back those it writes, so that the flash
// ends as the backup holds it. 0, or -1 when any failed.
int UPDTRollBackUnsettled(const FIS_DIR_ENTRY *fisDir, int count);

// Copies the file src to dst (an MTD device) in reads of chunk bytes; the
// file must hold exactly length bytes. 0 or -1.
int UPDTCopyFile(const char *src, const char *dst, uint64_t length, size_t chunk);
// Compares the file src with the start of dst in reads of chunk bytes; the
// file must hold exactly length bytes. 0 or -1.
int UPDTVerifyFile(const char *src, const char *dst, uint64_t length, size_t chunk);
