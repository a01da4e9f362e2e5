// The fault plan on the emulated board; see qualify_board.h.
#include "devsim/qualify/qualify_board.h"

#include "devsim/qualify/qualify_text.h"

#include <cstdlib>

namespace devsim_qualify {

std::vector<FlashOp> BoardNandOps(const mtdsim::Config &config, const std::map<std::string, uint64_t> &imageBytes)
{
    std::vector<FlashOp> ops;
    const uint64_t block = config.erase_size ? config.erase_size : 1;
    int index = 0, writes = 0;
    for (int dev = 0; dev < mtdsim::kDevices; ++dev) {
        auto image = imageBytes.find(config.parts[dev].name);
        if (image == imageBytes.end() || image->second == 0)
            continue;
        const uint64_t blocks = (image->second + block - 1) / block;
        for (const char *operation : {"erase", "write"})
            for (uint64_t k = 0; k < blocks; ++k) {
                FlashOp op;
                op.index = ++index;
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
        const FlashOp &op = ops[static_cast<size_t>(point - 1)];
        const uint64_t offset = strtoull(op.offset.c_str(), nullptr, 16);
        const std::string fault = Format("fail:%s:%s:%llu", op.operation.c_str(), op.dev.c_str(),
                                         static_cast<unsigned long long>(offset / op.length + 1));
        auto old = oldBytes.find(op.part);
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
        leftOut.push_back(
            {profile, Kind::Bitflip, point, "", "the board's NAND (the kernel's nandsim) flips no bits on demand"});
        leftOut.push_back(
            {profile, Kind::Powercut, point, "", "the board's NAND cannot lose power in the middle of an operation"});
    }
}

} // namespace devsim_qualify
