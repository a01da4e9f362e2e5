#pragma once

// Workers behind the capability queries: the same answers, with the
// configuration file, the key-reader program and the cache passed in, so
// that tests can drive them on their own files.

inline constexpr const char *kVumoInfoConf = "/etc.defaults/vumoinfo.conf";
inline constexpr const char *kGetKeyValueProgram = "/bin/get_key_value";

int VLIBCConfIsYesIn(const char *confPath, const char *key);
int VLIBCIsUsbKioskIn(int *asked, int *answer, const char *confPath);
// Asks program for key of confPath, once: the answer is cached through
// asked/answer. lineSize is the fgets buffer; logFailure logs a failed start.
int VLIBCCapProgramIsYes(int *asked, int *answer, const char *program, const char *confPath, const char *key,
                         int lineSize, int logFailure);
