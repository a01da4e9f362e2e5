// mtdsim fis and dump: the FIS directory and a partition's data read out of
// the chip image, no daemon needed.

#include "devsim/common/json.h"
#include "devsim/common/read_file.h"
#include "devsim/mtdsim/cli.h"
#include "devsim/mtdsim/crc.h"
#include "devsim/mtdsim/model.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace mtdsim {

using devsim::ReadFile;

namespace {

// Loads flash.conf and, for the NOR layout only, the whole chip image into *chip, returning 0 or
// Fail's 1. A NAND state keeps one image per partition, so *chip stays empty and callers must
// check cfg->nand before indexing it. The size check lets later offsets below chip_size index the
// string directly.
int LoadChip(const std::string &dir, Config *cfg, std::string *chip)
{
    std::string why;
    if (!LoadConfig(dir, cfg, &why))
        return Fail(why);
    if (cfg->nand)
        return 0;
    if (!ReadFile(dir + "/" + cfg->chip, chip) || chip->size() != cfg->chip_size)
        return Fail(dir + "/" + cfg->chip + ": missing or of the wrong size");
    return 0;
}

} // namespace

int CmdFis(int argc, char **argv)
{
    // The only accepted forms are "fis STATEDIR" and "fis STATEDIR --json"; argv[1] is the
    // subcommand itself.
    if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "--json") != 0))
        return Fail("usage: mtdsim fis STATEDIR [--json]");
    bool json = argc == 4;
    Config cfg;
    std::string chip;
    if (LoadChip(argv[2], &cfg, &chip) != 0)
        return 1;
    if (cfg.nand)
        return Fail("the ubifs layout has no FIS directory");
    const auto *mem = reinterpret_cast<const uint8_t *>(chip.data());
    // The directory spans from fis_offset to the end of its erase block, cut short at the chip's
    // end; parsing stops at the first slot that starts with 0xFF.
    uint64_t dir_len = std::min(cfg.erase_size, cfg.chip_size - cfg.fis_offset);
    std::vector<FisEntry> dir = ParseFisDirectory(mem + cfg.fis_offset, dir_len);
    devsim::JsonWriter out;
    out.Open('[');
    for (size_t i = 0; i < dir.size(); i++) {
        const FisEntry &e = dir[i];
        // Entries come from the image and may point past the chip, so start and length are clamped
        // before the CRC. For example, flash_base 0x7F8000 with data_length 0x10000 on an 0x800000
        // chip gives len 0x8000.
        uint64_t start = std::min<uint64_t>(e.flash_base, cfg.chip_size);
        uint64_t len = std::min<uint64_t>(e.data_length, cfg.chip_size - start);
        uint32_t crc = Crc32(0, mem + start, len);
        if (json)
            out.Break("\n ")
                .Open('{')
                .Key("name")
                .Str(e.name)
                .Key("flash_base")
                .Uint(e.flash_base)
                .Key("size")
                .Uint(e.size)
                .Key("data_length")
                .Uint(e.data_length)
                .Key("crc32")
                .Uint(crc)
                .Close();
        else
            std::printf("%s\tflash_base=0x%08" PRIX32 " size=0x%08" PRIX32 " data_length=0x%08" PRIX32
                        " crc32=0x%08" PRIX32 "\n",
                        e.name.c_str(), e.flash_base, e.size, e.data_length, crc);
    }
    if (json)
        std::printf("%s\n", out.Close("\n").Text().c_str());
    // The exit status also reflects whether the buffered output could be flushed.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int CmdDump(int argc, char **argv)
{
    if (argc != 5)
        return Fail("usage: mtdsim dump STATEDIR NAME FILE");
    std::string dir = argv[2], name = argv[3];
    Config cfg;
    std::string chip;
    if (LoadChip(dir, &cfg, &chip) != 0)
        return 1;
    if (cfg.nand) {
        for (const PartDef &p : cfg.parts) {
            // Unused NAND slots have empty names and are skipped. The named partition's image file
            // is copied exactly as stored.
            if (p.name.empty() || p.name != name)
                continue;
            std::string data;
            if (!ReadFile(dir + "/" + p.image, &data))
                return Fail(dir + "/" + p.image + ": " + std::strerror(errno));
            return WriteWhole(argv[4], data.data(), data.size())
                       ? 0
                       : Fail(std::string(argv[4]) + ": " + std::strerror(errno));
        }
        return Fail("no partition named " + name);
    }
    const auto *mem = reinterpret_cast<const uint8_t *>(chip.data());
    for (const FisEntry &e :
         ParseFisDirectory(mem + cfg.fis_offset, std::min(cfg.erase_size, cfg.chip_size - cfg.fis_offset))) {
        if (e.name != name)
            continue;
        // This uses the same clamping as fis, so a dump never reads beyond the chip image.
        uint64_t start = std::min<uint64_t>(e.flash_base, cfg.chip_size);
        uint64_t len = std::min<uint64_t>(e.data_length, cfg.chip_size - start);
        return WriteWhole(argv[4], mem + start, len) ? 0 : Fail(std::string(argv[4]) + ": " + std::strerror(errno));
    }
    return Fail("no FIS entry named " + name);
}

} // namespace mtdsim
