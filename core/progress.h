#pragma once

// What the outside watcher reads: the progress file, the message file and the
// update log.

inline constexpr const char *kProgressFile = "/tmp/update.progress";
inline constexpr const char *kMessageFile = "/tmp/update.message";
inline constexpr const char *kMessageKey = "extramsg";
inline constexpr const char *kMessageLineFormat = "%s=\"%s\"\n";
inline constexpr const char *kUpdateLog = "/var/log/vumoupdate.log";

// Writes the record "%c:%d:      " (value capped at 100) over the start of
// the progress file; the result of UPDTWriteStatusFile.
int UPDTSetProgress(char letter, int value);
// 0 written, -1 not opened/created, -2 lock not obtained, -3 write failed.
int UPDTWriteStatusFile(const char *path, const char *record);
// Appends a dated line to the update log; null does nothing.
void UPDTWriteUpdateLog(const char *text);
// Empties the update log when it is larger than 10000 bytes.
void UPDTTrimUpdateLog();
// Sets "extramsg" of the message file to text (result ignored by callers).
int UPDTSetExtraMessage(const char *text);
// The same for the message file at path: the other keys of a file another
// user made there are kept, in a file of ours.
int UPDTSetMessageKeyAt(const char *path, const char *text);
// Tells why the run is refused where the user and the watcher read it: the
// system log, the update log and "extramsg" of the message file.
void UPDTReportRefusal(const char *text);
