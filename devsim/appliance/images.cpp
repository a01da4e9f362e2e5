// Made-up boot images, their checksum lists and the images an appliance
// knows.
#include "devsim/appliance/appliance.h"

#include "devsim/mtdsim/crc.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace devsim {

// Returns exactly size bytes: the header text first (cut short when size is smaller), then
// pseudo-random bytes from a seed derived from name and tag alone. The same name, tag and size
// therefore always give the same image, and a different tag gives different bytes.
std::string MakeImage(const std::string &name, const std::string &tag, uint64_t size)
{
    const std::string header = "VUMOIMG " + name + " " + tag + "\n";
    uint64_t seed = 1469598103934665603ull;
    // Folds each byte of name/tag into the seed by xor then multiply, wrapping at 64 bits.
    for (char c : name + "/" + tag)
        seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    std::string data;
    data.reserve(size);
    for (uint64_t i = 0; i < size; ++i) {
        if (i < header.size()) {
            data.push_back(header[i]);
            continue;
        }
        // Three shift-xor steps advance the seed for each byte; the byte kept is bits 24 to 31 of
        // the seed.
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        data.push_back(static_cast<char>(seed >> 24));
    }
    return data;
}

// Writes one line per file with crc32, size, name, key and sample. With trailer set, it adds a
// closing line holding the three sums.
std::string ChecksumList(const std::vector<std::pair<std::string, std::string>> &files, bool trailer)
{
    std::string list;
    // the appliance adds them up in 32-bit signed fields
    int32_t sumSize = 0, sumKey = 0, sumSample = 0;
    for (const auto &[name, data] : files) {
        const uint32_t size = static_cast<uint32_t>(data.size());
        const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
        int64_t key = 0, sample = 2767;
        if (size > 0) {
            // key is size plus half of it, so size 10 gives 15. sample sums four bytes from the
            // middle, moved back when they would run past the end: size 6 starts at 2, size 2 sums
            // only bytes 0 and 1, and size 0 leaves key 0 and sample 2767.
            const int64_t middle = size / 2;
            key = middle + size;
            int64_t at = middle;
            if (at + 3 >= size)
                at = at > 3 ? at - 4 : (size > 3 ? size - 4 : 0);
            sample = 0;
            for (int64_t k = at; k < at + 4 && k < size; ++k)
                sample += bytes[k];
        }
        char line[512];
        snprintf(line, sizeof line, "%u %u %s %lld %lld\n", mtdsim::Crc32(0, bytes, data.size()), size, name.c_str(),
                 static_cast<long long>(key), static_cast<long long>(sample));
        list += line;
        // The sums wrap at 32 bits through unsigned arithmetic and are then printed as signed
        // numbers.
        sumSize = static_cast<int32_t>(static_cast<uint32_t>(sumSize) + size);
        sumKey = static_cast<int32_t>(static_cast<uint32_t>(sumKey) + static_cast<uint32_t>(key));
        sumSample = static_cast<int32_t>(static_cast<uint32_t>(sumSample) + static_cast<uint32_t>(sample));
    }
    if (trailer) {
        char line[128];
        snprintf(line, sizeof line, "# Vumocksum %d %d %d\n", sumSize, sumKey, sumSample);
        list += line;
    }
    return list;
}

// Reads crc and size as decimal numbers and returns false unless a blank follows the size. rest is
// everything after that blank, blanks included; crc is cut to 32 bits.
bool SplitSumLine(const std::string &line, uint32_t *crc, uint64_t *size, std::string *rest)
{
    char *end = nullptr;
    *crc = static_cast<uint32_t>(strtoul(line.c_str(), &end, 10));
    *size = strtoull(end, &end, 10);
    if (*end != ' ')
        return false;
    *rest = end + 1;
    return true;
}

// Lines without a tab, or whose part before the tab does not split, are skipped without error.
std::vector<KnownImage> ParseKnown(const std::string &text)
{
    std::vector<KnownImage> known;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // PART may hold blanks ("RedBoot Config"): the tag follows a tab
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        KnownImage image;
        if (!SplitSumLine(line.substr(0, tab), &image.crc, &image.size, &image.part))
            continue;
        image.tag = line.substr(tab + 1);
        known.push_back(image);
    }
    return known;
}

// Appends crc, size, part and tag to images/known unless a line with the same crc, size and part
// is already there. The tag is not compared, so the first tag recorded for an image stays. A
// failing mkdir and a missing known file are let through; the result is true when the image was
// already known or its line was fully written.
bool RegisterImage(const std::string &dir, const std::string &part, const std::string &tag, const std::string &data)
{
    const uint32_t crc = mtdsim::Crc32(0, data.data(), data.size());
    const std::string images = dir + "/images";
    mkdir(images.c_str(), 0755);
    std::string text;
    ReadFile(images + "/known", &text);
    for (const KnownImage &image : ParseKnown(text))
        if (image.crc == crc && image.size == data.size() && image.part == part)
            return true;
    const std::string line = std::to_string(crc) + " " + std::to_string(data.size()) + " " + part + "\t" + tag + "\n";
    const int fd = open((images + "/known").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return close(fd) == 0 && written;
}

} // namespace devsim
