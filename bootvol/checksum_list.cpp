// Temporary: the checksum list routines land next; until then nothing verifies.
#include "bootvol/checksum_list.h"

#include "lib/vlibc_err.h"

int VLIBCChecksumListVerify(const char *dir) { return (dir == nullptr || *dir == '\0') ? ERR_BAD_PATH : ERR_CHECKSUM_MISMATCH; }
int VLIBCChecksumListCheck(const char *, int) { return ERR_CHECKSUM_MISMATCH; }
int VLIBCChecksumSample(const char *, int32_t *, int32_t *, uint32_t *) { return ERR_STAT_FAILED; }
int VLIBCChecksumTmpMatch(const char *, const char *) { return ERR_CHECKSUM_MISMATCH; }
int UPDTGetChecksum(const char *, char *, size_t, char *, size_t) { return -1; }
