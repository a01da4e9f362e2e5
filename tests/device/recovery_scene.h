// What the recovery tests share: what an appliance holds after a run, its
// backups' marks, and faults placed by a probing run's journal.
#pragma once

#include "tests/device/harness.h"

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vumo::device::Appliance;

constexpr const char *kPackageDir = "/volume1/upd@te";

inline bool IsUbifs(const std::string &profile) { return profile == "ubifs"; }
inline bool IsEmmc(const std::string &profile) { return profile == "emmc"; }

// The backup a run keeps for an unfinished update, and its mark.
inline std::string BackupDir(const std::string &profile)
{
    return IsUbifs(profile) ? "/volume1/vumob@ckup" : "/volume1/mtdb@ckup";
}

// Which images the appliance holds: "old" (the factory's), "new" (those of
// the package tagged tag), "brick", or the mix of tags it shows, from
// boot-check and inspect's table of the kernel, ramdisk and vendor
// partitions and boot files. The volume's "rd.gz" is left out: the install
// copies "rd.bin" beside it.
// One boot image as inspect shows it.
struct ShownImage {
    std::string name;
    std::string tag;
    bool bootVolume; // a file of the boot volume, not a partition
};

// The kernel, ramdisk and vendor images of `devsim inspect`'s last output.
inline std::vector<ShownImage> ShownImages(const std::string &inspected)
{
    std::vector<ShownImage> images;
    bool bootVolume = false;
    std::istringstream shown(inspected);
    for (std::string line; std::getline(shown, line);) {
        if (line.rfind("== ", 0) == 0)
            bootVolume = line.rfind("== boot volume", 0) == 0;
        std::istringstream in(line);
        std::string first, word, last;
        in >> first;
        while (in >> word)
            last = word;
        if (first == "zImage" || first == "rd.gz" || first == "rd.bin" || first == "vendor")
            images.push_back({first, last, bootVolume});
    }
    return images;
}

inline std::string Holds(Appliance &a, const std::string &tag)
{
    if (a.BootCheck() != 0)
        return "brick";
    if (a.Devsim("inspect") != 0)
        return "uninspectable";
    std::set<std::string> tags;
    for (const ShownImage &image : ShownImages(a.LastStdout())) {
        if (!(image.bootVolume && image.name == "rd.gz"))
            tags.insert(image.tag);
    }
    if (tags == std::set<std::string>{"factory"})
        return "old";
    if (tags == std::set<std::string>{tag})
        return "new";
    std::string mix = "mix";
    for (const std::string &t : tags)
        mix += " " + t;
    return mix;
}

// 1-based index, among the run's operations OP on DEV, of the first one the
// restore makes: the install's come first and end where the device is
// erased again after being written.
inline int RestoreOpIndex(const std::vector<std::string> &journal, const std::string &dev, const std::string &op)
{
    int count = 0;
    bool written = false;
    for (const std::string &line : journal) {
        if (line.rfind(dev + " ", 0) != 0)
            continue;
        if (line.find(" erase ") != std::string::npos && written)
            break;
        if (line.find(" write ") != std::string::npos)
            written = true;
        if (line.find(" " + op + " ") != std::string::npos)
            ++count;
    }
    return count + 1;
}

// The faulty run's faults with the "@OP:DEV" indexes filled in.
inline std::vector<std::string> Faults(Appliance &a, const std::vector<std::string> &rowFaults)
{
    std::vector<std::string> faults;
    bool probed = false;
    std::vector<std::string> journal;
    for (std::string f : rowFaults) {
        const size_t at = f.find('@');
        if (at != std::string::npos) {
            if (!probed) {
                // The same package and the faults without an index.
                std::vector<std::string> plain;
                for (const std::string &g : rowFaults)
                    if (g.find('@') == std::string::npos)
                        plain.push_back(g);
                a.Run({}, {.faults = plain});
                journal = a.RunJournal();
                probed = true;
            }
            // "@OP:DEV[+N][:ARG]"
            std::string spec = f.substr(at + 1);
            const std::string op = spec.substr(0, spec.find(':'));
            spec = spec.substr(op.size() + 1);
            const size_t argAt = spec.find(':');
            const std::string arg = argAt == std::string::npos ? "" : spec.substr(argAt);
            spec = spec.substr(0, argAt);
            int later = 0; // "+N": the Nth operation after that one
            if (spec.find('+') != std::string::npos) {
                later = std::stoi(spec.substr(spec.find('+') + 1));
                spec = spec.substr(0, spec.find('+'));
            }
            f = f.substr(0, at) + std::to_string(RestoreOpIndex(journal, spec, op) + later) + arg;
        }
        faults.push_back(f);
    }
    return faults;
}

// The row's package options, built under tag (the images then say which
// package a partition holds); devsim package's status.
inline int PackageTagged(Appliance &a, std::vector<std::string> options, const std::string &tag)
{
    options.insert(options.end(), {"--tag", tag});
    return a.Package(options);
}

inline bool Marked(Appliance &a, const std::string &profile)
{
    bool marked = a.Exists("/volume1/vumob@ckup/.unfinished");
    if (!IsUbifs(profile))
        marked = a.Exists("/volume1/mtdb@ckup/.unfinished") || marked;
    return marked;
}

} // namespace
