// The emulated board's nandsim parameters, from the appliance's flash.conf,
// its raw NAND images and the run's faults.
#include "devsim/appliance/board_nand.h"

#include "devsim/appliance/appliance.h"

#include <cerrno>
#include <cstdio>

namespace devsim {

uint64_t UsedBytes(const std::string &image)
{
    const size_t last = image.find_last_not_of('\xff');
    return last == std::string::npos ? 0 : last + 1;
}

int BoardNandConf(const mtdsim::Config &cfg, const uint64_t used[3], const std::vector<std::string> &faults,
                  const std::string &patchMb, const std::string &rootfsMb, std::string *out, std::string *why)
{
    const uint64_t erase = cfg.erase_size, page = cfg.page_size;
    if (erase != 131072 || page != 2048) {
        *why = "run: the board's NAND has 2048-byte pages and 128 KiB erase blocks";
        return 1;
    }
    std::string text, parts;
    uint64_t first[mtdsim::kDevices] = {};
    uint64_t start = 0;
    for (int dev = 3; dev <= 5; ++dev) {
        const uint64_t blocks = cfg.parts[dev].size / erase;
        first[dev] = start;
        start += blocks;
        parts += (parts.empty() ? "" : ",") + std::to_string(blocks);
        text += "NAND_PAGES_" + std::to_string(dev) + "=" + std::to_string((used[dev - 3] + page - 1) / page) + "\n";
    }
    std::string weakBlocks, weakPages;
    for (const std::string &spec : faults) {
        mtdsim::Fault f;
        std::string unused;
        const bool mapped = mtdsim::ParseFault(spec, &f, &unused) == 0 && f.action == mtdsim::Fault::Fail &&
                            f.filter == mtdsim::Fault::Exact &&
                            (f.op == mtdsim::Op::Erase || f.op == mtdsim::Op::Write) && f.dev >= 3 && f.dev <= 5 &&
                            f.n >= 1 && f.err == EIO;
        if (!mapped) {
            *why = "run: fault " + spec +
                   " has no counterpart on the board's NAND (fail:erase:mtdN:K and fail:write:mtdN:K, N 3..5)";
            return 3;
        }
        const uint64_t block = first[f.dev] + f.n - 1;
        if (f.op == mtdsim::Op::Erase)
            weakBlocks += (weakBlocks.empty() ? "" : ",") + std::to_string(block) + ":0";
        else
            weakPages += (weakPages.empty() ? "" : ",") + std::to_string(block * erase / page) + ":0";
    }
    std::string nandFaults;
    if (!weakBlocks.empty())
        nandFaults = "weakblocks=" + weakBlocks;
    if (!weakPages.empty())
        nandFaults += (nandFaults.empty() ? "" : " ") + std::string("weakpages=") + weakPages;
    text += "NAND_ID=0x20,0xf1,0x80,0x15\n";
    text += "NAND_PAGE=" + std::to_string(page) + "\n";
    text += "NAND_PARTS=" + parts + "\n";
    text += "NAND_FAULTS='" + nandFaults + "'\n";
    text += "UBI_PATCH_MB=" + patchMb + "\n";
    text += "UBI_ROOTFS_MB=" + rootfsMb + "\n";
    *out = text;
    return 0;
}

int CmdBoardNand(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: devsim-helper nandsim-conf STATEDIR PATCH_MB ROOTFS_MB [FAULT...]\n");
        return 2;
    }
    const std::string state = argv[0];
    std::string text, why;
    mtdsim::Config cfg;
    if (!ReadFile(state + "/flash.conf", &text) || mtdsim::ParseConfig(text, &cfg, &why) != 0) {
        fprintf(stderr, "devsim: run: %s/flash.conf: %s\n", state.c_str(), why.empty() ? "unreadable" : why.c_str());
        return 1;
    }
    uint64_t used[3] = {};
    for (int dev = 3; dev <= 5; ++dev) {
        std::string image;
        ReadFile(state + "/" + cfg.parts[dev].image, &image);
        used[dev - 3] = UsedBytes(image);
    }
    std::string out;
    const int rc =
        BoardNandConf(cfg, used, std::vector<std::string>(argv + 3, argv + argc), argv[1], argv[2], &out, &why);
    if (rc != 0) {
        fprintf(stderr, "devsim: %s\n", why.c_str());
        return rc;
    }
    fputs(out.c_str(), stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}

} // namespace devsim
