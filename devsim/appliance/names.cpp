// Partition and package file names of the boot images, and the sizes of
// made-up ones.
#include "devsim/appliance/appliance.h"

namespace devsim {

// Package file names differ from partition names only for RedBoot and rd.gz; FilePart below maps
// them back.
std::string PartFile(const std::string &part)
{
    if (part == "RedBoot")
        return "RedBoot.msys";
    if (part == "rd.gz")
        return "rd.bin";
    return part;
}

std::string FilePart(const std::string &file)
{
    if (file == "RedBoot.msys")
        return "RedBoot";
    if (file == "rd.bin")
        return "rd.gz";
    return file;
}

std::vector<std::string> BootParts(bool ubifs)
{
    // The ubifs layout has no RedBoot partition.
    if (ubifs)
        return {"zImage", "rd.gz", "vendor"};
    return {"RedBoot", "zImage", "rd.gz", "vendor"};
}

// The base size depends on the part, with 4096 for any other part. The factory tag keeps the base;
// any other tag adds 50000 to zImage and rd.gz and 96 to vendor, so zImage with tag x is 1950000
// bytes.
uint64_t DefaultImageSize(const std::string &part, const std::string &tag)
{
    uint64_t base = 4096;
    if (part == "RedBoot")
        base = 188416;
    else if (part == "zImage")
        base = 1900000;
    else if (part == "rd.gz")
        base = 3700000;
    else if (part == "vendor")
        base = 4000;
    if (tag == "factory")
        return base;
    if (part == "zImage" || part == "rd.gz")
        return base + 50000;
    return part == "vendor" ? base + 96 : base;
}

} // namespace devsim
