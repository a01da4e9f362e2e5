// libFuzzer target for checksum lists: any list content must be verified or
// refused without crashing, and no name from the list may reach a shell. The
// checksum tool is replaced by a stand-in that checks its path argument and
// prints CRC 4242 with the file's size.
#include "bootvol/checksum_internal.h"
#include "bootvol/checksum_list.h"
#include "fuzz/recorder.h"
#include "lib/vlibc_err.h"
#include "lib/vlibc_proc.h"
#include "core/plain_name.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string gOutput;

const std::string &ListDir()
{
    static const std::string dir = [] {
        const std::string d = fuzz::ScratchDir() + "/list";
        mkdir(d.c_str(), 0700);
        std::string data(1000, 'z');
        fuzz::Store(d + "/zImage", data.data(), data.size());
        fuzz::Store(d + "/rd.bin", data.data(), 77);
        fuzz::Store(d + "/empty", "", 0);
        symlink("zImage", (d + "/link").c_str());
        mkfifo((d + "/fifo").c_str(), 0600);
        return d;
    }();
    return dir;
}

} // namespace

// The tool gets exactly "-o 3 DIR/NAME" with a plain NAME of the list's
// directory, or the target aborts.
FILE *VLIBCProcPopen(const char *path, const char *, char *const argv[])
{
    const std::string prefix = ListDir() + "/";
    if (path == nullptr || argv == nullptr || argv[1] == nullptr || std::strcmp(argv[1], "-o") != 0 ||
        argv[2] == nullptr || argv[3] == nullptr || argv[4] != nullptr ||
        std::strncmp(argv[3], prefix.c_str(), prefix.size()) != 0 || !UPDTIsPlainName(argv[3] + prefix.size()))
        std::abort();
    struct stat st {};
    gOutput = "4242 " + std::to_string(lstat(argv[3], &st) == 0 ? st.st_size : 0) + "\n";
    return fmemopen(gOutput.data(), gOutput.size(), "r");
}

int VLIBCProcPclose(FILE *stream) { return std::fclose(stream) == 0 ? 0 : -1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &dir = ListDir();
    fuzz::ClearTaint();
    fuzz::ForbidShell(true);
    fuzz::Store(dir + "/checksum.vumo", data, size);
    const std::string scratch = fuzz::ScratchDir() + "/cksum.tmp";
    const int result = ChecksumListCheckWith(dir.c_str(), size != 0 && (data[0] & 1), "/usr/bin/cksum",
                                             scratch.c_str());
    static const uint32_t known[] = {0,
                                     ERR_OPEN_FAILED,
                                     ERR_READ_FAILED,
                                     ERR_SEEK_FAILED,
                                     ERR_STAT_FAILED,
                                     ERR_OUT_OF_RANGE,
                                     ERR_CHECKSUM_MISMATCH,
                                     ERR_SYSTEM_CALL_FAILED};
    bool listed = false;
    for (uint32_t code : known)
        listed = listed || result == static_cast<int>(code);
    if (!listed)
        std::abort();

    // The same bytes as the tool's output for one entry.
    fuzz::Store(scratch, data, size);
    ChecksumTmpMatchIn(scratch.c_str(), "4242", "1000");
    return 0;
}
