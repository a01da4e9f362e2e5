#include "bootvol/checksum_list.h"

#include "bootvol/checksum_internal.h"
#include "core/plain_name.h"
#include "core/scratch_file.h"
#include "lib/raii.h"
#include "lib/vlibc_err.h"
#include "lib/vlibc_io.h"
#include "lib/vlibc_proc.h"
#include "lib/vlog.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr int kLineSize = 512;
constexpr int kWordWidth = 15;
constexpr int kPathWidth = 255;

int Fail(uint32_t code, int line)
{
    VLIBCErrSet(code, VMODULE, line);
    return static_cast<int>(code);
}

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Takes the next field of at most width characters from *cursor into out
// (width + 1 bytes). A longer field is cut there and its rest is what the
// next call returns. false when the line has no further field.
bool NextField(const char **cursor, char *out, int width)
{
    const char *p = *cursor;
    while (*p != '\0' && IsSeparator(*p))
        ++p;
    if (*p == '\0')
        return false;
    int n = 0;
    while (n < width && p[n] != '\0' && !IsSeparator(p[n])) {
        out[n] = p[n];
        ++n;
    }
    out[n] = '\0';
    *cursor = p + n;
    return true;
}

// The C library's decimal conversion kept to 32 bits: leading digits count,
// none give 0.
int32_t Decimal(const char *text)
{
    const long long value = std::strtoll(text, nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

// 32-bit sums that wrap like the device's.
int32_t Add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }

bool WriteText(int fd, const char *text)
{
    const size_t length = std::strlen(text);
    return VLIBCWriteFull(fd, text, length) == static_cast<ssize_t>(length);
}

// Runs "PROGRAM -o 3 PATH" without a shell and stores what it prints in fd;
// 0, or -1 when it cannot run, fails or its output cannot be stored.
int CopyChecksumOutput(const char *program, const char *path, int fd)
{
    char *const argv[] = {const_cast<char *>(program), const_cast<char *>("-o"), const_cast<char *>("3"),
                          const_cast<char *>(path), nullptr};
    FILE *pipe = VLIBCProcPopen(program, "r", argv);
    if (pipe == nullptr)
        return -1;
    bool stored = true;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        stored = stored && VLIBCWriteFull(fd, buffer, n) == static_cast<ssize_t>(n);
    return VLIBCProcPclose(pipe) == 0 && stored ? 0 : -1;
}

// Writes the checksum line of the file at path (link status st) into a
// freshly made scratch file. The tool runs without a shell, so the path is
// never read as shell text.
int StoreChecksumLine(const char *program, const char *path, const struct stat &st, const char *scratch)
{
    vumo::UniqueFd fd(UPDTScratchFileCreate(scratch));
    if (!fd)
        return Fail(ERR_OPEN_FAILED, __LINE__);
    bool done;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)) {
        done = WriteText(fd.get(), "0 0\n");
    } else if (S_ISLNK(st.st_mode)) {
        char text[32];
        std::snprintf(text, sizeof(text), "0 %ld\n", static_cast<long>(st.st_size));
        done = WriteText(fd.get(), text);
    } else {
        done = CopyChecksumOutput(program, path, fd.get()) == 0;
    }
    return done ? 0 : Fail(ERR_SYSTEM_CALL_FAILED, __LINE__);
}

} // namespace

int ChecksumTmpMatchIn(const char *scratch, const char *crc, const char *size)
{
    vumo::UniqueFile file(std::fopen(scratch, "re"));
    if (!file)
        return Fail(ERR_OPEN_FAILED, __LINE__);
    char line[kLineSize];
    if (std::fgets(line, sizeof(line), file.get()) == nullptr || line[0] == '\n')
        return Fail(ERR_CHECKSUM_MISMATCH, __LINE__);
    char word[kWordWidth + 1];
    char count[kWordWidth + 1];
    const char *cursor = line;
    if (!NextField(&cursor, word, kWordWidth) || !NextField(&cursor, count, kWordWidth) ||
        std::strcmp(word, crc) != 0 || std::strcmp(count, size) != 0)
        return Fail(ERR_CHECKSUM_MISMATCH, __LINE__);
    return 0;
}

int VLIBCChecksumTmpMatch(const char *crc, const char *size)
{
    return ChecksumTmpMatchIn(kChecksumScratchFile, crc, size);
}

namespace {

struct ListSums {
    int32_t size = 0;
    int32_t key = 0;
    int32_t sample = 0;
};

// The fields of an entry line, each cut to its width.
struct Entry {
    char crc[kWordWidth + 1];
    char size[kWordWidth + 1];
    char name[kPathWidth + 1];
    char key[kWordWidth + 1];
    char sum[kWordWidth + 1];
};

bool ParseEntry(const char *line, Entry &e)
{
    const char *cursor = line;
    return NextField(&cursor, e.crc, kWordWidth) && NextField(&cursor, e.size, kWordWidth) &&
           NextField(&cursor, e.name, kPathWidth) && NextField(&cursor, e.key, kWordWidth) &&
           NextField(&cursor, e.sum, kWordWidth);
}

// Checks the file an entry names in dir against the entry: the checksum
// tool's CRC and size, the sampled byte sum. Adds to the sums.
int CheckEntry(const char *dir, const Entry &e, const char *program, const char *scratch, ListSums &sums)
{
    // Names come from the package: one that is not a plain file name of
    // the list's directory is refused like a mismatching entry.
    if (!UPDTIsPlainName(e.name)) {
        char shown[4 * kPathWidth + 1];
        UPDTEscapeName(e.name, shown, sizeof(shown));
        VLOG_ERR("checksum entry with unsafe file name [%s] refused", shown);
        return Fail(ERR_CHECKSUM_MISMATCH, __LINE__);
    }
    char path[256];
    // A name that does not fit would name some other file.
    int length = std::snprintf(path, sizeof(path), "%s/%s", dir, e.name);
    struct stat st {};
    if (length < 0 || static_cast<size_t>(length) >= sizeof(path) || lstat(path, &st) != 0)
        return Fail(ERR_STAT_FAILED, __LINE__);
    int result = StoreChecksumLine(program, path, st, scratch);
    if (result != 0)
        return result;

    int32_t position = Decimal(e.key);
    sums.key = Add(sums.key, position);
    int32_t sample = 0;
    uint32_t fileSize = 0;
    result = VLIBCChecksumSample(path, &position, &sample, &fileSize);
    if (result != 0)
        return result;
    if (Decimal(e.sum) != sample || Decimal(e.size) != static_cast<int32_t>(fileSize))
        return Fail(ERR_CHECKSUM_MISMATCH, __LINE__);
    sums.sample = Add(sums.sample, Decimal(e.sum));
    result = ChecksumTmpMatchIn(scratch, e.crc, e.size);
    if (result != 0)
        return result;
    sums.size = Add(sums.size, static_cast<int32_t>(fileSize));
    return 0;
}

} // namespace

int ChecksumListCheckWith(const char *dir, int trailerRequired, const char *program, const char *scratch)
{
    if (dir == nullptr)
        return Fail(ERR_BAD_PATH, __LINE__);
    char listPath[256];
    std::snprintf(listPath, sizeof(listPath), "%s/%s", dir, kChecksumListName);
    vumo::UniqueFile list(std::fopen(listPath, "re"));
    if (!list)
        return Fail(ERR_OPEN_FAILED, __LINE__);

    ListSums sums;
    bool verified = false;
    char line[kLineSize];
    for (;;) {
        if (std::fgets(line, sizeof(line), list.get()) == nullptr) {
            if (trailerRequired || !verified)
                return Fail(ERR_CHECKSUM_MISMATCH, __LINE__);
            return 0;
        }
        if (line[0] == '\n' || line[0] == '\0')
            return Fail(ERR_CHECKSUM_MISMATCH, __LINE__);

        if (line[0] == '#') {
            const char *cursor = line + 1;
            char word[kWordWidth + 1];
            char numbers[3][kWordWidth + 1];
            if (!NextField(&cursor, word, kWordWidth) || std::strcmp(word, "Vumocksum") != 0)
                return Fail(ERR_CHECKSUM_MISMATCH, __LINE__);
            for (auto &number : numbers) {
                if (!NextField(&cursor, number, kWordWidth))
                    return Fail(ERR_CHECKSUM_MISMATCH, __LINE__);
            }
            if (Decimal(numbers[0]) != sums.size || Decimal(numbers[1]) != sums.key ||
                Decimal(numbers[2]) != sums.sample || !verified)
                return Fail(ERR_CHECKSUM_MISMATCH, __LINE__);
            return 0;
        }

        Entry e;
        if (!ParseEntry(line, e))
            return Fail(ERR_CHECKSUM_MISMATCH, __LINE__);
        int result = CheckEntry(dir, e, program, scratch, sums);
        if (result != 0)
            return result;

        // A last line without a newline ends the list.
        if (std::feof(list.get()) || std::ferror(list.get())) {
            if (trailerRequired)
                return Fail(ERR_CHECKSUM_MISMATCH, __LINE__);
            return 0;
        }
        verified = true;
    }
}

int ChecksumListCheckNamesWith(const char *dir, const char *const *names, int count, const char *program,
                               const char *scratch)
{
    if (dir == nullptr || *dir == '\0')
        return Fail(ERR_BAD_PATH, __LINE__);
    char listPath[256];
    std::snprintf(listPath, sizeof(listPath), "%s/%s", dir, kChecksumListName);
    vumo::UniqueFile list(std::fopen(listPath, "re"));
    // Older packages come without a list: nothing to hold the images to.
    if (!list)
        return 0;
    ListSums sums;
    char line[kLineSize];
    while (std::fgets(line, sizeof(line), list.get()) != nullptr) {
        Entry e;
        if (line[0] == '#')
            break;
        if (!ParseEntry(line, e))
            continue;
        for (int i = 0; i < count; ++i) {
            if (std::strcmp(e.name, names[i]) != 0)
                continue;
            int result = CheckEntry(dir, e, program, scratch, sums);
            if (result != 0)
                return result;
            break;
        }
    }
    return 0;
}

int VLIBCChecksumListCheckNames(const char *dir, const char *const *names, int count)
{
    return ChecksumListCheckNamesWith(dir, names, count, kChecksumProgram, kChecksumScratchFile);
}

int VLIBCChecksumListCheck(const char *dir, int trailerRequired)
{
    return ChecksumListCheckWith(dir, trailerRequired, kChecksumProgram, kChecksumScratchFile);
}

int VLIBCChecksumListVerify(const char *dir)
{
    if (dir == nullptr || *dir == '\0')
        return Fail(ERR_BAD_PATH, __LINE__);
    return VLIBCChecksumListCheck(dir, 0);
}
