// sfdisk -l [-uS] [-NNUM] DEVICE: lists the MBR partitions of DEVICE (a disk
// or a disk image file) in the legacy sfdisk layout, in sectors:
//   device, boot mark ("*" when set, else blank), start, end, sectors, id
//   (hex), system name.
// With -N only partition NUM's line is printed. Logical partitions (5 and up)
// are found through the extended partition's chain of boot records.

#include "devsim/tools/mtd_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Offsets are computed as LBA times 512; the device's own sector size is never asked for.
constexpr uint64_t kSector = 512;

// number is 1-4 for MBR slots, 5 and up for logical partitions, and 0 for a chain link. start is
// an absolute sector.
struct Part {
    int number;
    bool boot;
    uint8_t id;
    uint64_t start, sectors;
};

struct SysName {
    uint8_t id;
    const char *name;
};
// An id missing from this table prints as "Unknown".
constexpr SysName kSysNames[] = {
    {0x00, "Empty"},
    {0x01, "FAT12"},
    {0x04, "FAT16 <32M"},
    {0x05, "Extended"},
    {0x06, "FAT16"},
    {0x07, "HPFS/NTFS"},
    {0x0b, "W95 FAT32"},
    {0x0c, "W95 FAT32 (LBA)"},
    {0x0e, "W95 FAT16 (LBA)"},
    {0x0f, "W95 Ext'd (LBA)"},
    {0x82, "Linux swap"},
    {0x83, "Linux"},
    {0x85, "Linux extended"},
    {0x8e, "Linux LVM"},
    {0xda, "Non-FS data"},
    {0xee, "GPT"},
    {0xef, "EFI (FAT-12/16/32)"},
    {0xfd, "Linux raid autodetect"},
};

const char *SystemName(uint8_t id)
{
    for (const SysName &s : kSysNames)
        if (s.id == id)
            return s.name;
    return "Unknown";
}

bool IsExtended(uint8_t id) { return id == 0x05 || id == 0x0f || id == 0x85; }

// The top byte is widened to uint32_t before the 24-bit shift, since as an int it could shift past
// int's range.
uint32_t Le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// A sector counts only when fully read and ending in the bytes 0x55 0xAA. Otherwise the MBR read
// fails or the logical chain stops.
bool ReadSector(int fd, uint64_t lba, uint8_t *buf)
{
    return ::pread(fd, buf, kSector, off_t(lba * kSector)) == ssize_t(kSector) && buf[510] == 0x55 && buf[511] == 0xAA;
}

// Entry i starts at byte 446+16*i (entry 1 at 462): the boot flag is at 0, the type at 4, the
// relative start at 8 and the sector count at 12. An empty type gives start 0 whatever the entry
// holds.
Part Entry(const uint8_t *sec, int i, int number, uint64_t base)
{
    const uint8_t *e = sec + 446 + 16 * i;
    Part p{number, e[0] == 0x80, e[4], 0, Le32(e + 12)};
    uint32_t rel = Le32(e + 8);
    p.start = p.id ? base + rel : 0;
    return p;
}

// All partitions of the disk: 1-4 as in the MBR, then the logical ones.
bool ReadTable(int fd, std::vector<Part> *parts)
{
    uint8_t mbr[kSector];
    if (!ReadSector(fd, 0, mbr))
        return false;
    // Only the first extended entry of the MBR starts the logical chain.
    uint64_t ext = 0;
    for (int i = 0; i < 4; i++) {
        Part p = Entry(mbr, i, i + 1, 0);
        parts->push_back(p);
        if (IsExtended(p.id) && !ext)
            ext = p.start;
    }
    uint64_t ebr = ext;
    // The cap of 128 links ends a chain that points back into itself. The loop also stops at an
    // unreadable sector or at a link that is not extended.
    for (int number = 5; ebr && number < 5 + 128; number++) { // bounded: a looping chain ends
        uint8_t sec[kSector];
        if (!ReadSector(fd, ebr, sec))
            break;
        // A logical start is relative to its own boot record, but the next link is relative to the
        // extended partition. For example, with ext 2048, a first entry at 63 starts at 2111, and
        // a link at 10000 leads to the record at 12048.
        Part p = Entry(sec, 0, number, ebr);
        // An empty first entry is left out, but number still advances.
        if (p.id)
            parts->push_back(p);
        Part next = Entry(sec, 1, 0, ext);
        ebr = IsExtended(next.id) ? next.start : 0;
    }
    return true;
}

std::string PartitionDevice(const std::string &disk, int number)
{
    // A disk name ending in a digit gets "p" before the number: "sda" gives "sda1", and "mmcblk0"
    // gives "mmcblk0p1".
    bool digit = !disk.empty() && std::isdigit(static_cast<unsigned char>(disk.back()));
    return disk + (digit ? "p" : "") + std::to_string(number);
}

void PrintPart(const std::string &disk, const Part &p)
{
    std::string dev = PartitionDevice(disk, p.number);
    // An empty slot prints zeros and "-" for its end.
    if (p.id == 0 && p.sectors == 0) {
        std::printf("%-12s %c %9d %9s %9d  %2x  %s\n", dev.c_str(), ' ', 0, "-", 0, 0, SystemName(0));
        return;
    }
    // The end is inclusive: start 2048 with 4096 sectors gives 6143. A typed entry with no sectors
    // shows end equal to start.
    uint64_t end = p.sectors ? p.start + p.sectors - 1 : p.start;
    std::printf("%-12s %c %9" PRIu64 " %9" PRIu64 " %9" PRIu64 "  %2x  %s\n", dev.c_str(), p.boot ? '*' : ' ', p.start,
                end, p.sectors, p.id, SystemName(p.id));
}

int Usage()
{
    std::fprintf(stderr, "usage: sfdisk -l [-uS] [-NNUM] DEVICE\n");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    bool list = false;
    int number = 0;
    const char *disk = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-l" || a == "--list") {
            list = true;
        } else if (a == "-uS" || a == "-u" || a == "-uM" || a == "-uC" || a == "-uB") {
            // "-u" takes the next argument and needs it to be "S". Any other unit is refused.
            if (a != "-uS" && !(a == "-u" && i + 1 < argc && std::strcmp(argv[++i], "S") == 0))
                return Usage(); // only sector units are offered
        } else if (a.rfind("-N", 0) == 0) {
            // The number may be attached ("-N2") or be the next argument, and must be 1-255.
            std::string v = a.size() > 2 ? a.substr(2) : (i + 1 < argc ? argv[++i] : "");
            uint64_t n;
            if (!mtdtool::ParseU64(v.c_str(), &n) || n == 0 || n > 255)
                return Usage();
            number = int(n);
        } else if (!a.empty() && a[0] != '-' && !disk) {
            disk = argv[i];
        } else {
            return Usage();
        }
    }
    if (!list || !disk)
        return Usage();
    int fd = ::open(disk, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "sfdisk: cannot open %s: %s\n", disk, std::strerror(errno));
        return 1;
    }
    std::vector<Part> parts;
    bool ok = ReadTable(fd, &parts);
    ::close(fd);
    if (!ok) {
        std::fprintf(stderr, "sfdisk: %s: unrecognized partition table type\n", disk);
        return 1;
    }
    // Slots 1-4 are always in the list, so -N 3 on an empty slot prints its empty line. Only the
    // first match is printed, with no header.
    if (number) {
        for (const Part &p : parts) {
            if (p.number == number) {
                PrintPart(disk, p);
                return std::fflush(stdout) == 0 ? 0 : 1;
            }
        }
        std::fprintf(stderr, "sfdisk: %s: no partition %d\n", disk, number);
        return 1;
    }
    // The header is printed only for the full listing.
    std::printf("Units = sectors of 512 bytes, counting from 0\n\n");
    std::printf("   Device Boot    Start       End   #sectors  Id  System\n");
    for (const Part &p : parts)
        PrintPart(disk, p);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
