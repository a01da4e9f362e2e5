// The MTD requests as the appliance's flash and driver answer them.

#include "devsim/mtdsim/model.h"

#include "devsim/common/fire_fault.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace mtdsim {

namespace {

// These are the values reported in MEMGETINFO's type field.
constexpr uint8_t kMtdNorFlash = 3;
constexpr uint8_t kMtdNandFlash = 4;
constexpr uint32_t kCapNor = 0x400 | 0x800; // MTD_WRITEABLE | MTD_BIT_WRITEABLE
constexpr uint32_t kCapNand = 0x400;

// Decodes the little-endian words of ioctl argument blocks and FIS records whatever the host's
// byte order.
uint32_t Le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// A NAND page can be programmed only when every byte of it is 0xFF, which Write checks with this.
bool AllErased(const uint8_t *p, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (p[i] != 0xFF)
            return false;
    return true;
}

const char *DevName(int dev)
{
    static const char *const kNames[kDevices] = {"mtd0", "mtd1", "mtd2", "mtd3", "mtd4", "mtd5"};
    // A device index out of range still yields a name for the journal rather than reading past the
    // array.
    return dev >= 0 && dev < kDevices ? kNames[dev] : "mtd?";
}

} // namespace

// The default killer ignores a pid of 0 or below, since kill() with those would signal a process
// group or every process.
Flash::Flash(const Config &cfg, uint8_t *nor, std::vector<uint8_t *> nand)
    : cfg_(cfg), nor_(nor), nand_(std::move(nand)), killer_([](pid_t pid) {
          if (pid > 0)
              ::kill(pid, SIGKILL);
      })
{
    // Padding to kDevices lets Base index any device; on NOR these stay null and are never read.
    nand_.resize(kDevices, nullptr);
    for (int i = 0; i < kDevices; i++)
        win_[i] = {cfg_.parts[i].offset, cfg_.parts[i].name.empty() ? 0 : cfg_.parts[i].size};
    if (!cfg_.nand)
        locks_.assign(cfg_.chip_size / cfg_.erase_size, cfg_.locked);
}

void Flash::LoadPartitions()
{
    if (cfg_.nand)
        return;
    // The FIS directory occupies one erase block at fis_offset, clipped at the end of the chip.
    uint64_t end = std::min(cfg_.fis_offset + cfg_.erase_size, cfg_.chip_size);
    std::vector<FisEntry> dir = ParseFisDirectory(nor_ + cfg_.fis_offset, end - cfg_.fis_offset);
    for (int i = 0; i < kDevices; i++) {
        // Each window is reset to its configured default first, which undoes any earlier
        // SetGeometry.
        win_[i] = {cfg_.parts[i].offset, cfg_.parts[i].size};
        for (const FisEntry &e : dir) {
            if (e.name != cfg_.parts[i].name)
                continue;
            uint64_t off = e.flash_base, size = e.size;
            // An entry is taken only when it is block-aligned and fits the chip. With 0x10000
            // blocks, base 0x20000 size 0x30000 is used, but size 0x18000 keeps the default.
            if (off % cfg_.erase_size == 0 && size % cfg_.erase_size == 0 && off + size <= cfg_.chip_size) {
                win_[i] = {off, size};
            } else if (journal_) {
                journal_->Comment("FIS entry " + e.name + " has an unusable geometry, default used");
            }
            // Only the first entry with the partition's name counts; later duplicates are ignored.
            break;
        }
    }
}

// On NAND each device has its own buffer, while on NOR a device is a window into the one chip
// image.
uint8_t *Flash::Base(int dev) const { return cfg_.nand ? nand_[dev] : nor_ + win_[dev].offset; }

bool Flash::Locked(uint64_t chip_offset) const
{
    // Offsets past the chip end report unlocked rather than indexing locks_ out of range.
    return !cfg_.nand && chip_offset < cfg_.chip_size && locks_[chip_offset / cfg_.erase_size];
}

bool Flash::AnyLocked(int dev, uint64_t off, uint64_t len) const
{
    if (cfg_.nand || len == 0)
        return false;
    // Locks are indexed by chip block, so the window offset is added. For a window at 0x40000, off
    // 0x10000 and len 0x20000 with 0x10000 blocks, blocks 5 and 6 are checked.
    uint64_t first = (win_[dev].offset + off) / cfg_.erase_size;
    uint64_t last = (win_[dev].offset + off + len - 1) / cfg_.erase_size;
    for (uint64_t b = first; b <= last; b++)
        if (locks_[b])
            return true;
    return false;
}

bool Flash::AnyBad(int dev, uint64_t off, uint64_t len) const
{
    if (!cfg_.nand || len == 0)
        return false;
    // Bad-block sets are per device and keyed by device-relative block, so no window offset is
    // added here.
    for (uint64_t b = off / cfg_.erase_size; b <= (off + len - 1) / cfg_.erase_size; b++)
        if (cfg_.bad[dev].count(b))
            return true;
    return false;
}

bool Flash::Worn(Op op, int dev, uint64_t off, uint64_t len, uint64_t *at) const
{
    for (const Fault &f : faults_) {
        if (f.action != Fault::Wear || f.op != op || f.dev != dev)
            continue;
        // For block size 0x20000 and page size 0x800, K=3 gives start 0x40000; a write wear with
        // P=2 then targets 0x41000 over one page, while an erase wear covers the whole block.
        const uint64_t start = (f.n - 1) * cfg_.erase_size;
        const uint64_t where = op == Op::Write ? start + f.page * cfg_.page_size : start;
        const uint64_t span = op == Op::Write ? cfg_.page_size : cfg_.erase_size;
        if (op == Op::Write && f.page >= cfg_.erase_size / cfg_.page_size)
            continue;
        // The overlap test is half-open, so a request ending exactly at `where` is not worn.
        if (where < off + len && off < where + span) {
            *at = where;
            return true;
        }
    }
    return false;
}

Flash::Fire Flash::CheckFaults(Op op, int dev, int *err, int64_t *bit)
{
    const bool changes = op == Op::Write || op == Op::Erase || op == Op::SetFisEntry || op == Op::MarkBad;
    // Once cut_ is set, or powered_ reports off, every changing request fails with EIO before any
    // planned fault is counted or fired.
    if (changes && (cut_ || (powered_ && !powered_()))) {
        *err = EIO;
        fail_note_ = "unpowered";
        return FailNow;
    }
    fail_note_ = "fault";
    // wear and ecc are not counted: see Worn and EccCorrected
    const Fault *f = devsim::FireFault(faults_, [op, dev](const Fault &planned) {
        return planned.action != Fault::Wear && planned.action != Fault::Ecc && FaultMatches(planned, op, dev);
    });
    if (!f)
        return None;
    switch (f->action) {
    case Fault::Fail:
        *err = f->err;
        return FailNow;
    case Fault::BitFlip:
        *bit = f->bit;
        return FlipBit;
    case Fault::PowerCut:
        return CutPower;
    // These cases cannot come out of the filter above; they only keep the switch complete.
    case Fault::Wear:
    case Fault::Ecc:
        break;
    }
    return None;
}

uint64_t Flash::EccCorrected(int dev, uint64_t off, uint64_t len)
{
    bool flips = false;
    for (Fault &f : faults_) {
        if (f.action != Fault::Ecc || (f.dev >= 0 && f.dev != dev))
            continue;
        // seen stops at n, so every read from the Nth on reports corrections. Every matching ecc
        // fault advances, even after another one has already triggered.
        if (f.seen < f.n)
            ++f.seen;
        flips = flips || f.seen >= f.n;
    }
    // NOR and empty reads report nothing, but they have still advanced the counters above.
    if (!flips || !cfg_.nand || len == 0)
        return 0;
    // Pages touched by the range: with 2048-byte pages, off 3000 and len 2000 span pages 1 and 2,
    // giving 2.
    return (off + len - 1) / cfg_.page_size - off / cfg_.page_size + 1;
}

void Flash::Log(int dev, Op op, uint64_t off, uint64_t len, int err, uint64_t ns, std::string_view extra)
{
    if (journal_)
        journal_->Log(DevName(dev), OpName(op), off, len, err, ns, extra);
    if (pace_ && ns > 0) {
        struct timespec ts = {time_t(ns / 1000000000), long(ns % 1000000000)};
        // With pacing on, the caller is held for the modelled time; after a signal the sleep
        // resumes with the time that remains.
        while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
}

void Flash::PowerCut(int dev, Op op, uint64_t off, uint64_t len, uint64_t ns, pid_t pid)
{
    char extra[48];
    std::snprintf(extra, sizeof extra, "powercut pid=%d", int(pid));
    Log(dev, op, off, len, EIO, ns, extra);
    // The journal is flushed before the kill, so the power-cut record is written even if the
    // killed process was the last one writing.
    if (journal_)
        journal_->Flush();
    cut_ = true;
    killer_(pid);
}

ssize_t Flash::Read(int dev, uint64_t off, void *buf, size_t len, pid_t)
{
    int err = 0;
    int64_t bit = -1;
    // Only a failure applies to reads; a bitflip or powercut planned for read is counted but has
    // no effect.
    if (CheckFaults(Op::Read, dev, &err, &bit) == FailNow) {
        Log(dev, Op::Read, off, len, err, 0, fail_note_);
        return -err;
    }
    uint64_t size = win_[dev].size;
    // Reads are clipped to the window, and a read starting past its end returns 0 bytes.
    size_t n = off >= size ? 0 : size_t(std::min<uint64_t>(len, size - off));
    if (n)
        std::memcpy(buf, Base(dev) + off, n);
    // a flip the ECC corrects never reaches the reader: only the count shows it
    const uint64_t pages = EccCorrected(dev, off, n);
    char extra[40] = "";
    if (pages > 0) {
        corrected_[dev] += uint32_t(pages);
        std::snprintf(extra, sizeof extra, "ecc corrected=%" PRIu64, pages);
    }
    Log(dev, Op::Read, off, n, 0, cfg_.time.Read(n), extra);
    return ssize_t(n);
}

ssize_t Flash::Write(int dev, uint64_t off, const void *buf, size_t len, pid_t pid)
{
    int err = 0;
    int64_t bit = -1;
    Fire fire = CheckFaults(Op::Write, dev, &err, &bit);
    if (fire == FailNow) {
        Log(dev, Op::Write, off, len, err, 0, fail_note_);
        return -err;
    }
    uint64_t size = win_[dev].size;
    // A zero-length write past the end falls through to the n == 0 path instead of failing.
    if (off >= size && len > 0) {
        Log(dev, Op::Write, off, len, ENOSPC);
        return -ENOSPC;
    }
    // A write crossing the window end is cut short and returns the shorter count.
    size_t n = size_t(std::min<uint64_t>(len, size - off));
    if (n == 0) {
        Log(dev, Op::Write, off, 0, 0);
        return 0;
    }
    // NAND accepts only page-aligned offsets and whole pages.
    if (cfg_.nand && (off % cfg_.page_size || n % cfg_.page_size)) {
        Log(dev, Op::Write, off, len, EINVAL);
        return -EINVAL;
    }
    if (AnyLocked(dev, off, n)) {
        Log(dev, Op::Write, off, len, EROFS);
        return -EROFS;
    }
    // the kernel's NAND layer refuses to touch a block marked bad
    if (AnyBad(dev, off, n)) {
        Log(dev, Op::Write, off, len, EIO, 0, "bad block");
        return -EIO;
    }
    uint8_t *dst = Base(dev) + off;
    // NAND cannot reprogram a page without an erase, so any non-0xFF byte fails the whole request
    // before anything is written.
    if (cfg_.nand && !AllErased(dst, n)) {
        Log(dev, Op::Write, off, len, EIO, cfg_.time.Program(n), "page not erased");
        return -EIO;
    }
    const auto *src = static_cast<const uint8_t *>(buf);
    std::vector<uint8_t> flipped;
    char extra[32] = "";
    if (fire == FlipBit && n > 0) {
        flipped.assign(src, src + n);
        // A planned bit is taken modulo the request's bits; otherwise the lowest bit of the middle
        // byte flips, e.g. n=4096 gives b=16384, which is byte 2048, bit 0.
        uint64_t b = bit >= 0 ? uint64_t(bit) % (n * 8) : (n / 2) * 8;
        flipped[b / 8] ^= uint8_t(1u << (b % 8));
        src = flipped.data();
        std::snprintf(extra, sizeof extra, "bitflip=%" PRIu64, b);
    }
    // A power cut programs only the first half of the data.
    size_t apply = fire == CutPower ? n / 2 : n;
    // a worn page is programmed, then its status says it failed; the pages
    // after it in the request are not reached
    uint64_t worn = 0;
    const bool wear = fire != CutPower && Worn(Op::Write, dev, off, n, &worn);
    if (wear)
        apply = size_t(worn + cfg_.page_size - off);
    if (cfg_.nand) {
        std::memcpy(dst, src, apply);
    } else {
        for (size_t i = 0; i < apply; i++)
            dst[i] &= src[i]; // NOR programming only clears bits
    }
    if (fire == CutPower) {
        // The logged time covers only the part programmed, and the journal keeps the requested
        // length.
        PowerCut(dev, Op::Write, off, len, cfg_.time.Program(apply), pid);
        return -EIO;
    }
    if (wear) {
        Log(dev, Op::Write, off, len, EIO, cfg_.time.Program(apply), "wear");
        return -EIO;
    }
    Log(dev, Op::Write, off, n, 0, cfg_.time.Program(n), extra);
    return ssize_t(n);
}

int Flash::Erase(int dev, uint64_t start, uint64_t len, pid_t pid)
{
    int err = 0;
    int64_t bit = -1;
    Fire fire = CheckFaults(Op::Erase, dev, &err, &bit);
    if (fire == FailNow) {
        Log(dev, Op::Erase, start, len, err, 0, fail_note_);
        return -err;
    }
    // An erase must cover whole blocks inside the window; a zero length is invalid.
    if (len == 0 || start % cfg_.erase_size || len % cfg_.erase_size || start >= win_[dev].size ||
        len > win_[dev].size - start) {
        Log(dev, Op::Erase, start, len, EINVAL);
        return -EINVAL;
    }
    if (AnyLocked(dev, start, len)) {
        Log(dev, Op::Erase, start, len, EROFS);
        return -EROFS;
    }
    if (AnyBad(dev, start, len)) {
        Log(dev, Op::Erase, start, len, EIO, 0, "bad block");
        return -EIO;
    }
    if (fire == CutPower) {
        // A power cut leaves the first half of the range erased and charges half the erase time.
        std::memset(Base(dev) + start, 0xFF, len / 2);
        PowerCut(dev, Op::Erase, start, len, cfg_.time.Erase(len, cfg_.erase_size) / 2, pid);
        return -EIO;
    }
    // The range is erased before the wear check, so a worn block is left blank even though the
    // request reports EIO.
    std::memset(Base(dev) + start, 0xFF, len);
    // a worn block erases, but its status reports the erase failed
    uint64_t worn = 0;
    if (Worn(Op::Erase, dev, start, len, &worn)) {
        Log(dev, Op::Erase, start, len, EIO, cfg_.time.Erase(len, cfg_.erase_size), "wear");
        return -EIO;
    }
    Log(dev, Op::Erase, start, len, 0, cfg_.time.Erase(len, cfg_.erase_size));
    return 0;
}

int Flash::BadBlock(int dev, Op op, uint64_t off, pid_t)
{
    int err = 0;
    int64_t bit = -1;
    if (CheckFaults(op, dev, &err, &bit) == FailNow) {
        Log(dev, op, off, 0, err, 0, fail_note_);
        return -err;
    }
    if (!cfg_.nand) { // NOR has no bad blocks
        // NOR answers GetBad with "good" (0) and refuses MarkBad with EOPNOTSUPP.
        Log(dev, op, off, 0, op == Op::GetBad ? 0 : EOPNOTSUPP);
        return op == Op::GetBad ? 0 : -EOPNOTSUPP;
    }
    if (off >= win_[dev].size) {
        Log(dev, op, off, 0, EINVAL);
        return -EINVAL;
    }
    // Any offset inside a block selects that block; the log shows the block's start.
    const uint64_t block = off / cfg_.erase_size, start = block * cfg_.erase_size;
    if (op == Op::GetBad) {
        const bool bad = cfg_.bad[dev].count(block) > 0;
        Log(dev, op, start, cfg_.erase_size, 0, 0, bad ? "bad" : "");
        return bad ? 1 : 0;
    }
    // Marking a block that is already bad succeeds without erasing it again.
    if (cfg_.bad[dev].count(block)) {
        Log(dev, op, start, cfg_.erase_size, 0, 0, "already bad");
        return 0;
    }
    // As the kernel does: the block is erased, marked in its table, then the
    // marker is programmed into the first page; a worn first page fails that,
    // and the request reports it though the table holds the mark.
    std::memset(Base(dev) + start, 0xFF, cfg_.erase_size);
    // The mark enters the table before the marker is programmed, so a wear failure below still
    // leaves the block bad.
    cfg_.bad[dev].insert(block);
    // The callback gets the whole configuration with the new bad set.
    if (on_mark_bad_)
        on_mark_bad_(cfg_);
    const uint64_t ns = cfg_.time.Erase(cfg_.erase_size, cfg_.erase_size) + cfg_.time.Program(cfg_.page_size);
    uint64_t worn = 0;
    // The marker programs the block's first page, so a write wear on that page fails the mark.
    if (Worn(Op::Write, dev, start, cfg_.page_size, &worn)) {
        Log(dev, op, start, cfg_.erase_size, EIO, ns, "wear");
        return -EIO;
    }
    Log(dev, op, start, cfg_.erase_size, 0, ns);
    return 0;
}

int Flash::LockRange(int dev, Op op, uint64_t start, uint64_t len, pid_t)
{
    int err = 0;
    int64_t bit = -1;
    if (CheckFaults(op, dev, &err, &bit) == FailNow) {
        Log(dev, op, start, len, err, 0, fail_note_);
        return -err;
    }
    if (cfg_.nand) {
        Log(dev, op, start, len, EOPNOTSUPP);
        return -EOPNOTSUPP;
    }
    if (len == 0 || start >= win_[dev].size || len > win_[dev].size - start) {
        Log(dev, op, start, len, EINVAL);
        return -EINVAL;
    }
    // Every block the range touches changes, partial ones included; flags are stored by chip
    // block.
    uint64_t first = (win_[dev].offset + start) / cfg_.erase_size;
    uint64_t last = (win_[dev].offset + start + len - 1) / cfg_.erase_size;
    for (uint64_t b = first; b <= last; b++)
        locks_[b] = op == Op::Lock;
    Log(dev, op, start, len, 0);
    return 0;
}

int Flash::SetGeometry(int dev, uint64_t off, uint64_t size, pid_t)
{
    int err = 0;
    int64_t bit = -1;
    if (CheckFaults(Op::SetGeometry, dev, &err, &bit) == FailNow) {
        Log(dev, Op::SetGeometry, off, size, err, 0, fail_note_);
        return -err;
    }
    if (cfg_.nand) {
        Log(dev, Op::SetGeometry, off, size, EOPNOTSUPP);
        return -EOPNOTSUPP;
    }
    // The new window must be block-aligned within the chip; overlap with other partitions is not
    // checked.
    if (size == 0 || off % cfg_.erase_size || size % cfg_.erase_size || off >= cfg_.chip_size ||
        size > cfg_.chip_size - off) {
        Log(dev, Op::SetGeometry, off, size, EINVAL);
        return -EINVAL;
    }
    // The window lasts until the next SetGeometry or LoadPartitions.
    win_[dev] = {off, size};
    Log(dev, Op::SetGeometry, off, size, 0);
    return 0;
}

int Flash::SetFisEntry(int dev, const uint8_t rec[28], pid_t pid)
{
    char name[17] = {};
    // The record is a 16-byte name, then base, size and data length as little-endian words; the
    // 17th byte keeps the name terminated.
    std::memcpy(name, rec, 16);
    uint32_t base = Le32(rec + 16), size = Le32(rec + 20), datalen = Le32(rec + 24);
    char extra[64];
    std::snprintf(extra, sizeof extra, "name=%s,data_length=%" PRIu32, name, datalen);
    int err = 0;
    int64_t bit = -1;
    Fire fire = CheckFaults(Op::SetFisEntry, dev, &err, &bit);
    if (fire == FailNow) {
        Log(dev, Op::SetFisEntry, base, size, err, 0, std::string(extra) + " " + fail_note_);
        return -err;
    }
    if (cfg_.nand) {
        Log(dev, Op::SetFisEntry, base, size, EOPNOTSUPP, 0, extra);
        return -EOPNOTSUPP;
    }
    uint64_t dir = cfg_.fis_offset, dir_len = std::min(cfg_.erase_size, cfg_.chip_size - dir);
    std::vector<uint8_t> block(nor_ + dir, nor_ + dir + dir_len);
    size_t at = 0;
    bool found = false;
    // The scan stops at the first entry beginning with 0xFF or at the end of the block; names are
    // compared on at most 16 bytes.
    for (; at + kFisEntrySize <= dir_len && block[at] != 0xFF; at += kFisEntrySize) {
        if (std::strncmp(reinterpret_cast<const char *>(&block[at]), name, 16) == 0) {
            found = true;
            break;
        }
    }
    if (!found) {
        Log(dev, Op::SetFisEntry, base, size, ENOENT, 0, extra);
        return -ENOENT;
    }
    // The found entry is decoded first so that its other fields are kept; only base, size and data
    // length change.
    FisEntry e = ParseFisDirectory(&block[at], kFisEntrySize).at(0);
    e.flash_base = base;
    e.size = size;
    e.data_length = datalen;
    UpdateFisChecksums(&e, nor_, cfg_.chip_size, dir, dir_len);
    EncodeFisEntry(e, &block[at]);

    // Read, erase, reprogram the directory block; the driver lifts the
    // block's lock for the update and restores it, as RedBoot does.
    const uint64_t read_erase = cfg_.time.Read(dir_len) + cfg_.time.Erase(cfg_.erase_size, cfg_.erase_size);
    // The directory is erased before the power-cut check, so a cut leaves it erased with half the
    // new block programmed.
    std::memset(nor_ + dir, 0xFF, dir_len);
    if (fire == CutPower) {
        std::memcpy(nor_ + dir, block.data(), dir_len / 2);
        PowerCut(dev, Op::SetFisEntry, base, size, read_erase + cfg_.time.Program(dir_len / 2), pid);
        return -EIO;
    }
    std::memcpy(nor_ + dir, block.data(), dir_len);
    Log(dev, Op::SetFisEntry, base, size, 0, read_erase + cfg_.time.Program(dir_len), extra);
    return 0;
}

int Flash::Ioctl(int dev, uint32_t cmd, void *data, pid_t pid)
{
    auto *p = static_cast<uint8_t *>(data);
    switch (cmd) {
    case kMemGetInfo: {
        int err = 0;
        int64_t bit = -1;
        if (CheckFaults(Op::GetInfo, dev, &err, &bit) == FailNow) {
            Log(dev, Op::GetInfo, 0, 0, err, 0, fail_note_);
            return -err;
        }
        MtdInfo info{};
        info.type = cfg_.nand ? kMtdNandFlash : kMtdNorFlash;
        info.flags = cfg_.nand ? kCapNand : kCapNor;
        // Window size is truncated to 32 bits, as the info structure's field holds.
        info.size = uint32_t(win_[dev].size);
        info.erasesize = uint32_t(cfg_.erase_size);
        info.writesize = uint32_t(cfg_.page_size);
        info.oobsize = uint32_t(cfg_.oob_size);
        std::memcpy(p, &info, sizeof info);
        Log(dev, Op::GetInfo, 0, win_[dev].size, 0);
        return 0;
    }
    case kMemErase:
        return Erase(dev, Le32(p), Le32(p + 4), pid);
    case kMemLock:
        return LockRange(dev, Op::Lock, Le32(p), Le32(p + 4), pid);
    case kMemUnlock:
        return LockRange(dev, Op::Unlock, Le32(p), Le32(p + 4), pid);
    case kMemSetPartGeometry:
        return SetGeometry(dev, Le32(p), Le32(p + 4), pid);
    case kMemSetFisEntry:
        return SetFisEntry(dev, p, pid);
    case kMemGetBadBlock:
    case kMemSetBadBlock: {
        // The bad-block offset is a 64-bit little-endian value made of two words.
        const uint64_t off = uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32;
        return BadBlock(dev, cmd == kMemGetBadBlock ? Op::GetBad : Op::MarkBad, off, pid);
    }
    case kEccGetStats: {
        int err = 0;
        int64_t bit = -1;
        char extra[48];
        // The count is formatted before the fault check, so a failed request still logs it.
        std::snprintf(extra, sizeof extra, "cmd=0x%08" PRIX32 " corrected=%" PRIu32, cmd, corrected_[dev]);
        if (CheckFaults(Op::Ioctl, dev, &err, &bit) == FailNow) {
            Log(dev, Op::Ioctl, 0, 0, err, 0, std::string(extra) + " fault");
            return -err;
        }
        // Four words go back to the caller: the corrected count, 0, the number of bad blocks and
        // 0.
        const uint32_t stats[4] = {corrected_[dev], 0, uint32_t(cfg_.bad[dev].size()), 0};
        std::memcpy(p, stats, sizeof stats);
        Log(dev, Op::Ioctl, 0, 0, 0, 0, extra);
        return 0;
    }
    default: {
        int err = 0;
        int64_t bit = -1;
        char extra[32];
        std::snprintf(extra, sizeof extra, "cmd=0x%08" PRIX32, cmd);
        // Unknown commands pass through the fault check first, so an "ioctl" or "any" fault can
        // replace ENOTTY with its own error.
        if (CheckFaults(Op::Ioctl, dev, &err, &bit) == FailNow) {
            Log(dev, Op::Ioctl, 0, 0, err, 0, std::string(extra) + " fault");
            return -err;
        }
        Log(dev, Op::Ioctl, 0, 0, ENOTTY, 0, extra);
        return -ENOTTY;
    }
    }
}

} // namespace mtdsim
