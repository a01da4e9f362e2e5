// The disks' write cache, their fault plan and their power.

#include "devsim/disksim/disk.h"

#include "devsim/common/errno_name.h"
#include "devsim/common/fire_fault.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

namespace disksim {

namespace {

// A disk's id, and so the dev a fault names, is its index here: sda3 0, sda4 1, ubi0_patch 2.
constexpr const char *kDiskNames[] = {"sda3", "sda4", "ubi0_patch"};

constexpr Fault::Action kActions[] = {Fault::Fail, Fault::PowerCut};
// For mutating and any the Op value is a filler: CheckFaults matches Exact words by op, Mutating
// by any non-read and Any by everything.
constexpr devsim::FaultOpWord kOps[] = {
    {"read", Fault::Exact, int(Op::Read), false},  {"write", Fault::Exact, int(Op::Write), true},
    {"flush", Fault::Exact, int(Op::Flush), true}, {"mutating", Fault::Mutating, int(Op::Read), false},
    {"any", Fault::Any, int(Op::Read), false},
};
// The fault grammar handed to devsim's shared parser: the action and op words, each with the
// message halves that wrap a rejected word, the disk names and the `disk` word for any of them.
constexpr devsim::FaultWords kWords = {
    kActions,
    {"a disk takes fail or powercut, not '", "'"},
    kOps,
    {"a disk's operations are read, write, flush, mutating and any, not '", "'"},
    -1,
    "powercut applies to write, flush or mutating",
    kDiskNames,
    "disk",
    {"unknown disk '", "' (sda3, sda4, ubi0_patch or disk)"},
};

// The disk's place among kDiskNames, -1 for another name.
int DiskId(std::string_view name)
{
    // The index found doubles as the fault dev id.
    const auto *known = std::find(std::begin(kDiskNames), std::end(kDiskNames), name);
    return known == std::end(kDiskNames) ? -1 : int(known - std::begin(kDiskNames));
}

} // namespace

const char *OpName(Op op) { return devsim::FaultOpName(kWords, int(op)); }

bool IsDiskName(std::string_view name) { return DiskId(name) >= 0; }

// Only the third field decides. For example, in "powercut:write:sda4:3" the field f[2] is "sda4",
// so the spec belongs to the disks. A spec with fewer than three fields is not theirs.
bool IsDiskFault(std::string_view spec)
{
    const std::vector<std::string_view> f = devsim::FaultFields(spec);
    return f.size() >= 3 && (f[2] == "disk" || IsDiskName(f[2]));
}

// Splitting and the grammar check are separate steps; the first that fails leaves its reason in
// WHY and OUT untouched.
int ParseFault(std::string_view spec, Fault *out, std::string *why)
{
    std::vector<std::string_view> f;
    devsim::ParsedFault parsed;
    if (!devsim::SplitFault(spec, &f, why) || devsim::ParseFault(f, kWords, &parsed, why) != 0)
        return -1;
    *out = devsim::AsFault<Fault>(parsed);
    return 0;
}

// An unknown NAME is still added, with id -1. The index returned is the d the other methods take,
// and the FUSE inode order.
int Disks::Add(std::string name, int fd, uint64_t offset, uint64_t size)
{
    const int id = DiskId(name);
    disks_.push_back(Disk{std::move(name), id, fd, offset, size, {}});
    return int(disks_.size()) - 1;
}

Disks::Fire Disks::CheckFaults(Op op, int d, int *err)
{
    // Before the run is armed, operations are never offered to FireFault, so mounting the volumes
    // cannot advance a fault toward its N.
    if ((armed_ && !armed_()) || faults_.empty())
        return None;
    const int id = disks_[d].id;
    // The predicate tells FireFault whether a planned fault matches this operation on this disk:
    // the disk's id, whether the op is the exact one planned, and whether it changes the medium.
    const Fault *f = devsim::FireFault(faults_, [op, id](const Fault &planned) {
        return devsim::FaultTakes(planned, id, planned.op == op, op != Op::Read, false);
    });
    if (!f)
        return None;
    *err = f->err;
    // ERR is set even for a power cut; Write and Flush then return EIO rather than it.
    return f->action == Fault::PowerCut ? CutPower : FailNow;
}

void Disks::Log(int d, Op op, uint64_t off, uint64_t len, int err, std::string_view extra)
{
    if (!journal_)
        return;
    journal_->Log(disks_[d].name, OpName(op), off, len, err, 0, extra);
    // the flash writes its lines to the same file: a change's line is out
    // at once, so that it stands before a cut that comes after it
    if (op != Op::Read)
        journal_->Flush();
}

int Disks::ReadMedium(const Disk &disk, uint64_t off, uint8_t *buf, size_t len) const
{
    size_t done = 0;
    while (done < len) {
        // A disk is a window of the image, so its offsets are shifted by disk.offset.
        ssize_t n = ::pread(disk.fd, buf + done, len - done, off_t(disk.offset + off + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        // pread returns 0 at the image file's end; zero-filling the rest lets a disk reach past
        // its file.
        if (n == 0) { // a sparse image's end reads as zeroes
            std::memset(buf + done, 0, len - done);
            break;
        }
        done += size_t(n);
    }
    return 0;
}

int Disks::WriteMedium(const Disk &disk, uint64_t off, const uint8_t *buf, size_t len) const
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pwrite(disk.fd, buf + done, len - done, off_t(disk.offset + off + done));
        if (n < 0 && errno == EINTR)
            continue;
        // A pwrite that returns 0 would loop forever, so it becomes EIO.
        if (n <= 0)
            return n < 0 ? -errno : -EIO;
        done += size_t(n);
    }
    return 0;
}

// Merges the cache and the medium block by block: cached blocks are copied from the cache, and
// each stretch of uncached ones is one medium read. Example: with off 4000, len 200 and block 0
// cached, 96 bytes come from the cache, then 104 from the medium at 4096.
ssize_t Disks::Read(int d, uint64_t off, void *buf, size_t len)
{
    Disk &disk = disks_[d];
    // A read after a cut drops every cache again, so it sees only what reached the medium.
    if (!Powered())
        LosePower(); // what the cache held is gone for a reader too
    int err = 0;
    // Only FailNow is acted on for a read, returning the planned errno.
    if (CheckFaults(Op::Read, d, &err) == FailNow) {
        Log(d, Op::Read, off, len, err, "fault");
        return -err;
    }
    // A read at or past the end returns 0 bytes with no journal line; one that straddles the end
    // is clipped to it.
    if (off >= disk.size)
        return 0;
    len = size_t(std::min<uint64_t>(len, disk.size - off));
    auto *out = static_cast<uint8_t *>(buf);
    uint64_t at = off;
    while (at < off + len) {
        const uint64_t block = at / kBlock, in = at % kBlock;
        auto it = disk.cache.find(block);
        // The rest of the current block, clipped to the request.
        size_t n = size_t(std::min<uint64_t>(kBlock - in, off + len - at));
        if (it != disk.cache.end()) {
            std::memcpy(out + (at - off), it->second.data() + in, n);
        } else {
            // the uncached blocks up to the next cached one, in one read
            auto next = disk.cache.lower_bound(block);
            // block itself is uncached, so lower_bound finds the next cached block after it, and
            // the stretch ends at that block's start or at the request's end.
            const uint64_t end = next == disk.cache.end() ? off + len : std::min(off + len, next->first * kBlock);
            n = size_t(end - at);
            if (int r = ReadMedium(disk, at, out + (at - off), n); r < 0) {
                Log(d, Op::Read, off, len, -r);
                return r;
            }
        }
        at += n;
    }
    Log(d, Op::Read, off, len, 0);
    return ssize_t(len);
}

// Drops the caches of all disks, not just the one in use, and counts their bytes. The journal is
// flushed before the cut hook, so its lines stand before the kill. cut_ then keeps Powered false
// from here on.
uint64_t Disks::LosePower()
{
    uint64_t lost = 0;
    for (Disk &disk : disks_) {
        lost += disk.cache.size() * kBlock;
        disk.cache.clear();
    }
    // After a cut elsewhere, Powered is already false and the hook is not called again.
    if (cut_power_ && Powered()) { // this disk's own cut, not one elsewhere
        if (journal_)
            journal_->Flush();
        cut_power_();
    }
    cut_ = true;
    return lost;
}

// A write only fills the cache; the medium sees it at Flush, at Stop or as a torn write.
ssize_t Disks::Write(int d, uint64_t off, const void *buf, size_t len)
{
    Disk &disk = disks_[d];
    if (!Powered()) {
        LosePower();
        Log(d, Op::Write, off, len, EIO, "unpowered");
        return -EIO;
    }
    int err = 0;
    // The fault plan sees the write before the bounds check, so an out-of-range write is offered
    // to it too.
    const Fire fire = CheckFaults(Op::Write, d, &err);
    if (fire == FailNow) {
        Log(d, Op::Write, off, len, err, "fault");
        return -err;
    }
    // A write at or past the end fails with ENOSPC; one that straddles the end is clipped and
    // reports fewer bytes.
    if (off >= disk.size) {
        Log(d, Op::Write, off, len, ENOSPC);
        return -ENOSPC;
    }
    len = size_t(std::min<uint64_t>(len, disk.size - off));
    const auto *in = static_cast<const uint8_t *>(buf);
    if (fire == CutPower) {
        // the medium gets the torn write's first half, the cache nothing
        const uint64_t lost = LosePower();
        // Half, rounded down to a sector. For example, len 10000 gives 5000, then 4096. Any write
        // under 8192 bytes tears to 0 and leaves nothing. LosePower comes first, so the cache is
        // already gone, and the medium write's result is ignored.
        const size_t torn = len / 2 / kSector * kSector;
        WriteMedium(disk, off, in, torn);
        char extra[64];
        std::snprintf(extra, sizeof extra, "powercut torn=%zu lost=%" PRIu64, torn, lost);
        Log(d, Op::Write, off, len, EIO, extra);
        return -EIO;
    }
    for (uint64_t at = off; at < off + len;) {
        const uint64_t block = at / kBlock, pos = at % kBlock;
        const size_t n = size_t(std::min<uint64_t>(kBlock - pos, off + len - at));
        // Creates the block's entry only if it is absent; a block already cached is overwritten in
        // place.
        auto [it, fresh] = disk.cache.try_emplace(block);
        if (fresh) {
            it->second.resize(kBlock);
            // The block's bytes inside the disk, under kBlock only for a last partial block. For
            // example, a 10000-byte disk's block 2 has 1808.
            const uint64_t avail = std::min<uint64_t>(kBlock, disk.size - block * kBlock);
            // A write covering all of avail needs no read; past the disk's size the block stays
            // zero.
            if (n < avail) { // a partial block keeps the rest of what the medium holds
                if (int r = ReadMedium(disk, block * kBlock, it->second.data(), size_t(avail)); r < 0) {
                    // A failed fill removes the half-made block, so the cache holds no block of
                    // unknown content.
                    disk.cache.erase(it);
                    Log(d, Op::Write, off, len, -r);
                    return r;
                }
            }
        }
        std::memcpy(it->second.data() + pos, in + (at - off), n);
        at += n;
    }
    Log(d, Op::Write, off, len, 0);
    return ssize_t(len);
}

// Groups consecutive block numbers into runs and writes each run with pwritev at its offset. For
// example, blocks 3, 4 and 7 become the runs 3–4 and 7. Blocks leave the cache only after every
// run succeeded, so a failure leaves all of them cached, even those already written.
int Disks::Persist(Disk &disk, size_t limit)
{
    std::vector<struct iovec> iov;
    uint64_t runStart = 0, runNext = 0;
    auto flushRun = [&]() -> int {
        if (iov.empty())
            return 0;
        // Clipped to the disk's end: on a 10000-byte disk, block 2 writes 1808 bytes, not 4096.
        uint64_t bytes = std::min<uint64_t>((runNext - runStart) * kBlock, disk.size - runStart * kBlock);
        // the last block of a disk whose size is no multiple of a block
        if (bytes < iov.size() * kBlock)
            iov.back().iov_len -= iov.size() * kBlock - bytes;
        uint64_t at = disk.offset + runStart * kBlock;
        size_t i = 0;
        while (i < iov.size()) {
            // pwritev takes at most IOV_MAX vectors per call, so a long run goes in chunks, each
            // at its own offset.
            const int cnt = int(std::min<size_t>(iov.size() - i, IOV_MAX));
            ssize_t n = ::pwritev(disk.fd, iov.data() + i, cnt, off_t(at));
            if (n < 0 && errno == EINTR)
                continue;
            size_t want = 0;
            for (int k = 0; k < cnt; k++)
                want += iov[i + size_t(k)].iov_len;
            // A short count fails the persist; it is not resumed.
            if (n != ssize_t(want)) // short only on a full host disk: report it
                return n < 0 ? -errno : -EIO;
            at += want;
            i += size_t(cnt);
        }
        iov.clear();
        return 0;
    };
    size_t taken = 0;
    auto it = disk.cache.begin();
    // Stops after LIMIT blocks; `it` then marks the first block not taken, which bounds the erase.
    for (; it != disk.cache.end() && taken < limit; ++it, ++taken) {
        // A block that does not follow runNext ends the current run.
        if (iov.empty() || it->first != runNext) {
            if (int r = flushRun(); r < 0)
                return r;
            runStart = it->first;
        }
        iov.push_back({it->second.data(), kBlock});
        runNext = it->first + 1;
    }
    if (int r = flushRun(); r < 0)
        return r;
    disk.cache.erase(disk.cache.begin(), it);
    return 0;
}

// Writes back disk d's cache only; the other disks keep theirs.
int Disks::Flush(int d)
{
    Disk &disk = disks_[d];
    const uint64_t pending = disk.cache.size() * kBlock;
    if (!Powered()) {
        LosePower();
        Log(d, Op::Flush, 0, pending, EIO, "unpowered");
        return -EIO;
    }
    int err = 0;
    // A flush with nothing cached is no place of the run: whether the file
    // system sends one more of those varies from run to run, and counting
    // them would move every later flush's number.
    const Fire fire = pending ? CheckFaults(Op::Flush, d, &err) : None;
    if (fire == FailNow) {
        Log(d, Op::Flush, 0, pending, err, "fault");
        return -err;
    }
    if (fire == CutPower) {
        // the cache was half written back when the power went
        const size_t half = disk.cache.size() / 2;
        Persist(disk, half);
        const uint64_t lost = LosePower();
        char extra[64];
        std::snprintf(extra, sizeof extra, "powercut torn=%" PRIu64 " lost=%" PRIu64, uint64_t(half) * kBlock, lost);
        Log(d, Op::Flush, 0, pending, EIO, extra);
        return -EIO;
    }
    // SIZE_MAX: no limit, so the whole cache.
    const int r = Persist(disk, SIZE_MAX);
    Log(d, Op::Flush, 0, pending, r < 0 ? -r : 0);
    return r;
}

// With the power off, the caches are dropped and 0 returned; with it on, every disk is written
// back and the last failure's errno is returned while the rest still proceed.
int Disks::Stop()
{
    if (!Powered()) {
        LosePower();
        return 0;
    }
    int rc = 0;
    for (Disk &disk : disks_)
        if (int r = Persist(disk, SIZE_MAX); r < 0)
            rc = r;
    return rc;
}

} // namespace disksim
