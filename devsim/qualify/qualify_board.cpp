// The fault plan on the emulated board; see qualify_board.h.
#include "devsim/qualify/qualify_board.h"

#include "devsim/board/board_session.h"
#include "devsim/qualify/qualify_text.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace devsim_qualify {

// Lays out the operations one erase block at a time, rounding each image up to whole blocks. For
// example, with an erase size of 0x20000 (131072) and a 300000-byte image, (300000 + 131071) /
// 131072 = 3 blocks, giving erases at 0x0, 0x20000 and 0x40000 and then writes at the same
// offsets.
std::vector<FlashOp> BoardNandOps(const mtdsim::Config &config, const std::map<std::string, uint64_t> &imageBytes)
{
    std::vector<FlashOp> ops;
    // An erase size of 0 is taken as 1 so that the block count never divides by zero.
    const uint64_t block = config.erase_size ? config.erase_size : 1;
    int index = 0, writes = 0;
    for (int dev = 0; dev < mtdsim::kDevices; ++dev) {
        auto image = imageBytes.find(config.parts[dev].name);
        // A partition with no image, or an empty one, gets no operations and uses no index
        // numbers.
        if (image == imageBytes.end() || image->second == 0)
            continue;
        const uint64_t blocks = (image->second + block - 1) / block;
        // Each partition's erases all come before its writes, and index runs 1-based across all
        // partitions.
        for (const char *operation : {"erase", "write"})
            for (uint64_t k = 0; k < blocks; ++k) {
                FlashOp op;
                op.index = ++index;
                // writeIndex counts writes only, so the first write is 1 however many erases
                // precede it, and every erase gets 0.
                op.writeIndex = operation[0] == 'w' ? ++writes : 0;
                op.dev = "mtd" + std::to_string(dev);
                op.operation = operation;
                op.offset = Format("0x%llx", static_cast<unsigned long long>(k * block));
                op.length = block;
                op.part = config.parts[dev].name;
                ops.push_back(op);
            }
    }
    return ops;
}

void AddBoardNandTrials(std::vector<Trial> &trials, std::vector<LeftOut> &leftOut, int profile,
                        const std::vector<FlashOp> &ops, const std::map<std::string, uint64_t> &oldBytes, bool full)
{
    for (int point : SamplePoints(ops, full)) {
        // Sample points are 1-based operation indexes, matching FlashOp::index.
        const FlashOp &op = ops[static_cast<size_t>(point - 1)];
        // Reads back the hex offset that BoardNandOps formatted.
        const uint64_t offset = strtoull(op.offset.c_str(), nullptr, 16);
        // The block number in the fault is 1-based. Offset 0x40000 with a 0x20000 length gives
        // block 3.
        const std::string fault = Format("fail:%s:%s:%llu", op.operation.c_str(), op.dev.c_str(),
                                         static_cast<unsigned long long>(offset / op.length + 1));
        auto old = oldBytes.find(op.part);
        // A write fault is left out when its offset lies inside the old image. With 200000 old
        // bytes, a write at 0x20000 (131072) is left out, while one at 0x40000 (262144) becomes a
        // trial. Erase faults always become trials.
        if (op.operation == "write" && old != oldBytes.end() && offset < old->second) {
            leftOut.push_back({profile, Kind::Fail, point, fault,
                               "the board's NAND writes the old image through that page before the run"});
        } else {
            Trial trial;
            trial.profile = profile;
            trial.kind = Kind::Fail;
            trial.opIndex = point;
            trial.fault = fault;
            trials.push_back(trial);
        }
        // Every sampled point also records a left-out bit flip and power cut, whatever became of
        // its fail trial.
        leftOut.push_back(
            {profile, Kind::Bitflip, point, "", "the board's NAND (the kernel's nandsim) flips no bits on demand"});
        leftOut.push_back(
            {profile, Kind::Powercut, point, "", "the board's NAND cannot lose power in the middle of an operation"});
    }
}

void AddNandBlockTrials(std::vector<Trial> &trials, int profile, const mtdsim::Config &config,
                        const std::map<std::string, uint64_t> &imageBytes, const std::vector<FlashOp> &ops, bool full)
{
    const uint64_t block = config.erase_size ? config.erase_size : 1, page = config.page_size ? config.page_size : 1;
    for (int dev = 0; dev < mtdsim::kDevices; ++dev) {
        auto image = imageBytes.find(config.parts[dev].name);
        if (image == imageBytes.end() || image->second == 0)
            continue;
        const std::string name = "mtd" + std::to_string(dev);
        // blocks counts only the whole blocks in the partition (rounded down), while used counts
        // the blocks the image touches (rounded up).
        const uint64_t blocks = config.parts[dev].size / block, used = (image->second + block - 1) / block;
        // the erase of block k (0-based), else the first operation past it
        auto opAt = [&](uint64_t k) {
            // Scans ops in order, so the first operation of this device at or past the block wins.
            // If there is none, the result is ops.size(), which is the last 1-based index.
            int nearest = 0;
            for (const FlashOp &op : ops) {
                if (op.dev != name)
                    continue;
                const uint64_t offset = strtoull(op.offset.c_str(), nullptr, 16);
                if (op.operation == "erase" && offset == k * block)
                    return op.index;
                if (nearest == 0 && offset >= k * block)
                    nearest = op.index;
            }
            return nearest ? nearest : static_cast<int>(ops.size());
        };
        std::set<uint64_t> sampled;
        // Sampling stays inside the partition. With used = 5, it takes blocks 0, 2 and 4.
        for (uint64_t k = 0; k < used && k < blocks; ++k)
            if (full || k == 0 || k == used / 2 || k + 1 == used)
                sampled.insert(k);
        auto add = [&](Kind kind, uint64_t k, const std::string &fault) {
            Trial trial;
            trial.profile = profile;
            trial.kind = kind;
            trial.opIndex = opAt(k);
            trial.fault = fault;
            trials.push_back(trial);
        };
        for (uint64_t k : sampled)
            add(Kind::Bad, k, Format("bad-block:%s:%llu", name.c_str(), static_cast<unsigned long long>(k + 1)));
        // The block just past the image is tried only when the partition has room for it. No
        // operation reaches that far, so its opIndex falls back to ops.size().
        if (used < blocks)
            add(Kind::Bad, used, Format("bad-block:%s:%llu", name.c_str(), static_cast<unsigned long long>(used + 1)));
        // the middle of the pages the image programs in the block
        for (uint64_t k : sampled)
            add(Kind::Wear, k,
                Format("wear:write:%s:%llu:%llu", name.c_str(), static_cast<unsigned long long>(k + 1),
                       static_cast<unsigned long long>((std::min(block, image->second - k * block) + page - 1) / page /
                                                       2)));
    }
}

// Session directories are work/board-1 through board-N. A jobs value below 1 still yields one
// session.
BoardSessions::BoardSessions(const std::string &work, const std::string &target, int jobs)
{
    const char *sessions = getenv("DEVSIM_BOARD_SESSIONS");
    // Leaving all_ empty makes Take return "" and Give ignore it.
    if (target == "host" || (sessions && std::string(sessions) == "0"))
        return;
    for (int job = 0; job < std::max(1, jobs); ++job)
        all_.push_back(work + "/board-" + std::to_string(job + 1));
    free_ = all_;
}

BoardSessions::~BoardSessions()
{
    // Uses the error_code overload so that a failed removal does not throw from the destructor.
    std::error_code error;
    for (const std::string &session : all_) {
        devsim_board::StopBoard(session);
        std::filesystem::remove_all(session, error);
    }
}

std::string BoardSessions::Take()
{
    // all_ is not changed after construction, so it is read here without the lock.
    if (all_.empty())
        return "";
    std::unique_lock<std::mutex> lock(mutex_);
    // Blocks until some job gives a session back.
    freed_.wait(lock, [this] { return !free_.empty(); });
    // Sessions are handed out last-in, first-out.
    const std::string session = free_.back();
    free_.pop_back();
    return session;
}

void BoardSessions::Give(const std::string &session)
{
    if (session.empty())
        return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        free_.push_back(session);
    }
    // Notifies after the lock is released, so the woken waiter can take the mutex at once.
    freed_.notify_one();
}

} // namespace devsim_qualify
