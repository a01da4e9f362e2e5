#pragma once

// The emulated board's NAND: the kernel's nandsim stands in for the
// appliance's raw NAND, so the appliance's flash.conf, the pages its images
// use and the run's faults become nandsim's parameters.

#include "devsim/mtdsim/model.h"

#include <string>
#include <vector>

namespace devsim {

// Bytes of an image that count: the data before its trailing erased (0xFF)
// bytes.
uint64_t UsedBytes(const std::string &image);

// The board.conf lines (NAND_PAGES_3..5, NAND_BAD_3..5 for partitions with
// bad blocks, NAND_ID, NAND_PAGE, NAND_PARTS, NAND_FAULTS, UBI_PATCH_MB,
// UBI_ROOTFS_MB) for a NAND appliance whose raw partitions 3..5 use
// used[0..2] bytes. The blocks flash.conf marks bad are nandsim's badblocks;
// faults become nandsim's own: "wear:erase:mtdN:K" a weak erase block (the
// K-th of the partition is erased, then fails), "wear:write:mtdN:K:P" a weak
// page (page P of that block is programmed, then fails), and as before
// "fail:erase:mtdN:K" and "fail:write:mtdN:K" (page 0): unlike the flash
// simulator's fail faults these stay for the run (a weak page the old image
// is written through at set-up is allowed that one write); "ecc:read:mtdN:1"
// (or DEV any) nandsim's bitflips=1, single flips its ECC corrects, in page
// reads all over its chip. 0; 1 when the geometry is
// not the board's; 3 when a fault has no counterpart there (*why says
// which).
int BoardNandConf(const mtdsim::Config &cfg, const uint64_t used[3], const std::vector<std::string> &faults,
                  const std::string &patchMb, const std::string &rootfsMb, std::string *out, std::string *why);

// A factory bad block added to an appliance's NAND state (its flash
// directory): "mtdN:K" marked in flash.conf and the partition's image laid
// out anew around it, as `devsim create --bad-block` would have made it.
// false with a reason (no such block, the image no longer fits).
bool AddFactoryBadBlock(const std::string &flashDir, const std::string &ref, std::string *why);

// devsim-helper nandsim-conf STATEDIR PATCH_MB ROOTFS_MB [FAULT...]
int CmdBoardNand(int argc, char **argv);

// On the board, after the run: STATEDIR's flash.conf with the bad blocks the
// kernel's NAND holds now (MEMGETBADBLOCK on each raw partition's node), on
// standard output; what a run marked stays marked.
// devsim-helper nand-bad-blocks STATEDIR DEV3 DEV4 DEV5
int CmdBoardNandBad(int argc, char **argv);

} // namespace devsim
