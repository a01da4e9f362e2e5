// mtdsim init: a new flash state directory (chip images and flash.conf).

#include "devsim/common/read_file.h"
#include "devsim/mtdsim/cli.h"
#include "devsim/mtdsim/crc.h"
#include "devsim/mtdsim/model.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace mtdsim {

using devsim::ReadFile;

namespace {

// Takes KEY out of the --set values into *v when given; false when its value
// is not a number.
bool Take(std::map<std::string, std::string> &sets, const std::string &key, uint64_t *v)
{
    // The key is removed even when its value is bad. After every Take, whatever is left in sets is
    // therefore a key nobody recognised.
    auto it = sets.find(key);
    if (it == sets.end())
        return true;
    bool ok = ParseNumber(it->second, v);
    sets.erase(it);
    return ok;
}

// The chip's timing: the layout's figures for the final geometry, then the
// timing keys of --set. False on a bad value.
bool TakeTiming(std::map<std::string, std::string> &sets, Config *cfg, std::string *why)
{
    // Defaults depend on the erase size, so callers take erase_size first. For example, a NOR
    // erase_size of 0x20000 gives erase_ns 1000000000.
    cfg->time = DefaultTiming(cfg->nand, cfg->erase_size);
    for (auto it = sets.begin(); it != sets.end();) {
        bool ok = true;
        // A false return means the key is not a timing key; it is left in sets for the caller's
        // unknown-key check.
        if (!SetTimingKey(&cfg->time, it->first, it->second, &ok)) {
            ++it;
            continue;
        }
        if (!ok) {
            *why = "bad value for " + it->first;
            return false;
        }
        // erase returns the next iterator, which keeps the loop valid while it removes entries.
        it = sets.erase(it);
    }
    return true;
}

// Turns a partition name into a --set key stem, so "RedBoot Config" is set through
// RedBoot_Config_size and RedBoot_Config_length.
std::string KeyName(std::string name)
{
    for (char &c : name)
        if (c == ' ')
            c = '_';
    return name;
}
// ---- init -------------------------------------------------------------------

int InitRedBoot(const std::string &dir, Config cfg, std::map<std::string, std::string> &sets,
                std::map<std::string, std::string> &images)
{
    // Per-partition default data lengths, used to size the filler; a --set NAME_length replaces
    // one.
    static const uint64_t kDefaultLength[kDevices] = {0x2E000, 0x1E4000, 0x3A2000, 0x1000, 0x1000, 0x10000};
    uint64_t lengths[kDevices];
    for (int i = 0; i < kDevices; i++)
        lengths[i] = kDefaultLength[i];
    if (!Take(sets, "chip_size", &cfg.chip_size) || !Take(sets, "erase_size", &cfg.erase_size))
        return Fail("bad chip_size or erase_size");
    for (int i = 0; i < kDevices; i++)
        if (!Take(sets, KeyName(cfg.parts[i].name) + "_size", &cfg.parts[i].size) ||
            !Take(sets, KeyName(cfg.parts[i].name) + "_length", &lengths[i]))
            return Fail("bad size or length of " + cfg.parts[i].name);
    // All partitions except the directory are packed from offset 0 in table order, each starting
    // where the previous one ends.
    uint64_t at = 0;
    for (int i = 0; i < kDevices - 1; i++) {
        cfg.parts[i].offset = at;
        at += cfg.parts[i].size;
    }
    PartDef &fis = cfg.parts[kDevices - 1];
    // Two comparisons keep the subtraction from wrapping: a directory larger than the chip is
    // rejected first, then the packed end must fit below chip_size - fis.size.
    if (fis.size > cfg.chip_size || at > cfg.chip_size - fis.size)
        return Fail("partitions do not fit the chip");
    std::string why;
    if (!TakeTiming(sets, &cfg, &why))
        return Fail(why);
    // The directory always takes the chip's last fis.size bytes, whatever its table offset was.
    fis.offset = cfg.chip_size - fis.size;
    cfg.fis_offset = fis.offset;
    for (const PartDef &p : cfg.parts)
        if (p.size == 0)
            return Fail("partition " + p.name + " has size 0");
    // Round-tripping through the text format applies every flash.conf check (alignment, fit,
    // 32-bit sizes) to the new layout before any file is written. ParseConfig writes cfg only on
    // success.
    if (ParseConfig(FormatConfig(cfg), &cfg, &why) != 0)
        return Fail(why);

    // The chip starts all 0xFF, so space no image fills reads as erased.
    std::vector<uint8_t> chip(cfg.chip_size, 0xFF);
    bool given_dir = false;
    for (int i = 0; i < kDevices; i++) {
        const PartDef &p = cfg.parts[i];
        std::vector<uint8_t> data;
        auto it = images.find(p.name);
        if (it != images.end()) {
            std::string file;
            if (!ReadFile(it->second, &file))
                return Fail(it->second + ": " + std::strerror(errno));
            data.assign(file.begin(), file.end());
            images.erase(it);
            // The directory is the loop's last slot, so after the loop given_dir is true only when
            // an image for the directory itself was given.
            given_dir = i == kDevices - 1;
        } else if (i == kDevices - 1) {
            continue; // the directory is built below
        } else {
            // Without an image, a partition gets deterministic filler whose length is the smaller
            // of its length setting and its size.
            data = FillerData(p.name, size_t(std::min(lengths[i], p.size)));
        }
        if (data.size() > p.size)
            return Fail("image for " + p.name + " is larger than the partition");
        // The real byte count replaces the default, so directory entries record what was actually
        // placed.
        lengths[i] = data.size();
        std::memcpy(&chip[p.offset], data.data(), data.size());
    }
    // The directory: one entry per partition in flash order, unless an image
    // of the directory itself was given.
    if (!given_dir) {
        uint64_t dir_len = std::min(cfg.erase_size, cfg.chip_size - cfg.fis_offset);
        // The directory slot has no data yet, so its length is only clamped to its size.
        lengths[kDevices - 1] = std::min(lengths[kDevices - 1], cfg.parts[kDevices - 1].size);
        for (int i = 0; i < kDevices; i++) {
            FisEntry e;
            e.name = cfg.parts[i].name;
            e.flash_base = uint32_t(cfg.parts[i].offset);
            e.size = uint32_t(cfg.parts[i].size);
            e.data_length = uint32_t(lengths[i]);
            // Checksums are taken over the chip as filled so far. Entry i is then encoded at slot
            // i of the directory block.
            UpdateFisChecksums(&e, chip.data(), cfg.chip_size, cfg.fis_offset, dir_len);
            EncodeFisEntry(e, &chip[cfg.fis_offset + i * kFisEntrySize]);
        }
    }
    // Leftover keys can only be judged once every Take and TakeTiming has removed the keys it
    // knows.
    if (!sets.empty())
        return Fail("unknown --set key " + sets.begin()->first);
    if (!images.empty())
        return Fail("no partition named " + images.begin()->first);
    // Nothing is written until every check above has passed; the chip image goes first, then
    // flash.conf.
    if (!ReplaceWhole(dir + "/" + cfg.chip, chip.data(), chip.size()))
        return Fail(dir + "/" + cfg.chip + ": " + std::strerror(errno));
    std::string text = FormatConfig(cfg);
    if (!ReplaceWhole(dir + "/flash.conf", text.data(), text.size()))
        return Fail(dir + "/flash.conf: " + std::strerror(errno));
    return 0;
}

// Only slots 3 onward are NAND partitions here, set through nand3_size and up; lower slots stay
// unnamed.
int InitUbifs(const std::string &dir, Config cfg, std::map<std::string, std::string> &sets,
              std::map<std::string, std::string> &images, const std::vector<std::string> &badBlocks)
{
    if (!Take(sets, "page_size", &cfg.page_size) || !Take(sets, "erase_size", &cfg.erase_size))
        return Fail("bad page_size or erase_size");
    for (int i = 3; i < kDevices; i++)
        if (!Take(sets, "nand" + std::to_string(i) + "_size", &cfg.parts[i].size))
            return Fail("bad nand" + std::to_string(i) + "_size");
    std::string why;
    if (!TakeTiming(sets, &cfg, &why))
        return Fail(why);
    // Unknown keys are refused before the round trip, since nothing later would consume them.
    if (!sets.empty())
        return Fail("unknown --set key " + sets.begin()->first);
    if (ParseConfig(FormatConfig(cfg), &cfg, &why) != 0)
        return Fail(why);
    // Refs are checked against the parsed config, so sizes from --set are in force. ParseBlockRef
    // turns the 1-based K into a 0-based block index.
    for (const std::string &ref : badBlocks) {
        int dev = 0;
        uint64_t block = 0;
        if (!ParseBlockRef(cfg, ref, &dev, &block, &why))
            return Fail("--bad-block: " + why);
        cfg.bad[dev].insert(block);
    }
    // Every partition file is full size and 0xFF where no data lies. A given image is spread over
    // the good blocks, skipping those marked bad.
    for (int i = 3; i < kDevices; i++) {
        const PartDef &p = cfg.parts[i];
        std::vector<uint8_t> data(p.size, 0xFF);
        auto it = images.find(p.name);
        if (it != images.end()) {
            std::string file;
            if (!ReadFile(it->second, &file))
                return Fail(it->second + ": " + std::strerror(errno));
            // This only checks the raw size; bad blocks can still leave too little room, which
            // LayOutImage reports.
            if (file.size() > p.size)
                return Fail("image for " + p.name + " is larger than the partition");
            if (!LayOutImage(cfg, i, file, &data))
                return Fail("image for " + p.name + " does not fit the partition's good blocks");
            images.erase(it);
        }
        // Each partition file is rewritten whether or not an image was given for it.
        if (!ReplaceWhole(dir + "/" + p.image, data.data(), data.size()))
            return Fail(dir + "/" + p.image + ": " + std::strerror(errno));
    }
    if (!images.empty())
        return Fail("no partition named " + images.begin()->first);
    std::string text = FormatConfig(cfg);
    if (!ReplaceWhole(dir + "/flash.conf", text.data(), text.size()))
        return Fail(dir + "/flash.conf: " + std::strerror(errno));
    return 0;
}

} // namespace

// argv[1] is the subcommand and argv[2] the state directory; options follow in any order.
int CmdInit(int argc, char **argv)
{
    if (argc < 3)
        return Fail("init needs STATEDIR");
    std::string dir = argv[2];
    std::string layout = "redboot";
    bool locked = false;
    std::map<std::string, std::string> sets, images;
    std::vector<std::string> badBlocks;
    for (int i = 3; i < argc; i++) {
        std::string a = argv[i];
        // Consumes the next argument as KEY=VALUE into the given map. It fails when the argument
        // is missing, has no '=' or has an empty key; a repeated key keeps its last value.
        auto value = [&](std::map<std::string, std::string> &into) {
            if (i + 1 >= argc)
                return false;
            std::string kv = argv[++i];
            size_t eq = kv.find('=');
            if (eq == std::string::npos || eq == 0)
                return false;
            into[kv.substr(0, eq)] = kv.substr(eq + 1);
            return true;
        };
        // --layout and --bad-block without a following argument fall through to the
        // unknown-argument failure.
        if (a == "--layout" && i + 1 < argc) {
            layout = argv[++i];
        } else if (a == "--locked") {
            locked = true;
        } else if (a == "--bad-block" && i + 1 < argc) {
            badBlocks.push_back(argv[++i]);
        } else if (a == "--image") {
            if (!value(images))
                return Fail("--image needs NAME=FILE");
        } else if (a == "--set") {
            if (!value(sets))
                return Fail("--set needs KEY=VALUE");
        } else {
            return Fail("unknown argument " + a);
        }
    }
    // Either --locked or --set locked=yes locks the chip; locked=no cannot undo --locked.
    auto lk = sets.find("locked");
    if (lk != sets.end()) {
        if (lk->second != "yes" && lk->second != "no")
            return Fail("locked must be yes or no");
        locked = locked || lk->second == "yes";
        sets.erase(lk);
    }
    // An existing directory is reused, and its files are replaced.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return Fail(dir + ": " + std::strerror(errno));
    // A new appliance starts with a new journal.
    if (::unlink((dir + "/journal.log").c_str()) != 0 && errno != ENOENT)
        return Fail(dir + "/journal.log: " + std::strerror(errno));
    if (layout == "redboot") {
        Config cfg = DefaultRedBootConfig();
        cfg.locked = locked;
        // This is refused before any image or config is written.
        if (!badBlocks.empty())
            return Fail("--bad-block needs the ubifs layout (NOR has no bad blocks)");
        return InitRedBoot(dir, cfg, sets, images);
    }
    if (layout == "ubifs") {
        Config cfg = DefaultUbifsConfig();
        cfg.locked = locked;
        return InitUbifs(dir, cfg, sets, images, badBlocks);
    }
    return Fail("unknown layout " + layout);
}

} // namespace mtdsim
