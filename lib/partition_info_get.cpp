#include "lib/disk_internal.h"
#include "lib/vlibc_disk.h"
#include "lib/vlibc_proc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

namespace {

constexpr uint64_t kFailed = UINT64_MAX;
constexpr int kDrainLines = 4096;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Splits off the next field of a listing line. A field counts only when a
// blank follows it: a line that ends right after a field is cut short.
const char *NextField(const char *&cursor)
{
    while (IsBlank(*cursor))
        ++cursor;
    if (*cursor == '\0')
        return nullptr;
    const char *field = cursor;
    while (*cursor != '\0' && !IsBlank(*cursor))
        ++cursor;
    if (!IsBlank(*cursor))
        return nullptr;
    return field;
}

// A sector count must be a plain unsigned decimal number: no sign (strtoull
// would wrap "-5" into a huge count) and not beyond 64 bits.
bool SectorCount(const char *field, uint64_t *value)
{
    if (*field < '0' || *field > '9')
        return false;
    errno = 0;
    unsigned long long v = std::strtoull(field, nullptr, 10);
    if (errno == ERANGE || v == kFailed)
        return false;
    *value = v;
    return true;
}

} // namespace

uint64_t PartitionInfoGetWith(const char *program, int number, const char *disk, uint64_t *start, uint32_t *type)
{
    if (program == nullptr || disk == nullptr || start == nullptr || type == nullptr || number <= 0)
        return kFailed;
    if (std::strncmp(disk, "/dev/", 5) == 0)
        disk += 5;

    char partitionArg[64];
    char devicePath[64];
    std::snprintf(partitionArg, sizeof(partitionArg), "-N%d", number);
    std::snprintf(devicePath, sizeof(devicePath), "/dev/%s", disk);

    FILE *stream = VLIBCProcPopenl(program, "r", "-l", "-uS", partitionArg, devicePath, static_cast<char *>(nullptr));
    if (stream == nullptr)
        return kFailed;
    char line[256];
    const bool haveLine = VLIBCProcFgets(line, sizeof(line), stream) != nullptr;
    // Drain the rest (within reason) so that the lister does not die of a
    // broken pipe after a good first line.
    if (haveLine) {
        char rest[256];
        for (int i = 0; i < kDrainLines && VLIBCProcFgets(rest, sizeof(rest), stream) != nullptr; ++i) {
        }
    }
    const int status = VLIBCProcPclose(stream);
    // Only the first line counts: some sfdisk versions exit non-zero after a
    // good listing. A lister killed by a signal may have been cut off in the
    // middle of that line, though.
    if (!haveLine || (status != -1 && WIFSIGNALED(status)))
        return kFailed;

    // device, start, end, size, id: taken by position.
    const char *cursor = line;
    const char *fields[5];
    for (const char *&field : fields) {
        field = NextField(cursor);
        if (field == nullptr)
            return kFailed;
    }
    uint64_t size = 0;
    if (!SectorCount(fields[3], &size))
        return kFailed;
    // The start keeps the prefix conversion, so a boot mark in its place reads
    // as 0 (the later fields shift, the listing being positional); a sign is
    // not a digit either.
    uint64_t first = 0;
    if (*fields[1] >= '0' && *fields[1] <= '9' && !SectorCount(fields[1], &first))
        return kFailed;
    *start = first;
    *type = static_cast<uint32_t>(std::strtoul(fields[4], nullptr, 16));
    return size;
}

uint64_t PartitionInfoGet(int number, const char *disk, uint64_t *start, uint32_t *type)
{
    return PartitionInfoGetWith(kSfdisk, number, disk, start, type);
}
