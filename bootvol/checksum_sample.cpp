/*
 * Samples one file for a checksum list entry. lstat picks the case: block and character devices,
 * pipes and empty files get fixed position and sum results, and other files get the sum of up to
 * four bytes read at a position taken from the entry's key. Symbolic links are not read, and their
 * sum is the position itself. The out-values are written only on success.
 */
#include "bootvol/checksum_list.h"

#include "lib/raii.h"
#include "lib/vlibc_err.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int Fail(uint32_t code, int line)
{
    VLIBCErrSet(code, VMODULE, line);
    return static_cast<int>(code);
}

// Files without data get fixed results, so that device nodes and pipes can be
// listed too.
struct FixedSample {
    int32_t position;
    int32_t sample;
};
constexpr FixedSample kBlockDevice{117, 2552};
constexpr FixedSample kCharDevice{130, 1814};
constexpr FixedSample kFifo{51, 1824};
constexpr FixedSample kEmptyFile{0, 2767};

int Give(FixedSample fixed, int32_t *position, int32_t *sample, uint32_t *size)
{
    *position = fixed.position;
    *sample = fixed.sample;
    *size = 0;
    return 0;
}

} // namespace

int VLIBCChecksumSample(const char *path, int32_t *position, int32_t *sample, uint32_t *size)
{
    if (path == nullptr || position == nullptr || sample == nullptr || size == nullptr)
        return Fail(ERR_BAD_PATH, __LINE__);
    struct stat st {};
    if (lstat(path, &st) != 0)
        return Fail(ERR_STAT_FAILED, __LINE__);
    if (S_ISBLK(st.st_mode))
        return Give(kBlockDevice, position, sample, size);
    if (S_ISCHR(st.st_mode))
        return Give(kCharDevice, position, sample, size);
    if (S_ISFIFO(st.st_mode))
        return Give(kFifo, position, sample, size);
    // Only the low 32 bits of the size are used, both here and in what is returned.
    const uint32_t s = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size));
    if (s == 0)
        return Give(kEmptyFile, position, sample, size);

    // 64-bit arithmetic: a key below the size must come out negative, not
    // wrap into a large unsigned position.
    int64_t at = *position >= 0 ? int64_t{*position} - int64_t{s} : int64_t{std::rand()} % int64_t{s};
    // Worked case: key 50 for a 100-byte file gives -50 and is refused, while key 110 gives
    // position 10.
    if (at < 0)
        return Fail(ERR_OUT_OF_RANGE, __LINE__);

    int64_t sum = 0;
    if (S_ISLNK(st.st_mode)) {
        sum = at;
    } else {
        vumo::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
        if (!fd)
            return Fail(ERR_OPEN_FAILED, __LINE__);
        // Keeps the four-byte window inside the file: for size 100 and position 98 it reads from
        // 94, and for size 5 and position 2 it reads from 1.
        if (at + 3 >= int64_t{s})
            at = at > 3 ? at - 4 : (s > 3 ? int64_t{s} - 4 : 0);
        if (lseek(fd.get(), static_cast<off_t>(at), SEEK_SET) < 0)
            return Fail(ERR_SEEK_FAILED, __LINE__);
        unsigned char bytes[4] = {0, 0, 0, 0};
        // Files of at most three bytes are read whole, and unread bytes stay zero, so the sum
        // below can add all four.
        const size_t want = s <= 3 ? s : sizeof(bytes);
        size_t got = 0;
        while (got < want) {
            ssize_t n = read(fd.get(), bytes + got, want - got);
            // A short read at end of file stops the loop and is refused below.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (got != want)
            return Fail(ERR_READ_FAILED, __LINE__);
        for (unsigned char b : bytes)
            sum += b;
    }
    *position = static_cast<int32_t>(at);
    *sample = static_cast<int32_t>(sum);
    *size = s;
    return 0;
}
