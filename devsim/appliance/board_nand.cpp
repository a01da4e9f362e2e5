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

namespace {

// The whole of data into path, through a new file renamed into place.
bool ReplaceFile(const std::string &path, const std::string &data)
{
    // The new file sits beside the target, so rename replaces it in one step and a reader sees the
    // old or the new data, never a part; a leftover .new is truncated.
    const std::string tmp = path + ".new";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        // An interrupted write is retried; a zero-byte write ends the loop as a failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // close is checked too, as a write error can surface only there.
    const bool written = close(fd) == 0 && done == data.size();
    // On any failure the temporary file is removed and path is left as it was.
    if (!written || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// STATEDIR/flash.conf; false with the reason, which names the file.
bool LoadState(const std::string &state, mtdsim::Config *cfg, std::string *why)
{
    std::string text;
    // The reason is prefixed with the file's path; a read failure, which leaves why empty, reads
    // "unreadable".
    if (ReadFile(state + "/flash.conf", &text) && mtdsim::ParseConfig(text, cfg, why) == 0)
        return true;
    *why = state + "/flash.conf: " + (why->empty() ? "unreadable" : *why);
    return false;
}

} // namespace

uint64_t UsedBytes(const std::string &image)
{
    // Trailing 0xff bytes are erased flash: "ab\xff\xff" uses 2 bytes, and an all-erased or empty
    // image uses 0.
    const size_t last = image.find_last_not_of('\xff');
    return last == std::string::npos ? 0 : last + 1;
}

int BoardNandConf(const mtdsim::Config &cfg, const uint64_t used[3], const std::vector<std::string> &faults,
                  const std::string &patchMb, const std::string &rootfsMb, std::string *out, std::string *why)
{
    const uint64_t erase = cfg.erase_size, page = cfg.page_size;
    // Only this geometry is accepted: 64 pages per erase block.
    if (erase != 131072 || page != 2048) {
        *why = "run: the board's NAND has 2048-byte pages and 128 KiB erase blocks";
        return 1;
    }
    std::string text, parts;
    uint64_t first[mtdsim::kDevices] = {};
    uint64_t start = 0;
    // mtd3..mtd5 are laid end to end on the nandsim chip, and first[] records each one's starting
    // chip block; with mtd3 of 4 MiB (32 blocks), first[4] is 32.
    for (int dev = 3; dev <= 5; ++dev) {
        const uint64_t blocks = cfg.parts[dev].size / erase;
        first[dev] = start;
        start += blocks;
        parts += (parts.empty() ? "" : ",") + std::to_string(blocks);
        // Pages the old image occupies, rounded up: 2049 used bytes make 2 pages.
        text += "NAND_PAGES_" + std::to_string(dev) + "=" + std::to_string((used[dev - 3] + page - 1) / page) + "\n";
    }
    std::string weakBlocks, weakPages, badBlocks;
    auto add = [](std::string &list, uint64_t n, const char *suffix) {
        list += (list.empty() ? "" : ",") + std::to_string(n) + suffix;
    };
    const uint64_t pagesPerBlock = erase / page;
    bool bitflips = false;
    for (const std::string &spec : faults) {
        mtdsim::Fault f;
        std::string unused;
        // nandsim flips bits in page reads anywhere on its chip from the start
        // (about one page read in a thousand), one at most: a flip the
        // software ECC corrects in each
        if (mtdsim::ParseFault(spec, &f, &unused) == 0 && f.action == mtdsim::Fault::Ecc && f.n == 1 &&
            (f.dev == -1 || (f.dev >= 3 && f.dev <= 5))) {
            bitflips = true;
            continue;
        }
        // Every other fault must name mtd3..mtd5 and a block numbered from 1.
        const bool parsed = mtdsim::ParseFault(spec, &f, &unused) == 0 && f.dev >= 3 && f.dev <= 5 && f.n >= 1;
        const bool failed = parsed && f.action == mtdsim::Fault::Fail && f.filter == mtdsim::Fault::Exact &&
                            (f.op == mtdsim::Op::Erase || f.op == mtdsim::Op::Write) && f.err == EIO;
        // A wear fault's block must lie in the partition and, for writes, its page in the block.
        const bool worn = parsed && f.action == mtdsim::Fault::Wear && f.n <= cfg.parts[f.dev].size / erase &&
                          (f.op == mtdsim::Op::Erase || f.page < pagesPerBlock);
        if (!failed && !worn) {
            *why = "run: fault " + spec +
                   " has no counterpart on the board's NAND (wear:erase:mtdN:K, wear:write:mtdN:K:P, "
                   "fail:erase:mtdN:K, fail:write:mtdN:K, ecc:read:mtdN:1, N 3..5)";
            // Code 3 tells an unmatched fault from the geometry error's 1.
            return 3;
        }
        // The 1-based block within the partition becomes a 0-based chip block: K=3 on mtd4 with
        // first[4]=32 is chip block 34.
        const uint64_t block = first[f.dev] + f.n - 1;
        if (f.op == mtdsim::Op::Erase) {
            add(weakBlocks, block, ":0");
            continue;
        }
        // a page the old image goes through is written once before the run
        // (nandsim counts that write): it wears out from the run's first one
        const uint64_t inPart = (f.n - 1) * pagesPerBlock + (worn ? f.page : 0);
        // ":1" marks a page already written once before the run: it lies within the old image's
        // pages and its block is not bad. A fail fault always targets page 0 of its block.
        const bool setUp = inPart < (used[f.dev - 3] + page - 1) / page && !cfg.bad[f.dev].count(f.n - 1);
        // The chip page is the chip block times 64 plus the page within the block.
        add(weakPages, block * pagesPerBlock + (worn ? f.page : 0), setUp ? ":1" : ":0");
    }
    for (int dev = 3; dev <= 5; ++dev) {
        std::string within;
        for (uint64_t block : cfg.bad[dev]) {
            // Each bad block is listed twice: by chip block for nandsim, and 0-based within its
            // partition in NAND_BAD_N for the script.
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
    if (bitflips)
        nandFaults += (nandFaults.empty() ? "" : " ") + std::string("bitflips=1");
    text += "NAND_ID=0x20,0xf1,0x80,0x15\n";
    text += "NAND_PAGE=" + std::to_string(page) + "\n";
    text += "NAND_PARTS=" + parts + "\n";
    // Quoted because the fault list holds spaces; empty when there are no faults.
    text += "NAND_FAULTS='" + nandFaults + "'\n";
    text += "UBI_PATCH_MB=" + patchMb + "\n";
    text += "UBI_ROOTFS_MB=" + rootfsMb + "\n";
    *out = text;
    return 0;
}

bool AddFactoryBadBlock(const std::string &flashDir, const std::string &ref, std::string *why)
{
    mtdsim::Config cfg;
    if (!LoadState(flashDir, &cfg, why))
        return false;
    int dev = 0;
    uint64_t block = 0;
    if (!mtdsim::ParseBlockRef(cfg, ref, &dev, &block, why))
        return false;
    const std::string image = flashDir + "/" + cfg.parts[dev].image;
    std::string raw;
    if (!ReadFile(image, &raw)) {
        *why = image + ": unreadable";
        return false;
    }
    std::string data = mtdsim::ReadGoodBlocks(cfg, dev, raw);
    // Trailing erased bytes are cut so the image can be laid across fewer good blocks.
    data.resize(UsedBytes(data));
    // The new bad block is marked first, so LayOutImage lays the image around it.
    cfg.bad[dev].insert(block);
    std::vector<uint8_t> laid;
    if (!mtdsim::LayOutImage(cfg, dev, data, &laid)) {
        *why = ref + ": the image no longer fits the partition's good blocks";
        return false;
    }
    const std::string conf = mtdsim::FormatConfig(cfg);
    // The image is replaced before flash.conf.
    if (!ReplaceFile(image, std::string(laid.begin(), laid.end())) || !ReplaceFile(flashDir + "/flash.conf", conf)) {
        *why = flashDir + ": cannot write";
        return false;
    }
    return true;
}

int CmdBoardNand(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: devsim-helper nandsim-conf STATEDIR PATCH_MB ROOTFS_MB [FAULT...]\n");
        return 2;
    }
    // argv starts at STATEDIR, with PATCH_MB and ROOTFS_MB following it.
    const std::string state = argv[0];
    std::string why;
    mtdsim::Config cfg;
    if (!LoadState(state, &cfg, &why)) {
        fprintf(stderr, "devsim: run: %s\n", why.c_str());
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
    std::string why;
    mtdsim::Config cfg;
    if (!LoadState(argv[0], &cfg, &why)) {
        fprintf(stderr, "board: %s\n", why.c_str());
        return 1;
    }
    for (int dev = 3; dev <= 5; ++dev) {
        // argv[1..3] are the device nodes of mtd3, mtd4 and mtd5.
        const char *node = argv[dev - 2];
        const int fd = open(node, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fprintf(stderr, "board: %s: %s\n", node, strerror(errno));
            return 1;
        }
        // The recorded bad set is replaced by what the device reports, 0-based within the
        // partition.
        cfg.bad[dev].clear();
        for (uint64_t block = 0; block < cfg.parts[dev].size / cfg.erase_size; ++block) {
            int64_t offset = static_cast<int64_t>(block * cfg.erase_size);
            // The ioctl takes the block's byte offset: above 0 means bad, 0 good, below 0 an error
            // that ends the command.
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
    // The updated configuration goes to stdout; STATEDIR/flash.conf itself is not rewritten.
    fputs(mtdsim::FormatConfig(cfg).c_str(), stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}

} // namespace devsim
