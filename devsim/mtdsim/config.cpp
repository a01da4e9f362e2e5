// flash.conf, the default layouts and the RedBoot FIS directory format.

#include "devsim/mtdsim/model.h"

#include "devsim/mtdsim/crc.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mtdsim {

namespace {

// Little-endian 32-bit read. The top byte is widened to uint32_t before its 24-bit shift, keeping
// it out of int's sign bit.
uint32_t GetLe32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

void PutLe32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Uppercase hex with a 0x prefix, the form flash.conf uses and ParseNumber reads back.
std::string Hex(uint64_t v)
{
    char b[32];
    std::snprintf(b, sizeof b, "0x%" PRIX64, v);
    return b;
}

// Always yields at least one piece: "a,,b" gives "a", "" and "b", and an empty input gives one
// empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep)
{
    std::vector<std::string_view> out;
    for (;;) {
        size_t p = s.find(sep);
        out.push_back(s.substr(0, p));
        if (p == std::string_view::npos)
            return out;
        s.remove_prefix(p + 1);
    }
}

} // namespace

// Base 0 accepts decimal, 0x hex and leading-zero octal, so "010" is 8. Empty input, a leading
// '-', trailing text and out-of-range values are refused.
bool ParseNumber(std::string_view s, uint64_t *out)
{
    std::string t(s);
    if (t.empty() || t[0] == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(t.c_str(), &end, 0);
    if (errno || *end)
        return false;
    *out = v;
    return true;
}

// Rounds up to whole erase blocks, e.g. len 0x18000 with erase_size 0x10000 costs 2 * erase_ns. A
// zero erase_size costs 0 instead of dividing by zero.
uint64_t Timing::Erase(uint64_t len, uint64_t erase_size) const
{
    return erase_size ? (len + erase_size - 1) / erase_size * erase_ns : 0;
}

// Whole program units rounded up, plus bus time per byte. With the NAND defaults, 3000 bytes cost
// 2 * 200000 + 3000 * 25 = 475000 ns.
uint64_t Timing::Program(uint64_t len) const
{
    return (len + program_unit - 1) / program_unit * program_ns + len * bus_ns;
}

// With the NOR defaults, 20 bytes take 2 read units: 2 * 265 = 530 ns.
uint64_t Timing::Read(uint64_t len) const { return (len + read_unit - 1) / read_unit * read_ns + len * bus_ns; }

Timing DefaultTiming(bool nand, uint64_t erase_size)
{
    Timing t;
    if (nand) {
        // 2 KiB-page SLC NAND, 128 KiB blocks: tBERS 1.5 ms, tPROG 200 us,
        // tR 25 us per page, 25 ns per byte on the 8-bit bus.
        t.erase_ns = 1500000;
        t.program_unit = 2048;
        t.program_ns = 200000;
        t.read_unit = 2048;
        t.read_ns = 25000;
        t.bus_ns = 25;
    } else {
        // 64 Mbit parallel NOR, 64 KiB sectors: sector erase 0.5 s (1 s for
        // a 128 KiB block), 32-byte write buffer 240 us, 16-byte page read
        // 90 ns first word + 7 x 25 ns.
        t.erase_ns = 500000000 * std::max<uint64_t>(1, erase_size / 0x10000);
        t.program_unit = 32;
        t.program_ns = 240000;
        t.read_unit = 16;
        t.read_ns = 265;
        t.bus_ns = 0;
    }
    return t;
}

// Returns whether key names a timing field; only then is *ok set, and the field changes only when
// the value passes. Units must be positive because Program and Read divide by them, and values
// above 3600000000000 are refused.
bool SetTimingKey(Timing *t, std::string_view key, std::string_view value, bool *ok)
{
    struct Key {
        const char *name;
        // A pointer to the Timing member this key sets.
        uint64_t Timing::*field;
        bool positive;
    };
    static const Key kKeys[] = {
        {"erase_ns", &Timing::erase_ns, false},     {"program_unit", &Timing::program_unit, true},
        {"program_ns", &Timing::program_ns, false}, {"read_unit", &Timing::read_unit, true},
        {"read_ns", &Timing::read_ns, false},       {"bus_ns", &Timing::bus_ns, false},
    };
    for (const Key &k : kKeys) {
        if (key != k.name)
            continue;
        uint64_t v = 0;
        *ok = ParseNumber(value, &v) && (!k.positive || v > 0) && v <= 3600000000000ull;
        if (*ok)
            t->*k.field = v;
        return true;
    }
    return false;
}

// The six partitions tile the 0x800000 chip with no gaps. The directory takes the last erase
// block, which fis_offset names.
Config DefaultRedBootConfig()
{
    Config c;
    c.chip_size = 0x800000;
    c.erase_size = 0x10000;
    c.page_size = 1;
    c.fis_offset = 0x7F0000;
    c.time = DefaultTiming(false, c.erase_size);
    const PartDef parts[kDevices] = {
        {"RedBoot", 0x000000, 0x040000, ""},        {"zImage", 0x040000, 0x300000, ""},
        {"rd.gz", 0x340000, 0x490000, ""},          {"vendor", 0x7D0000, 0x010000, ""},
        {"RedBoot Config", 0x7E0000, 0x010000, ""}, {"FIS Directory", 0x7F0000, 0x010000, ""},
    };
    for (int i = 0; i < kDevices; i++)
        c.parts[i] = parts[i];
    return c;
}

// Only slots 3 to 5 are named. Each lives in its own image file, so offsets are 0 and there is no
// single chip file.
Config DefaultUbifsConfig()
{
    Config c;
    c.nand = true;
    c.chip.clear();
    c.page_size = 2048;
    c.oob_size = 64;
    c.erase_size = 0x20000;
    c.time = DefaultTiming(true, c.erase_size);
    c.parts[3] = {"zImage", 0, 0x400000, "nand3.img"};
    c.parts[4] = {"rd.gz", 0, 0x800000, "nand4.img"};
    c.parts[5] = {"vendor", 0, 0x100000, "nand5.img"};
    return c;
}

// Builds into a local Config and assigns *cfg only on success, so a failed parse leaves the
// caller's config unchanged. That lets InitRedBoot and InitUbifs parse into the config they pass
// in.
int ParseConfig(std::string_view text, Config *cfg, std::string *why)
{
    Config c;
    bool have_layout = false;
    // timing keys are applied over the layout's defaults once both are known
    std::vector<std::pair<std::string_view, std::string_view>> timing;
    int lineno = 0;
    for (std::string_view line : Split(text, '\n')) {
        lineno++;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            *why = "line " + std::to_string(lineno) + ": no '='";
            return -1;
        }
        std::string_view key = line.substr(0, eq), val = line.substr(eq + 1);
        auto bad = [&] {
            *why = "line " + std::to_string(lineno) + ": bad value for " + std::string(key);
            return -1;
        };
        uint64_t *num = nullptr;
        bool timing_ok = true;
        Timing probe;
        // Timing keys are only validated here, into a throwaway probe. Their defaults depend on
        // the layout and erase_size, which may come later in the file.
        if (SetTimingKey(&probe, key, val, &timing_ok)) {
            if (!timing_ok)
                return bad();
            timing.emplace_back(key, val);
        } else if (key == "layout") {
            if (val != "redboot" && val != "ubifs")
                return bad();
            c.nand = val == "ubifs";
            have_layout = true;
        } else if (key == "locked") {
            if (val != "yes" && val != "no")
                return bad();
            c.locked = val == "yes";
        } else if (key == "chip") {
            c.chip = val;
        } else if (key == "chip_size") {
            num = &c.chip_size;
        } else if (key == "erase_size") {
            num = &c.erase_size;
        } else if (key == "page_size") {
            num = &c.page_size;
        } else if (key == "oob_size") {
            num = &c.oob_size;
        } else if (key == "fis_offset") {
            num = &c.fis_offset;
        } else if ((key.size() == 5 && key.substr(0, 4) == "part") || (key.size() == 5 && key.substr(0, 4) == "nand")) {
            int i = key[4] - '0';
            if (i < 0 || i >= kDevices)
                return bad();
            auto f = Split(val, ',');
            if (f.size() != 3 || f[0].empty())
                return bad();
            PartDef &p = c.parts[i];
            p.name = f[0];
            if (key[0] == 'p') {
                if (!ParseNumber(f[1], &p.offset) || !ParseNumber(f[2], &p.size))
                    return bad();
            } else {
                p.image = f[1];
                // The image must be a bare file name, since callers join it onto the state
                // directory.
                if (p.image.empty() || p.image.find('/') != std::string::npos || !ParseNumber(f[2], &p.size))
                    return bad();
            }
        } else if (key.size() == 4 && key.substr(0, 3) == "bad" && key[3] >= '0' && key[3] < '0' + kDevices) {
            std::set<uint64_t> &marked = c.bad[key[3] - '0'];
            for (std::string_view k : Split(val, ',')) {
                uint64_t n = 0;
                if (k.empty() && val.empty())
                    break;
                if (!ParseNumber(k, &n) || n == 0)
                    return bad();
                marked.insert(n - 1);
            }
        } else {
            *why = "line " + std::to_string(lineno) + ": unknown key " + std::string(key);
            return -1;
        }
        if (num && !ParseNumber(val, num))
            return bad();
    }
    if (!have_layout) {
        *why = "no layout";
        return -1;
    }
    c.time = DefaultTiming(c.nand, c.erase_size);
    for (const auto &[key, val] : timing) {
        bool ok = true;
        // Every pair was validated while reading, so ok is not checked again.
        SetTimingKey(&c.time, key, val, &ok);
    }
    // erase_size must be a power of two and a multiple of page_size, e.g. 0x20000 with 2048-byte
    // pages.
    if (c.erase_size == 0 || (c.erase_size & (c.erase_size - 1)) || c.page_size == 0 || c.erase_size % c.page_size) {
        *why = "bad erase_size or page_size";
        return -1;
    }
    // On NAND, unnamed slots are allowed; their zero offset and size pass the alignment check.
    for (const PartDef &p : c.parts) {
        if (p.name.empty() && !c.nand) {
            *why = "missing partition";
            return -1;
        }
        if (p.offset % c.erase_size || p.size % c.erase_size) {
            *why = "partition " + p.name + " not erase-block aligned";
            return -1;
        }
        if (!c.nand && p.offset + p.size > c.chip_size) {
            *why = "partition " + p.name + " outside the chip";
            return -1;
        }
    }
    if (!c.nand && (c.chip_size == 0 || c.chip_size % c.erase_size || c.fis_offset % c.erase_size ||
                    c.fis_offset >= c.chip_size || c.chip_size > 0xFFFFFFFFull)) {
        *why = "bad chip_size or fis_offset"; // the directory and MEMGETINFO hold 32-bit numbers
        return -1;
    }
    if (!c.nand && c.erase_size < kDevices * kFisEntrySize) {
        *why = "erase_size too small for the FIS directory";
        return -1;
    }
    for (int i = 0; i < kDevices; i++) {
        // The set is ordered, so rbegin is the highest marked block. It must lie below size /
        // erase_size, and NOR may mark none.
        if (!c.bad[i].empty() && (!c.nand || *c.bad[i].rbegin() >= c.parts[i].size / c.erase_size)) {
            *why = "bad" + std::to_string(i) + " names a block the partition does not have";
            return -1;
        }
    }
    for (const PartDef &p : c.parts) {
        if (p.size > 0xFFFFFFFFull) {
            *why = "partition " + p.name + " larger than 4 GiB";
            return -1;
        }
    }
    *cfg = c;
    return 0;
}

// Writes only the keys of the configured layout, in a form ParseConfig reads back. Sizes are
// written in hex, timings in decimal, and bad blocks 1-based.
std::string FormatConfig(const Config &c)
{
    std::string s = "# mtdsim state, see devsim/mtdsim/README.md\n";
    s += std::string("layout=") + (c.nand ? "ubifs" : "redboot") + "\n";
    s += std::string("locked=") + (c.locked ? "yes" : "no") + "\n";
    s += "erase_size=" + Hex(c.erase_size) + "\n";
    if (c.nand) {
        s += "page_size=" + Hex(c.page_size) + "\n";
        s += "oob_size=" + Hex(c.oob_size) + "\n";
        for (int i = 0; i < kDevices; i++)
            if (!c.parts[i].name.empty())
                s += "nand" + std::to_string(i) + "=" + c.parts[i].name + "," + c.parts[i].image + "," +
                     Hex(c.parts[i].size) + "\n";
        for (int i = 0; i < kDevices; i++) {
            if (c.bad[i].empty())
                continue;
            s += "bad" + std::to_string(i) + "=";
            for (uint64_t b : c.bad[i])
                s += std::to_string(b + 1) + (b == *c.bad[i].rbegin() ? "\n" : ",");
        }
    } else {
        s += "chip=" + c.chip + "\n";
        s += "chip_size=" + Hex(c.chip_size) + "\n";
        s += "fis_offset=" + Hex(c.fis_offset) + "\n";
        for (int i = 0; i < kDevices; i++)
            s += "part" + std::to_string(i) + "=" + c.parts[i].name + "," + Hex(c.parts[i].offset) + "," +
                 Hex(c.parts[i].size) + "\n";
    }
    s += "# modelled device time (ns)\n";
    s += "erase_ns=" + std::to_string(c.time.erase_ns) + "\n";
    s += "program_unit=" + std::to_string(c.time.program_unit) + "\n";
    s += "program_ns=" + std::to_string(c.time.program_ns) + "\n";
    s += "read_unit=" + std::to_string(c.time.read_unit) + "\n";
    s += "read_ns=" + std::to_string(c.time.read_ns) + "\n";
    s += "bus_ns=" + std::to_string(c.time.bus_ns) + "\n";
    return s;
}

// For example, "mtd4:3" on the default ubifs layout gives dev 4 and block 2. K may go up to
// 0x800000 / 0x20000 = 64 there.
bool ParseBlockRef(const Config &cfg, std::string_view ref, int *dev, uint64_t *block, std::string *why)
{
    auto f = Split(ref, ':');
    uint64_t k = 0;
    if (f.size() != 2 || f[0].size() != 4 || f[0].substr(0, 3) != "mtd" || f[0][3] < '0' || f[0][3] >= '0' + kDevices ||
        !ParseNumber(f[1], &k) || k == 0) {
        *why = "expected mtdN:K (K the 1-based erase block), not '" + std::string(ref) + "'";
        return false;
    }
    const int d = f[0][3] - '0';
    if (!cfg.nand || cfg.parts[d].name.empty() || cfg.parts[d].size == 0) {
        *why = std::string(f[0]) + " is no raw NAND partition";
        return false;
    }
    if (k > cfg.parts[d].size / cfg.erase_size) {
        *why = std::string(f[0]) + " has " + std::to_string(cfg.parts[d].size / cfg.erase_size) + " erase blocks";
        return false;
    }
    *dev = d;
    *block = k - 1;
    return true;
}

// Copies the image in erase-block pieces into good blocks in order. For example, with block 1 bad,
// eb 0x20000 and an image of 0x30000, block 0 gets the first 0x20000, block 1 is skipped and block
// 2 gets the last 0x10000. It returns false when the image needs a block past the partition's end.
bool LayOutImage(const Config &cfg, int dev, std::string_view image, std::vector<uint8_t> *out)
{
    const uint64_t eb = cfg.erase_size, size = cfg.parts[dev].size;
    out->assign(size, 0xFF);
    uint64_t at = 0;
    for (uint64_t block = 0; at < image.size(); block++) {
        if (block * eb >= size)
            return false;
        if (cfg.bad[dev].count(block))
            continue;
        const uint64_t n = std::min<uint64_t>(eb, image.size() - at);
        std::memcpy(out->data() + block * eb, image.data() + at, n);
        at += n;
    }
    return true;
}

// Concatenates the good blocks in order, reversing LayOutImage's skipping. The 0xFF padding stays,
// and a short final block is appended as it is.
std::string ReadGoodBlocks(const Config &cfg, int dev, std::string_view raw)
{
    const uint64_t eb = cfg.erase_size;
    std::string out;
    for (uint64_t block = 0; block * eb < raw.size(); block++)
        if (!cfg.bad[dev].count(block))
            out.append(raw.substr(block * eb, eb));
    return out;
}

// Reads fixed-size slots until one starts with 0xFF or a whole entry no longer fits. A name is at
// most 16 bytes and need not end in a NUL.
std::vector<FisEntry> ParseFisDirectory(const uint8_t *block, size_t len)
{
    std::vector<FisEntry> out;
    for (size_t at = 0; at + kFisEntrySize <= len; at += kFisEntrySize) {
        const uint8_t *p = block + at;
        if (p[0] == 0xFF)
            break;
        FisEntry e;
        e.name.assign(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), 16));
        e.flash_base = GetLe32(p + 16);
        e.mem_base = GetLe32(p + 20);
        e.size = GetLe32(p + 24);
        e.entry_point = GetLe32(p + 28);
        e.data_length = GetLe32(p + 32);
        e.desc_cksum = GetLe32(p + 248);
        e.file_cksum = GetLe32(p + 252);
        out.push_back(e);
    }
    return out;
}

// The whole slot is zeroed first, so fields this encoder does not set are 0. Names longer than 16
// bytes are cut.
void EncodeFisEntry(const FisEntry &e, uint8_t out[kFisEntrySize])
{
    std::memset(out, 0, kFisEntrySize);
    std::memcpy(out, e.name.data(), std::min<size_t>(e.name.size(), 16));
    PutLe32(out + 16, e.flash_base);
    PutLe32(out + 20, e.mem_base);
    PutLe32(out + 24, e.size);
    PutLe32(out + 28, e.entry_point);
    PutLe32(out + 32, e.data_length);
    PutLe32(out + 248, e.desc_cksum);
    PutLe32(out + 252, e.file_cksum);
}

// The file checksum is taken only when the data lies within the chip and clear of the directory
// block; otherwise it is 0. The descriptor checksum covers the first 248 encoded bytes, which
// exclude both checksum fields, so it must be taken after every other field is set.
void UpdateFisChecksums(FisEntry *e, const uint8_t *chip, uint64_t chip_size, uint64_t dir_offset, uint64_t dir_len)
{
    uint64_t start = e->flash_base, end = start + e->data_length;
    bool inside = end <= chip_size;
    bool overlaps_dir = start < dir_offset + dir_len && dir_offset < end;
    e->file_cksum = inside && !overlaps_dir ? Crc32(0, chip + start, e->data_length) : 0;
    uint8_t raw[kFisEntrySize];
    EncodeFisEntry(*e, raw);
    e->desc_cksum = Crc32(0, raw, 248);
}

// An xorshift sequence seeded from the name's CRC, so each partition gets different filler that is
// the same on every run.
std::vector<uint8_t> FillerData(std::string_view name, size_t len)
{
    uint64_t x = 0x9E3779B97F4A7C15ull ^ Crc32(0, name.data(), name.size());
    std::vector<uint8_t> out(len);
    for (size_t i = 0; i < len; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = uint8_t(x >> 24);
    }
    return out;
}

} // namespace mtdsim
