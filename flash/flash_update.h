#pragma once

// Backup, programming and roll-back of the raw flash partitions, and the
// restore of the boot images written raw on UBIFS devices.

#include "flash/mtd.h"
#include "flash/nand.h"

#include <cstddef>
#include <cstdint>

// Directory of the update directory that keeps the partition backups of a
// run; removed again at the end of the run.
inline constexpr const char *kPartitionBackupDir = "b@ckup";

// Each 0 or -1. They work on the patch table and device map (patch_info.h);
// the FIS directory is the one read before anything was changed.
// The backup is taken into a directory made afresh and marked as the backup
// of an unfinished update once complete; one so marked by an earlier run is
// kept instead (core/backup_dir.h).
int UPDTBackupOldPartition(const FIS_DIR_ENTRY *fisDir, int count);
int UPDTDoPatch(const FIS_DIR_ENTRY *fisDir, int count);
// Puts every updated partition back from the backup with the geometry of
// fisDir, each read back with up to three attempts; a partition that cannot
// be restored does not stop the others. -1 when any failed.
int UPDTRollBack(const FIS_DIR_ENTRY *fisDir, int count);
// The FIS directory as the backup holds it: the partitions' geometry before
// the update that the backup protects. Returns the entry count with the
// entries in *fisDir (free them), or -1.
int UPDTLoadBackupFisDirectory(FIS_DIR_ENTRY **fisDir);

// Copies the file src to dst (an MTD device) in reads of chunk bytes; the
// file must hold exactly length bytes. 0 or -1.
int UPDTCopyFile(const char *src, const char *dst, uint64_t length, size_t chunk);
// Compares the file src with the start of dst in reads of chunk bytes; the
// file must hold exactly length bytes. 0 or -1.
int UPDTVerifyFile(const char *src, const char *dst, uint64_t length, size_t chunk);
