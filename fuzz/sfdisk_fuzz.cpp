// libFuzzer target for the partition lister's line ("/sbin/sfdisk -l -uS
// -N<n> <device>"): whatever the lister prints, the reader stays within its
// buffers and gives a size with start and type, or the failure value.
#include "fuzz/recorder.h"
#include "lib/disk_internal.h"
#include "lib/vlibc_disk.h"
#include "lib/vlibc_proc.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
std::string gOutput;
int gStatus = 0;
} // namespace

// The lister's output is the fuzz input; it is never run.
FILE *VLIBCProcPopenl(const char *, const char *, ...)
{
    return fmemopen(gOutput.data(), gOutput.size(), "r");
}

int VLIBCProcPclose(FILE *stream)
{
    std::fclose(stream);
    return gStatus;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    fuzz::ForbidShell(true);
    // The first byte picks the lister's exit status and the partition.
    gStatus = (data[0] & 0x80) != 0 ? (1 << 8) : 0;
    gOutput.assign(reinterpret_cast<const char *>(data + 1), size - 1);
    if (gOutput.empty())
        gOutput = "\n"; // fmemopen wants a buffer
    uint64_t start = 0;
    uint32_t type = 0;
    PartitionInfoGetWith(kSfdisk, 1 + (data[0] & 3), "/dev/sda", &start, &type);
    return 0;
}
