#pragma once

// The appliance's disks an update writes (the target volume, the eMMC boot
// partition, the UBIFS layout's boot volume), independent of FUSE: each is a
// window of a backing image behind a volatile write cache, and they share
// the fault plan, the journal and the appliance's power with the flash.
//
// A write is acknowledged once it is in the cache; a flush moves the cache to
// the medium. At a power cut every acknowledged write since the last flush
// is lost (the worst a disk may do) and the write in flight is torn: its
// first half, to a sector, reaches the medium.

#include "devsim/common/journal.h"
#include "devsim/common/parse_fault.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace disksim {

enum class Op { Read, Write, Flush };
const char *OpName(Op op);

// The disks' names in fault plans and the journal, as the appliance names
// their devices (ubi0:patch with '_': the fault grammar splits at ':').
bool IsDiskName(std::string_view name);

// ACTION:OP:DEV:N[:ARG] on a disk, in the flash's grammar: ACTION fail (ARG
// an errno, default EIO) or powercut; OP read, write, flush, mutating (write
// or flush) or any; DEV a disk name or `disk` (any disk); N the Nth matching
// operation (1-based). dev: the disk's place among the names IsDiskName
// takes.
struct Fault : devsim::FaultBase {
    Op op = Op::Read; // for Exact
};
// True when SPEC names a disk (or `disk`) as its DEV: it is the disks' fault,
// not the flash's.
bool IsDiskFault(std::string_view spec);
// 0, or -1 with a reason.
int ParseFault(std::string_view spec, Fault *out, std::string *why);

class Disks {
public:
    static constexpr uint64_t kBlock = 4096; // cache granularity
    // A torn write tears at a physical sector: 4 KiB, as eMMC and current
    // disks write; a smaller write (a file system's superblock) is whole or
    // not there at all.
    static constexpr uint64_t kSector = 4096;

    // A disk of SIZE bytes at OFFSET of the open image FD (kept by the caller).
    int Add(std::string name, int fd, uint64_t offset, uint64_t size);
    int Count() const { return int(disks_.size()); }
    const std::string &Name(int d) const { return disks_[d].name; }
    uint64_t Size(int d) const { return disks_[d].size; }

    void SetFaults(std::vector<Fault> f) { faults_ = std::move(f); }
    void SetJournal(devsim::Journal *j) { journal_ = j; }
    // Faults count only once this says so (the run's program has started:
    // mounting the volumes is the session's, not the run's); default always.
    void SetArmed(std::function<bool()> armed) { armed_ = std::move(armed); }
    // The appliance's power: On() false from a cut anywhere (the flash's
    // too); Cut() turns it off for everyone and stops the run.
    void SetPower(std::function<bool()> on, std::function<void()> cut)
    {
        powered_ = std::move(on);
        cut_power_ = std::move(cut);
    }

    // Bytes read or acknowledged, or a negative errno.
    ssize_t Read(int d, uint64_t off, void *buf, size_t len);
    ssize_t Write(int d, uint64_t off, const void *buf, size_t len);
    // 0 or a negative errno.
    int Flush(int d);
    // The end of a run with the power on: every disk's cache reaches the
    // medium, as a disk left powered writes its cache back. With the power
    // off the caches are dropped.
    int Stop();
    // Cached bytes of disk d (not yet on the medium).
    uint64_t Unflushed(int d) const { return disks_[d].cache.size() * kBlock; }

private:
    struct Disk {
        std::string name;
        int id = -1; // what a fault's dev names it by
        int fd = -1;
        uint64_t offset = 0, size = 0;
        std::map<uint64_t, std::vector<uint8_t>> cache; // block number -> data
    };
    enum Fire { None, FailNow, CutPower };
    Fire CheckFaults(Op op, int d, int *err);
    bool Powered() const { return !cut_ && (!powered_ || powered_()); }
    // The power goes: caches lost, the run stopped. Returns the bytes lost.
    uint64_t LosePower();
    int ReadMedium(const Disk &disk, uint64_t off, uint8_t *buf, size_t len) const;
    int WriteMedium(const Disk &disk, uint64_t off, const uint8_t *buf, size_t len) const;
    // Writes the cached blocks of disk d to the medium, in offset order; at
    // most `limit` blocks; they leave the cache. 0 or a negative errno.
    int Persist(Disk &disk, size_t limit);
    void Log(int d, Op op, uint64_t off, uint64_t len, int err, std::string_view extra = {});

    std::vector<Disk> disks_;
    std::vector<Fault> faults_;
    devsim::Journal *journal_ = nullptr;
    std::function<bool()> powered_, armed_;
    std::function<void()> cut_power_;
    bool cut_ = false;
};

} // namespace disksim
