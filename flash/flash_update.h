#pragma once

// Backup, programming and roll-back of the raw flash partitions, and the
// restore of the boot images written raw on UBIFS devices.

#include "flash/mtd.h"

// Each 0 or -1.
int UPDTBackupOldPartition(const FIS_DIR_ENTRY *fisDir, int count);
int UPDTDoPatch(const FIS_DIR_ENTRY *fisDir, int count);
int UPDTRollBack(const FIS_DIR_ENTRY *fisDir, int count);
int UPDTRestoreBootImages();
