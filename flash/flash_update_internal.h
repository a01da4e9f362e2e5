#pragma once

// Flash progress accounting: erased bytes count five times, written and
// verified bytes once each, against 7.7 times the bytes to write.

#include <cstdint>

extern uint64_t gProgressTotal;
extern uint64_t gProgressDone;
extern uint64_t gProgressBase; // credited for every completed erase pass

// 7.7 times bytes, truncated.
uint64_t UPDTFlashProgressTotal(uint64_t bytes);
// The highest value while the flash is still being erased, written or read
// back.
inline constexpr int kFlashProgressMax = 99;
// 60 + done * 40 / total (total nonzero), at most kFlashProgressMax.
int UPDTFlashProgressValue(uint64_t done, uint64_t total);
// Reports the flash progress as "P" unless nothing is to be written.
void UPDTReportFlashProgress();

struct MTD_FIS_ENTRY;
// Rewrites one entry of the FIS directory on gszDevMtdPartition and reads
// the directory back, up to three attempts (logged under op): 0 once it
// holds the entry as given, else -1.
int UPDTRewriteFisEntry(const char *op, const MTD_FIS_ENTRY &entry);
