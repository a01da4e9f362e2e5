#pragma once

// The fault plan on the emulated board (`qualify --target armhf`). The NOR
// flash of the RedBoot layouts is the flash simulator there too and takes
// the whole plan. The raw NAND of a UBIFS appliance is the kernel's nandsim:
// it keeps no journal to place trials by, and it takes two faults only, a
// bad erase block (fail:erase:mtdN:K) and a page that never programs
// (fail:write:mtdN:K), for the whole run. Its plan is laid on the erase
// blocks the package's images cover; bit flips and power cuts are left out,
// with the reason.

#include "devsim/mtdsim/model.h"
#include "devsim/qualify/qualify_model.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace devsim_qualify {

// The raw NAND operations of a UBIFS update, one per erase block: each
// image's blocks erased, then written, partition by partition. imageBytes:
// partition name -> size of the package's image.
std::vector<FlashOp> BoardNandOps(const mtdsim::Config &config, const std::map<std::string, uint64_t> &imageBytes);

// The plan on those operations: fail trials as nandsim takes them at the
// sampled points (every block with full); the bit flips and power cuts the
// host would try there, left out. A page that never programs is there from
// the board's start, when it writes the old image: a write fault inside the
// old image (oldBytes: partition -> bytes it uses) cannot be set up and is
// left out too.
void AddBoardNandTrials(std::vector<Trial> &trials, std::vector<LeftOut> &leftOut, int profile,
                        const std::vector<FlashOp> &ops, const std::map<std::string, uint64_t> &oldBytes, bool full);

// The UBIFS plan's NAND trials, the same on the host and the board (their
// fault strings are both's): bad, a factory bad block ("bad-block:mtdN:K",
// the trial's appliance made with it) at sampled blocks of each raw image's
// area and at the block just past its end; wear, the middle one of the pages
// the image programs in sampled blocks of the area worn
// ("wear:write:mtdN:K:P"). Sampled: the first,
// middle and last block of an area (full: every block). imageBytes:
// partition name -> size of the package's image. A trial's opIndex is the
// erase of its block in ops (the nearest operation after it otherwise).
void AddNandBlockTrials(std::vector<Trial> &trials, int profile, const mtdsim::Config &config,
                        const std::map<std::string, uint64_t> &imageBytes, const std::vector<FlashOp> &ops, bool full);

// The boards of `qualify --target armhf`: one session per job, each board
// booted once and fed trial after trial (a board that crashes or hangs is
// booted anew for the next). DEVSIM_BOARD_SESSIONS=0 turns them off: every
// run then boots a board of its own, as a lone `devsim run --target armhf`
// does (the benchmark's "before"). Without a board target there are none,
// and Take gives "". The boards end with the pool.
class BoardSessions {
public:
    BoardSessions(const std::string &work, const std::string &target, int jobs);
    BoardSessions(const BoardSessions &) = delete;
    BoardSessions &operator=(const BoardSessions &) = delete;
    ~BoardSessions();
    // A session no other job holds ("" for none), given back with Give.
    std::string Take();
    void Give(const std::string &session);

private:
    std::vector<std::string> all_, free_;
    std::mutex mutex_;
    std::condition_variable freed_;
};

} // namespace devsim_qualify
