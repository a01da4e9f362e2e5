#pragma once

// Workers behind the fixed-path progress and log routines, so that they can be
// driven on private files.

// Appends "stamp\ttext" to the log at path; null text does nothing.
void UPDTWriteUpdateLogTo(const char *path, const char *text);
// Empties the log at path when it is larger than 10000 bytes.
void UPDTTrimUpdateLogAt(const char *path);
// Composes the progress record "%c:%d:      " (value capped at 100) into
// buffer; the record is at most 20 characters for any int.
void UPDTFormatProgress(char *buffer, int size, char letter, int value);
// UPDTSetProgress on the file at path: a record equal to the last one written
// there is not written again (0).
int UPDTSetProgressAt(const char *path, char letter, int value);
