// The emulated board's nandsim parameters, from the appliance's flash.conf,
// its raw NAND images and the run's faults.
#include "devsim/appliance/board_nand.h"

#include "devsim/appliance/appliance.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
    std::string weakBlocks, weakPages, badBlocks;
    auto add = [](std::string &list, uint64_t n, const char *suffix) {
        list += (list.empty() ? "" : ",") + std::to_string(n) + suffix;
    };
    const uint64_t pagesPerBlock = erase / page;
    for (const std::string &spec : faults) {
        mtdsim::Fault f;
        std::string unused;
        const bool parsed = mtdsim::ParseFault(spec, &f, &unused) == 0 && f.dev >= 3 && f.dev <= 5 && f.n >= 1;
        const bool failed = parsed && f.action == mtdsim::Fault::Fail && f.filter == mtdsim::Fault::Exact &&
                            (f.op == mtdsim::Op::Erase || f.op == mtdsim::Op::Write) && f.err == EIO;
        const bool worn = parsed && f.action == mtdsim::Fault::Wear && f.n <= cfg.parts[f.dev].size / erase &&
                          (f.op == mtdsim::Op::Erase || f.page < pagesPerBlock);
        if (!failed && !worn) {
            *why = "run: fault " + spec +
                   " has no counterpart on the board's NAND (wear:erase:mtdN:K, wear:write:mtdN:K:P, "
                   "fail:erase:mtdN:K and fail:write:mtdN:K, N 3..5)";
            return 3;
        }
        const uint64_t block = first[f.dev] + f.n - 1;
        if (f.op == mtdsim::Op::Erase)
            add(weakBlocks, block, ":0");
        else
            add(weakPages, block * pagesPerBlock + (worn ? f.page : 0), ":0");
    }
    for (int dev = 3; dev <= 5; ++dev) {
        std::string within;
        for (uint64_t block : cfg.bad[dev]) {
            add(badBlocks, first[dev] + block, "");
            within += (within.empty() ? "" : " ") + std::to_string(block);
        }
        if (!within.empty())
            text += "NAND_BAD_" + std::to_string(dev) + "='" + within + "'\n";
    }
    std::string nandFaults;
    if (!badBlocks.empty())
        nandFaults = "badblocks=" + badBlocks;
    if (!weakBlocks.empty())
        nandFaults += (nandFaults.empty() ? "" : " ") + std::string("weakblocks=") + weakBlocks;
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

int CmdBoardNandBad(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: devsim-helper nand-bad-blocks STATEDIR DEV3 DEV4 DEV5\n");
        return 2;
    }
    const std::string state = argv[0];
    std::string text, why;
    mtdsim::Config cfg;
    if (!ReadFile(state + "/flash.conf", &text) || mtdsim::ParseConfig(text, &cfg, &why) != 0) {
        fprintf(stderr, "board: %s/flash.conf: %s\n", state.c_str(), why.empty() ? "unreadable" : why.c_str());
        return 1;
    }
    for (int dev = 3; dev <= 5; ++dev) {
        const char *node = argv[dev - 2];
        const int fd = open(node, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fprintf(stderr, "board: %s: %s\n", node, strerror(errno));
            return 1;
        }
        cfg.bad[dev].clear();
        for (uint64_t block = 0; block < cfg.parts[dev].size / cfg.erase_size; ++block) {
            int64_t offset = static_cast<int64_t>(block * cfg.erase_size);
            const int bad = ioctl(fd, mtdsim::kMemGetBadBlock, &offset);
            if (bad < 0) {
                fprintf(stderr, "board: %s: MEMGETBADBLOCK: %s\n", node, strerror(errno));
                close(fd);
                return 1;
            }
            if (bad > 0)
                cfg.bad[dev].insert(block);
        }
        close(fd);
    }
    fputs(mtdsim::FormatConfig(cfg).c_str(), stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}

} // namespace devsim
