#pragma once

// The simulated appliance flash, independent of FUSE: the chip (one NOR chip
// with partition windows, or one raw NAND array per partition), the RedBoot
// FIS directory, the MTD requests, the fault plan and the operation journal.
// The FUSE front end (serve.cpp) only forwards requests to a Flash.

#include "devsim/common/errno_name.h"
#include "devsim/common/journal.h"
#include "devsim/common/parse_fault.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mtdsim {

constexpr int kDevices = 6;

// Request numbers of the appliance's MTD driver.
constexpr uint32_t kMemGetInfo = 0x80204D01;
constexpr uint32_t kMemErase = 0x40084D02;
constexpr uint32_t kMemLock = 0x40084D05;
constexpr uint32_t kMemUnlock = 0x40084D06;
constexpr uint32_t kMemSetPartGeometry = 0x40084D16;
constexpr uint32_t kMemSetFisEntry = 0x401C4D17;
constexpr uint32_t kMemGetBadBlock = 0x40084D0B; // argument: the byte offset (64 bits)
constexpr uint32_t kMemSetBadBlock = 0x40084D0C;
// struct mtd_ecc_stats {u32 corrected, failed, badblocks, bbtblocks}
constexpr uint32_t kEccGetStats = 0x80104D12;

constexpr uint32_t kFisEntrySize = 256;

enum class Op { Read, Write, Erase, Lock, Unlock, GetInfo, SetGeometry, SetFisEntry, GetBad, MarkBad, Ioctl };
const char *OpName(Op op);

// ---- configuration (flash.conf) -------------------------------------------

struct PartDef {
    std::string name;
    uint64_t offset = 0; // NOR: default chip offset
    uint64_t size = 0;
    std::string image; // NAND: image file name relative to the state directory
};

// Typical times of the chip's own operations, in nanoseconds. Nothing is
// slept: each operation's time is computed and written to the journal (a
// paced daemon also waits it out). Programming and reading go in units (the
// NOR write buffer or read page, the NAND page), each unit costing its
// figure, plus the bus transfer per byte where the bus is serial (NAND).
struct Timing {
    uint64_t erase_ns = 0; // one erase block
    uint64_t program_unit = 1, program_ns = 0;
    uint64_t read_unit = 1, read_ns = 0;
    uint64_t bus_ns = 0; // per byte moved over the bus

    uint64_t Erase(uint64_t len, uint64_t erase_size) const;
    uint64_t Program(uint64_t len) const;
    uint64_t Read(uint64_t len) const;
};
// The figures of the part class of each layout (see README.md); NOR erase
// time grows with the block size.
Timing DefaultTiming(bool nand, uint64_t erase_size);

struct Config {
    bool nand = false;
    bool locked = false;
    std::string chip = "nor.img"; // NOR chip image
    uint64_t chip_size = 0;
    uint64_t erase_size = 0;
    uint64_t page_size = 1;
    uint64_t oob_size = 0;
    uint64_t fis_offset = 0;
    PartDef parts[kDevices]; // NAND: an empty name is an absent device
    // NAND: erase blocks marked bad (0-based within the partition); in
    // flash.conf "badN=K,..." numbers them from 1, as devsim does.
    std::set<uint64_t> bad[kDevices];
    Timing time;
};

// "mtdN:K" (K 1-based) of a NAND layout with partition N: *dev and the
// 0-based *block; false with a reason otherwise.
bool ParseBlockRef(const Config &cfg, std::string_view ref, int *dev, uint64_t *block, std::string *why);

// A raw image as a boot loader's writer lays it out: erase block by erase
// block, skipping the blocks marked bad. The partition's bytes; false when
// the good blocks cannot hold the image.
bool LayOutImage(const Config &cfg, int dev, std::string_view image, std::vector<uint8_t> *out);
// The inverse, as a boot loader reads: the partition's good blocks in order.
std::string ReadGoodBlocks(const Config &cfg, int dev, std::string_view raw);

// Decimal or 0x-hex unsigned number, nothing else; false on junk.
bool ParseNumber(std::string_view s, uint64_t *out);
// Default layouts, before --set overrides.
Config DefaultRedBootConfig();
Config DefaultUbifsConfig();
// The timing keys (erase_ns program_unit program_ns read_unit read_ns
// bus_ns): true when key is one of them; *ok false on a bad value.
bool SetTimingKey(Timing *t, std::string_view key, std::string_view value, bool *ok);
// 0 or -1 with a reason. Timing keys left out take the layout's defaults.
int ParseConfig(std::string_view text, Config *cfg, std::string *why);
std::string FormatConfig(const Config &cfg);

// ---- FIS directory ----------------------------------------------------------

struct FisEntry {
    std::string name;
    uint32_t flash_base = 0, mem_base = 0, size = 0, entry_point = 0, data_length = 0;
    uint32_t desc_cksum = 0, file_cksum = 0;
};

// Entries of a directory block, up to the first one starting with 0xFF.
std::vector<FisEntry> ParseFisDirectory(const uint8_t *block, size_t len);
void EncodeFisEntry(const FisEntry &e, uint8_t out[kFisEntrySize]);
// Sets desc_cksum and file_cksum of e (see README) from the chip contents.
void UpdateFisChecksums(FisEntry *e, const uint8_t *chip, uint64_t chip_size, uint64_t dir_offset, uint64_t dir_len);
// The deterministic filler of a partition without an image.
std::vector<uint8_t> FillerData(std::string_view name, size_t len);

// ---- fault plan -------------------------------------------------------------

// wear: a worn erase block, for the whole run: "wear:erase:mtdN:K" (block K,
// 1-based, is erased and then reports EIO, every time) and
// "wear:write:mtdN:K:P" (page P, 0-based, of block K is programmed and then
// reports EIO, every time), as the kernel's nandsim does with weak blocks
// and pages.
// ecc: "ecc:read:DEV:N", from the Nth read of DEV on, for the rest of the run,
// every NAND page a read covers holds a bit flip the ECC corrects: the read
// returns the stored data (as the kernel's MTD layer does) and ECCGETSTATS
// counts one correction per page. NOR has no ECC: its reads are not touched.
// dev: mtdN's N; bit -1: bit 0 of the middle byte.
struct Fault : devsim::FaultBase {
    Op op = Op::Read; // for Exact
};

// 0 or -1 with a reason. Syntax ACTION:OP:DEV:N[:ARG], see README.md.
int ParseFault(std::string_view spec, Fault *out, std::string *why);
bool FaultMatches(const Fault &f, Op op, int dev);
using devsim::ErrnoFromName; // -1 when unknown
using devsim::ErrnoName;

// ---- journal ----------------------------------------------------------------

using devsim::Journal;

// ---- the flash --------------------------------------------------------------

struct MtdInfo { // struct mtd_info_user, 32 bytes
    uint8_t type;
    uint8_t pad[3];
    uint32_t flags, size, erasesize, writesize, oobsize;
    uint64_t padding;
};
static_assert(sizeof(MtdInfo) == 32);

class Flash {
public:
    // nor: chip_size bytes (NOR layouts); nand[i]: parts[i].size bytes each
    // (NAND layouts). The memory stays owned by the caller.
    Flash(const Config &cfg, uint8_t *nor, std::vector<uint8_t *> nand);

    // Partition windows from the FIS directory on the chip, falling back to
    // the configured geometry for names the directory does not hold.
    void LoadPartitions();
    void SetFaults(std::vector<Fault> faults) { faults_ = std::move(faults); }
    void SetJournal(Journal *j) { journal_ = j; }
    // Called with the caller's pid on a power cut; default kill(pid, SIGKILL).
    void SetKiller(std::function<void(pid_t)> k) { killer_ = std::move(k); }
    // Whether the appliance still has power (default: until this flash's
    // own cut). Without it nothing changes on the chip: every write, erase,
    // bad block mark and directory rewrite fails with EIO.
    void SetPowered(std::function<bool()> p) { powered_ = std::move(p); }
    // Paced: every operation takes its modelled time for real (the caller
    // waits, as on the device). Off by default: time is only computed.
    void SetPace(bool on) { pace_ = on; }

    // Bytes read / written, or a negative errno.
    ssize_t Read(int dev, uint64_t off, void *buf, size_t len, pid_t pid = 0);
    ssize_t Write(int dev, uint64_t off, const void *buf, size_t len, pid_t pid = 0);
    // data holds the request's record (in and out). 0 or a negative errno.
    int Ioctl(int dev, uint32_t cmd, void *data, pid_t pid = 0);

    // Called after a block has been marked bad (the state to keep).
    void SetOnMarkBad(std::function<void(const Config &)> f) { on_mark_bad_ = std::move(f); }

    uint64_t Size(int dev) const { return dev >= 0 && dev < kDevices ? win_[dev].size : 0; }
    uint64_t Offset(int dev) const { return win_[dev].offset; }
    bool Locked(uint64_t chip_offset) const;

private:
    struct Window {
        uint64_t offset = 0, size = 0;
    };
    enum Fire { None, FailNow, FlipBit, CutPower };
    Fire CheckFaults(Op op, int dev, int *err, int64_t *bit);
    uint8_t *Base(int dev) const; // start of the device's bytes
    bool AnyLocked(int dev, uint64_t off, uint64_t len) const;
    int Erase(int dev, uint64_t start, uint64_t len, pid_t pid);
    int LockRange(int dev, Op op, uint64_t start, uint64_t len, pid_t pid);
    int SetGeometry(int dev, uint64_t off, uint64_t size, pid_t pid);
    int SetFisEntry(int dev, const uint8_t rec[28], pid_t pid);
    int BadBlock(int dev, Op op, uint64_t off, pid_t pid);
    bool AnyBad(int dev, uint64_t off, uint64_t len) const;
    // Pages of [off, off+len) whose read brings a corrected bit flip (counts
    // the read for the ecc faults).
    uint64_t EccCorrected(int dev, uint64_t off, uint64_t len);
    // The worn page (byte offset) inside [off, off+len) for op, or false.
    bool Worn(Op op, int dev, uint64_t off, uint64_t len, uint64_t *at) const;
    void PowerCut(int dev, Op op, uint64_t off, uint64_t len, uint64_t ns, pid_t pid);
    void Log(int dev, Op op, uint64_t off, uint64_t len, int err, uint64_t ns = 0, std::string_view extra = {});

    Config cfg_;
    uint8_t *nor_;
    std::vector<uint8_t *> nand_;
    Window win_[kDevices];
    std::vector<bool> locks_; // per chip erase block (NOR)
    std::vector<Fault> faults_;
    Journal *journal_ = nullptr;
    std::function<void(pid_t)> killer_;
    std::function<bool()> powered_;
    bool cut_ = false;
    const char *fail_note_ = "fault"; // why CheckFaults failed the operation
    bool pace_ = false;
    std::function<void(const Config &)> on_mark_bad_;
    uint32_t corrected_[kDevices] = {}; // ECCGETSTATS: bit flips ECC corrected
};

} // namespace mtdsim
