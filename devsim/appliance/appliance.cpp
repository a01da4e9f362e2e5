// The appliance directory read from the host side; see appliance.h.
#include "devsim/appliance/appliance.h"

#include "devsim/mtdsim/crc.h"
#include "devsim/mtdsim/model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <strings.h>
#include <unistd.h>

namespace devsim {

bool Appliance::Load(const std::string &dir, std::string *why)
{
    // dir_ is set even when loading fails.
    dir_ = dir;
    if (!conf_.Load(dir_ + "/devsim.conf")) {
        *why = dir_ + ": not an appliance (no devsim.conf; make one with devsim create)";
        return false;
    }
    std::string text;
    // images/known is optional: without it known_ stays empty and Identify returns "" for every
    // image.
    if (ReadFile(dir_ + "/images/known", &text))
        known_ = ParseKnown(text);
    return true;
}

std::string Appliance::BootDevice() const
{
    // The UBIFS layout is checked first, so it wins over support_emmc_boot.
    if (Ubifs())
        return "ubi0:patch";
    if (conf_.On("support_emmc_boot"))
        return "/dev/sda4";
    return "";
}

std::string Appliance::Identify(const std::string &part, uint32_t crc, uint64_t size) const
{
    // Linear scan in file order: when images/known lists the same image twice, the earlier tag is
    // returned.
    for (const KnownImage &k : known_)
        if (k.crc == crc && k.size == size && k.part == part)
            return k.tag;
    return "";
}

namespace {

bool LoadFlash(const std::string &dir, mtdsim::Config *cfg)
{
    std::string text, why;
    // The parse error in why is dropped; callers only learn that the flash is unusable.
    return ReadFile(dir + "/flash/flash.conf", &text) && mtdsim::ParseConfig(text, cfg, &why) == 0;
}

} // namespace

bool Appliance::Fis(std::vector<FisLine> *out, uint64_t *chip_size) const
{
    out->clear();
    mtdsim::Config cfg;
    std::string chip;
    // Only a NOR chip is read (cfg.nand false), and its image must be exactly chip_size bytes;
    // otherwise false with out left empty.
    if (!LoadFlash(dir_, &cfg) || cfg.nand || !ReadFile(dir_ + "/flash/" + cfg.chip, &chip) ||
        chip.size() != cfg.chip_size)
        return false;
    *chip_size = cfg.chip_size;
    const auto *mem = reinterpret_cast<const uint8_t *>(chip.data());
    // The directory is read over at most one erase block from fis_offset, clipped at the chip's
    // end.
    uint64_t dir_len = std::min(cfg.erase_size, cfg.chip_size - cfg.fis_offset);
    for (const mtdsim::FisEntry &e : mtdsim::ParseFisDirectory(mem + cfg.fis_offset, dir_len)) {
        // Entries pointing past the chip are clamped for the CRC only: on an 8 MiB chip, base 7.5
        // MiB with data_length 1 MiB sums 0.5 MiB. A base beyond the chip sums nothing. The line
        // still records the entry's own base and length.
        uint64_t start = std::min<uint64_t>(e.flash_base, cfg.chip_size);
        uint64_t len = std::min<uint64_t>(e.data_length, cfg.chip_size - start);
        out->push_back({e.name, e.flash_base, e.size, e.data_length, mtdsim::Crc32(0, mem + start, len)});
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> Appliance::NandTags() const
{
    std::vector<std::pair<std::string, std::string>> tags;
    mtdsim::Config cfg;
    bool haveCfg = LoadFlash(dir_, &cfg) && cfg.nand;
    // One pair per boot partition, in BootParts order; the tag stays "!" without a NAND config,
    // without a matching partition, or when its image cannot be read.
    for (const std::string &part : BootParts(true)) {
        std::string data;
        bool read = false;
        // Stops at the first partition of that name whose image file is read.
        for (int i = 0; haveCfg && i < mtdsim::kDevices && !read; ++i)
            if (cfg.parts[i].name == part && (read = ReadFile(dir_ + "/flash/" + cfg.parts[i].image, &data)))
                data = mtdsim::ReadGoodBlocks(cfg, i, data);
        std::string tag = "!";
        if (read) {
            tag.clear();
            for (const KnownImage &k : known_)
                if (k.part == part && k.size <= data.size() && mtdsim::Crc32(0, data.data(), k.size) == k.crc) {
                    tag = k.tag;
                    break;
                }
        }
        tags.emplace_back(part, tag);
    }
    return tags;
}

std::vector<Appliance::NandPart> Appliance::NandParts() const
{
    std::vector<NandPart> parts;
    mtdsim::Config cfg;
    if (!LoadFlash(dir_, &cfg) || !cfg.nand)
        return parts;
    for (int i = 0; i < mtdsim::kDevices; ++i) {
        // Unnamed or zero-size slots are not raw NAND partitions and are skipped.
        if (cfg.parts[i].name.empty() || cfg.parts[i].size == 0)
            continue;
        NandPart part{cfg.parts[i].name, cfg.parts[i].size, {}};
        for (uint64_t block : cfg.bad[i])
            part.bad.push_back(block + 1);
        parts.push_back(part);
    }
    return parts;
}

namespace {

// The storage journal from the last run's start, which the script marks; its
// flash daemon ends the flash's part.
bool LastRunJournal(const std::string &dir, std::string *out)
{
    std::string journal;
    if (!ReadFile(dir + "/flash/journal.log", &journal))
        return false;
    // rfind picks the last marker, so earlier runs are ignored; the result starts with the marker
    // line itself.
    size_t at = journal.rfind("# devsim run\n");
    if (at == std::string::npos)
        return false;
    *out = journal.substr(at);
    return true;
}

} // namespace

bool Appliance::LastRunTime(std::vector<DeviceTime> *out) const
{
    out->clear();
    std::string journal;
    if (!LastRunJournal(dir_, &journal))
        return false;
    mtdsim::Config cfg;
    bool haveCfg = LoadFlash(dir_, &cfg);
    std::istringstream in(journal);
    std::string line;
    // Skips the marker line.
    std::getline(in, line);
    while (std::getline(in, line)) {
        // Lines after the flash daemon stops belong to the disks, which LastRunDisks reads.
        if (line.rfind("# mtdsim serve stopped", 0) == 0)
            break;
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string devName, op, w;
        words >> devName >> op;
        // Only four-character names "mtdD" count; "mtd12" and disk names are skipped.
        if (devName.size() != 4 || devName.compare(0, 3, "mtd") != 0)
            continue;
        DeviceTime t;
        // A non-digit in the fourth place gives a device outside 0..kDevices-1, which then gets no
        // partition name.
        t.dev = devName[3] - '0';
        t.op = op;
        t.ops = 1;
        std::string offset, length, result;
        words >> offset >> length >> result;
        while (words >> w) { // the extras, then the time
            unsigned long long count = 0, size = 0;
            char tail = 0;
            if (w.rfind("time_ns=", 0) == 0)
                t.ns = strtoull(w.c_str() + 8, nullptr, 10);
            else if (sscanf(w.c_str(), "%llux%llu%c", &count, &size, &tail) == 2)
                t.ops = count; // a coalesced run of reads
        }
        if (t.dev >= 0 && t.dev < mtdsim::kDevices && haveCfg)
            t.part = cfg.parts[t.dev].name;
        // Lines of the same op on the same device are merged, their ops and ns summed.
        auto same =
            std::find_if(out->begin(), out->end(), [&](const DeviceTime &d) { return d.op == t.op && d.dev == t.dev; });
        if (same == out->end()) {
            out->push_back(t);
        } else {
            same->ops += t.ops;
            same->ns += t.ns;
        }
    }
    // Sorted by device number, then op name.
    std::sort(out->begin(), out->end(),
              [](const DeviceTime &a, const DeviceTime &b) { return a.dev != b.dev ? a.dev < b.dev : a.op < b.op; });
    return true;
}

bool Appliance::LastRunDisks(std::vector<DiskOps> *ops, PowerReport *power) const
{
    ops->clear();
    *power = PowerReport();
    std::string journal;
    if (!LastRunJournal(dir_, &journal))
        return false;
    // to the end: the disks write their file systems back after the flash
    // daemon has stopped
    std::istringstream in(journal);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // Only the first powercut line is kept, without its time_ns field and what follows it.
        if (line.find(" powercut") != std::string::npos && power->cut.empty())
            power->cut = line.substr(0, line.find(" time_ns="));
        // Counted before the mtd lines are skipped, so refusals on the flash count too.
        if (line.find(" unpowered") != std::string::npos)
            ++power->refused;
        std::istringstream words(line);
        DiskOps d;
        std::string offset;
        // bytes is the fourth word.
        words >> d.dev >> d.op >> offset >> d.bytes;
        // Flash lines are counted by LastRunTime, not here.
        if (d.dev.compare(0, 3, "mtd") == 0)
            continue;
        auto same =
            std::find_if(ops->begin(), ops->end(), [&](const DiskOps &o) { return o.dev == d.dev && o.op == d.op; });
        if (same == ops->end()) {
            // The first line's bytes are kept as read; later ones add to them.
            d.ops = 1;
            ops->push_back(d);
        } else {
            same->ops++;
            same->bytes += d.bytes;
        }
    }
    std::sort(ops->begin(), ops->end(),
              [](const DiskOps &a, const DiskOps &b) { return a.dev != b.dev ? a.dev < b.dev : a.op < b.op; });
    return true;
}

std::vector<BootFile> ParseBootFiles(const std::string &text)
{
    std::vector<BootFile> files;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        BootFile f;
        // Lines not of the "CRC SIZE NAME" shape, or with an empty name, are dropped.
        if (SplitSumLine(line, &f.crc, &f.size, &f.name) && !f.name.empty())
            files.push_back(f);
    }
    return files;
}

} // namespace devsim
