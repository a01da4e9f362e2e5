/*
 * Keeps the list of a backup directory's images and the CRC-32 that guards both that list and the
 * copies it names. UPDTManifestWrite turns the entries into text: a header, one tab-separated line
 * per entry, an end line with the count and a CRC line over every byte before it. It puts that
 * text in a temporary file and renames it over the manifest. UPDTManifestRead parses the same text
 * back. UPDTManifestReadKept adds a size and CRC check of every present copy, may repair one
 * through the caller's callback, and writes a CRC-less version 1 manifest again as version 2.
 */
#include "core/backup_manifest.h"

#include "core/progress.h"
#include "lib/raii.h"
#include "lib/vlibc_io.h"
#include "lib/vlog.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Version 2 ends with the CRC of every line before it; version 1, which
// earlier versions wrote, has none.
constexpr const char *kHeader = "vumo-backup-manifest 2";
constexpr const char *kHeaderUnchecked = "vumo-backup-manifest 1";
constexpr const char *kManifestPart = ".manifest.part";
// Reads are capped at this size; a larger manifest is refused rather than cut.
constexpr size_t kManifestMax = 16384;

const char *WhereName(BackupWhere where)
{
    switch (where) {
    case BackupWhere::kRaw:
        return "raw";
    case BackupWhere::kNor:
        return "nor";
    case BackupWhere::kFile:
        break;
    }
    return "file";
}

// The reverse of WhereName; an unknown word leaves *where as it was and gives false.
bool ParseWhere(const std::string &word, BackupWhere *where)
{
    if (word == "file")
        *where = BackupWhere::kFile;
    else if (word == "raw")
        *where = BackupWhere::kRaw;
    else if (word == "nor")
        *where = BackupWhere::kNor;
    else
        return false;
    return true;
}

// Splits line at tabs.
int SplitTabs(const std::string &line, std::string *fields, int max)
{
    int n = 0;
    size_t start = 0;
    while (n < max) {
        const size_t tab = line.find('\t', start);
        fields[n++] = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
        if (tab == std::string::npos)
            return n;
        start = tab + 1;
    }
    // A tab was left after max fields were stored, so the line has at least max + 1 fields. For
    // example, six fields with max 5 give 6, and ParseEntry's check for exactly 5 fails.
    return n + 1; // too many
}

// The last line of a manifest: the CRC-32 of the length bytes before it.
std::string CrcLine(const char *text, size_t length)
{
    char line[32];
    // Writer and reader both build the line here and the reader compares whole strings, so the
    // format must stay identical, e.g. "crc\t0x0a1b2c3d".
    std::snprintf(line, sizeof(line), "crc\t0x%08" PRIx32, UPDTCrc32(0, text, length));
    return line;
}

bool ParseEntry(const std::string &line, BackupManifest *manifest)
{
    std::string f[5];
    BackupWhere where;
    if (SplitTabs(line, f, 5) != 5 || !ParseWhere(f[0], &where) || f[1].empty())
        return false;
    // An absent image is written with three dashes; UPDTManifestAdd then zeroes its size, CRC and
    // copy.
    if (f[2] == "-" && f[3] == "-" && f[4] == "-")
        return UPDTManifestAdd(manifest, where, f[1].c_str(), false, 0, 0, "") == 0;
    char *end = nullptr;
    errno = 0;
    const unsigned long long size = std::strtoull(f[2].c_str(), &end, 10);
    if (errno != 0 || end == f[2].c_str() || *end != '\0')
        return false;
    // errno is still 0 here, because the check above passed. Base 16 accepts the writer's "0x"
    // prefix. The upper bound matters where unsigned long is 64 bits.
    const unsigned long crc = std::strtoul(f[3].c_str(), &end, 16);
    // The copy must be a plain name inside the directory. It may not start with a dot, so it can
    // never be the manifest, its temporary or the unfinished mark.
    if (errno != 0 || end == f[3].c_str() || *end != '\0' || crc > 0xFFFFFFFFul || f[4].empty() ||
        f[4].find('/') != std::string::npos || f[4][0] == '.')
        return false;
    return UPDTManifestAdd(manifest, where, f[1].c_str(), true, size, static_cast<uint32_t>(crc), f[4].c_str()) == 0;
}

} // namespace

namespace {

// Eight tables, each the one before advanced by a zero byte: eight bytes are
// folded per step. Byte by byte, the CRC of the backups and their read-backs
// cost a run more time than the copies themselves.
struct Crc32Tables {
    uint32_t t[8][256];
};

// t[0] is the byte table of the reflected polynomial 0xEDB88320. t[k][i] is the effect of byte i
// followed by k zero bytes, so the eight bytes of a step can be looked up independently. kCrc32 is
// built at compile time.
constexpr Crc32Tables MakeCrc32Tables()
{
    Crc32Tables s{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        s.t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k) {
        for (uint32_t i = 0; i < 256; ++i)
            s.t[k][i] = (s.t[k - 1][i] >> 8) ^ s.t[0][s.t[k - 1][i] & 0xFF];
    }
    return s;
}

constexpr Crc32Tables kCrc32 = MakeCrc32Tables();

// Four bytes from p as a little-endian number, whatever the host's order.
uint32_t Le32(const unsigned char *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

} // namespace

uint32_t UPDTCrc32(uint32_t crc, const void *data, size_t length)
{
    const auto &t = kCrc32.t;
    const auto *p = static_cast<const unsigned char *>(data);
    // The inversion on entry and exit lets calls be chained: feeding one result in as crc gives
    // the CRC of the joined data. UPDTFileCrc relies on this across chunks, and zero bytes give 0.
    crc = ~crc;
    for (; length >= 8; length -= 8, p += 8) {
        const uint32_t lo = crc ^ Le32(p);
        const uint32_t hi = Le32(p + 4);
        // p[0] has seven bytes after it in the step and so goes through t[7]; the last byte goes
        // through t[0].
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
              t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    // A tail of fewer than eight bytes is folded one byte at a time.
    for (; length > 0; --length, ++p)
        crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

int UPDTFileCrc(int fd, uint64_t *size, uint32_t *crc)
{
    // Rewinding makes the CRC cover the whole file, wherever an earlier read left the offset.
    if (lseek(fd, 0, SEEK_SET) != 0)
        return -1;
    // Asks the kernel to drop cached pages; the result is ignored.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    constexpr size_t kChunk = 0x10000;
    vumo::UniqueMalloc<unsigned char> buffer(static_cast<unsigned char *>(std::malloc(kChunk)));
    if (!buffer)
        return -1;
    uint64_t total = 0;
    uint32_t sum = 0;
    for (;;) {
        const ssize_t n = VLIBCReadFull(fd, buffer.get(), kChunk);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        sum = UPDTCrc32(sum, buffer.get(), static_cast<size_t>(n));
        total += static_cast<uint64_t>(n);
    }
    *size = total;
    *crc = sum;
    return 0;
}

int UPDTFileCrcAt(int dirFd, const char *name, uint64_t *size, uint32_t *crc)
{
    // O_NONBLOCK keeps a FIFO under the name from blocking the open. A link fails under O_NOFOLLOW
    // and so counts as unreadable (-1), not as absent.
    vumo::UniqueFd fd(openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT ? 1 : -1;
    return UPDTFileCrc(fd.get(), size, crc);
}

bool UPDTFileMatchesEntry(int dirFd, const char *name, const BackupEntry &entry)
{
    uint64_t size = 0;
    uint32_t crc = 0;
    const int read = UPDTFileCrcAt(dirFd, name, &size, &crc);
    // An absent entry matches only when open reports ENOENT; any other open failure does not
    // match.
    if (!entry.present)
        return read == 1;
    return read == 0 && size == entry.size && crc == entry.crc;
}

const BackupEntry *UPDTManifestFind(const BackupManifest &manifest, BackupWhere where, const char *name)
{
    for (int i = 0; i < manifest.count; ++i) {
        const BackupEntry &e = manifest.entries[i];
        if (e.where == where && std::strcmp(e.name, name) == 0)
            return &e;
    }
    return nullptr;
}

int UPDTManifestAdd(BackupManifest *manifest, BackupWhere where, const char *name, bool present, uint64_t size,
                    uint32_t crc, const char *copy)
{
    // Capacity is 24 entries. name is at most 31 characters and copy at most 39, leaving room for
    // the terminator. A tab or newline in name would break the line format.
    if (manifest->count >= kBackupManifestCapacity || std::strlen(name) >= sizeof(BackupEntry::name) ||
        std::strlen(copy) >= sizeof(BackupEntry::copy) || std::strpbrk(name, "\t\n") != nullptr)
        return -1;
    BackupEntry &e = manifest->entries[manifest->count++];
    e = BackupEntry{};
    e.where = where;
    std::snprintf(e.name, sizeof(e.name), "%s", name);
    e.present = present;
    e.size = present ? size : 0;
    e.crc = present ? crc : 0;
    std::snprintf(e.copy, sizeof(e.copy), "%s", present ? copy : "");
    return 0;
}

int UPDTManifestRead(int dirFd, BackupManifest *manifest)
{
    *manifest = BackupManifest{};
    // The manifest is cleared first, so every failure leaves it empty.
    vumo::UniqueFd fd(openat(dirFd, kBackupManifestName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        VLOG_ERR("fail to open the backup's %s [%m]", kBackupManifestName);
        return -1;
    }
    // One byte more than the cap: reading 16385 bytes proves the file is too large.
    std::string text(kManifestMax + 1, '\0');
    const ssize_t n = VLIBCReadFull(fd.get(), text.data(), text.size());
    if (n < 0 || static_cast<size_t>(n) > kManifestMax) {
        VLOG_ERR("fail to read the backup's %s", kBackupManifestName);
        return -1;
    }
    text.resize(static_cast<size_t>(n));
    size_t start = 0;
    int line = 0;
    bool ended = false;
    bool checked = false;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        // Leaving here keeps start short of text.size(), which the check after the loop treats as
        // damage.
        if (nl == std::string::npos || checked)
            break; // a last line without its end, or lines after the end
        const std::string l = text.substr(start, nl - start);
        bool ok = true;
        if (line++ == 0)
            ok = l == kHeader || l == kHeaderUnchecked;
        else if (ended)
            ok = checked = l == CrcLine(text.data(), start);
        else if (l.rfind("end\t", 0) == 0)
            ended = ok = l.substr(4) == std::to_string(manifest->count);
        else
            ok = ParseEntry(l, manifest);
        if (!ok)
            break;
        start = nl + 1;
    }
    // Only a manifest of an earlier version may lack its CRC.
    const bool unchecked = !checked && text.rfind(kHeaderUnchecked, 0) == 0;
    if (!ended || start != text.size() || (!checked && !unchecked)) {
        VLOG_ERR("the backup's %s is damaged", kBackupManifestName);
        *manifest = BackupManifest{};
        return -1;
    }
    return checked ? 0 : kManifestUnchecked;
}

int UPDTManifestWrite(int dirFd, const BackupManifest &manifest)
{
    std::string text = std::string(kHeader) + "\n";
    // The widest entry is about 110 bytes (4 + 31 + 20 + 10 + 39, four tabs and a newline), so it
    // fits.
    char line[256];
    for (int i = 0; i < manifest.count; ++i) {
        const BackupEntry &e = manifest.entries[i];
        if (e.present)
            std::snprintf(line, sizeof(line), "%s\t%s\t%" PRIu64 "\t0x%08" PRIx32 "\t%s\n", WhereName(e.where), e.name,
                          e.size, e.crc, e.copy);
        else
            std::snprintf(line, sizeof(line), "%s\t%s\t-\t-\t-\n", WhereName(e.where), e.name);
        text += line;
    }
    text += "end\t" + std::to_string(manifest.count) + "\n";
    // This matches the reader's range: every byte before the CRC line.
    text += CrcLine(text.data(), text.size()) + "\n";
    // A copy an interrupted run left goes first.
    if (unlinkat(dirFd, kManifestPart, 0) != 0 && errno != ENOENT) {
        VLOG_ERR("fail to write the backup's %s [%m]", kBackupManifestName);
        return -1;
    }
    vumo::UniqueFd fd(openat(dirFd, kManifestPart, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || VLIBCWriteFull(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        fsync(fd.get()) != 0 || close(fd.release()) != 0 ||
        renameat(dirFd, kManifestPart, dirFd, kBackupManifestName) != 0 || fsync(dirFd) != 0) {
        VLOG_ERR("fail to write the backup's %s [%m]", kBackupManifestName);
        // The old manifest changes only if the rename succeeded.
        unlinkat(dirFd, kManifestPart, 0);
        return -1;
    }
    return 0;
}

int UPDTBackupDistrusted(const char *path, const char *why, const char *name)
{
    char line[512];
    // The message is cut to 512 bytes; the same text goes to the system log and the update log.
    std::snprintf(line, sizeof(line),
                  "The backup of an unfinished update in %s cannot be trusted: %s%s%s. It is kept; nothing was "
                  "written.",
                  path, why, name != nullptr ? " " : "", name != nullptr ? name : "");
    VLOG_ERR("%s", line);
    UPDTWriteUpdateLog(line);
    return -1;
}

int UPDTManifestReadKept(int dirFd, const char *path, BackupManifest *manifest, UPDTCopyRepair repair, void *context)
{
    const int read = UPDTManifestRead(dirFd, manifest);
    if (read < 0)
        return UPDTBackupDistrusted(path, "its list is damaged", nullptr);
    for (int i = 0; i < manifest->count; ++i) {
        const BackupEntry &e = manifest->entries[i];
        // Only present entries are checked against the directory; absent ones have no copy.
        if (!e.present || UPDTFileMatchesEntry(dirFd, e.copy, e))
            continue;
        // The repair is not taken on its word: the copy is read back and checked again.
        if (repair != nullptr && repair(context, dirFd, e) == 0 && UPDTFileMatchesEntry(dirFd, e.copy, e)) {
            VLOG_ERR("the copy of [%s] in %s was damaged: taken again from the image it saved", e.name, path);
            continue;
        }
        // The first copy that cannot be matched refuses the whole backup.
        return UPDTBackupDistrusted(path, "its copy does not match its list:", e.name);
    }
    if (read == kManifestUnchecked) {
        // Such a list is only left by an update of the earlier version that
        // was cut off; its copies are all there is to judge it by.
        VLOG_ERR("%s lists its images without a CRC (an earlier version): every copy matches it, so it is kept "
                 "and listed again with one",
                 path);
        // A failed rewrite returns -1 through UPDTManifestWrite's own log, not through
        // UPDTBackupDistrusted.
        if (UPDTManifestWrite(dirFd, *manifest) != 0)
            return -1;
    }
    return 0;
}
