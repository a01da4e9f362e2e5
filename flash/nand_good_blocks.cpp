// The good erase blocks of a raw NAND partition, as the kernel's bad-block
// table has them.
#include "flash/nand.h"
#include "lib/raii.h"
#include "lib/vlog.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>

int UPDTNandGoodBlocks(const char *dev, NAND_GOOD_BLOCKS *blocks)
{
    if (dev == nullptr || blocks == nullptr) {
        VLOG_ERR("Bad parameters");
        return -1;
    }
    *blocks = {};
    vumo::UniqueFd fd(open(dev, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        VLOG_ERR("Fail to open MTD [%s], errno = %d", dev, errno);
        return -1;
    }
    mtd_info_user info{};
    if (ioctl(fd.get(), MEMGETINFO, &info) != 0 || info.erasesize == 0) {
        VLOG_ERR("Fail to get MTD [%s] info, errno = %d", dev, errno);
        return -1;
    }
    const uint32_t count = info.size / info.erasesize;
    uint32_t good = 0;
    for (uint32_t i = 0; i < count; ++i) {
        loff_t offset = static_cast<loff_t>(uint64_t{i} * info.erasesize);
        const int bad = ioctl(fd.get(), MEMGETBADBLOCK, &offset);
        // NOR and a simulator without a table: no block is ever marked.
        if (bad < 0 && (errno == EOPNOTSUPP || errno == ENOTTY)) {
            good = count;
            break;
        }
        // A block whose state is unknown is not counted on: the check errs
        // on the side of leaving the partition alone.
        if (bad < 0) {
            VLOG_ERR("Fail to get the state of block %u of MTD [%s], errno = %d", i + 1, dev, errno);
            return -1;
        }
        good += bad == 0 ? 1 : 0;
    }
    *blocks = {info.erasesize, count, good};
    return 0;
}
