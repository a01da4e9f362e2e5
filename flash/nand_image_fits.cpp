// Whether a raw image fits its partition's good blocks, asked before the
// partition is erased: nandwrite skips marked blocks, and an image that runs
// out of them fails only after the old one is gone.
#include "flash/nand.h"
#include "lib/vlog.h"

#include <sys/stat.h>

namespace {

UPDTNandGoodBlocksQuery gQuery = UPDTNandGoodBlocks;

} // namespace

UPDTNandGoodBlocksQuery UPDTNandSetGoodBlocksQuery(UPDTNandGoodBlocksQuery query)
{
    const UPDTNandGoodBlocksQuery before = gQuery;
    gQuery = query != nullptr ? query : UPDTNandGoodBlocks;
    return before;
}

namespace {

// UPDTNandImageFits, with the reserve beyond the image when withReserve.
int ImageFits(const char *part, const char *image, bool withReserve)
{
    const char *device = nullptr;
    if (UPDTGetMtdDevPath(part, &device) != 0 || device == nullptr) {
        VLOG_ERR("Fail to get MTD device path of partition [%s]", part);
        return -1;
    }
    struct stat st {};
    if (stat(image, &st) != 0) {
        VLOG_ERR("Fail to do stat to [%s]", image);
        return -1;
    }
    NAND_GOOD_BLOCKS blocks{};
    if (gQuery(device, &blocks) != 0 || blocks.eraseSize == 0) {
        VLOG_ERR("Fail to count the good blocks of MTD [%s] for [%s]", device, image);
        return -1;
    }
    // Every block the image touches is written whole (the last page padded,
    // the rest of the block left erased).
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t needed = (size + blocks.eraseSize - 1) / blocks.eraseSize;
    const uint32_t reserve = UPDTNandReserveBlocks(blocks.blocks);
    if (withReserve && needed + reserve > blocks.good) {
        VLOG_ERR("[%s] needs %llu erase blocks and %u in reserve, MTD [%s] has %u good ones", image,
                 static_cast<unsigned long long>(needed), reserve, device, blocks.good);
        return -1;
    }
    if (needed > blocks.good) {
        VLOG_ERR("[%s] needs %llu erase blocks, MTD [%s] has %u good ones", image,
                 static_cast<unsigned long long>(needed), device, blocks.good);
        return -1;
    }
    return 0;
}

} // namespace

int UPDTNandImageFits(const char *part, const char *image) { return ImageFits(part, image, false); }

uint32_t UPDTNandReserveBlocks(uint32_t blocks)
{
    const uint32_t share = static_cast<uint32_t>((uint64_t{blocks} * 2 + 99) / 100);
    return share > 1 ? share : 1;
}

int UPDTNandImagesFit(const PATCHINFO *table, int count)
{
    for (int i = 0; i < count; ++i) {
        const PATCHINFO &record = table[i];
        if (record.fneedupdate == 1 && UPDTIsNandImage(record.part) && ImageFits(record.part, record.file, true) != 0)
            return -1;
    }
    return 0;
}
