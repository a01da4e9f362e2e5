#pragma once

// The appliance directory, read and written from the host side: its
// devsim.conf and the layout it implies, the images it knows, the flash as
// the boot loader would find it, and the modelled device time of the last
// run. Whatever needs the appliance mounted (boot-volume files, staged files)
// is gathered inside the sandbox and handed in as text.

#include "devsim/common/read_file.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace devsim {

// devsim.conf: key=value lines, "-key" for a key left out of its file. The
// keys keep the order in which they first appeared: devsim.conf is written
// back in that order.
class ApplianceConf {
public:
    bool Load(const std::string &path);
    // Lines of a devsim.conf or a profile, applied over what is there.
    void Apply(const std::string &text);
    // The value, or def when absent or left out.
    std::string Val(const std::string &key, const std::string &def = "") const;
    // A yes/no key as the appliance reads it: "yes" in any case.
    bool On(const std::string &key) const;
    bool Has(const std::string &key) const { return values_.count(key) != 0; }
    bool IsUnset(const std::string &key) const { return unset_.count(key) != 0; }
    // Present and not left out.
    bool IsSet(const std::string &key) const { return Has(key) && !IsUnset(key); }
    void Put(const std::string &key, const std::string &value);
    void Unset(const std::string &key);
    const std::vector<std::string> &Keys() const { return keys_; }
    // The file as devsim create writes it.
    std::string Text() const;

private:
    std::map<std::string, std::string> values_;
    std::set<std::string> unset_;
    std::vector<std::string> keys_;
};

// The appliance's own spelling rule for yes/no values.
bool IsYes(const std::string &value);

// An image the appliance has held or been offered (images/known).
struct KnownImage {
    uint32_t crc = 0;
    uint64_t size = 0;
    std::string part, tag;
};

struct FisLine {
    std::string name;
    uint64_t base = 0, size = 0, length = 0;
    uint32_t crc = 0; // of the data over length, on the chip now
};

struct BootFile {
    std::string name;
    uint64_t size = 0;
    uint32_t crc = 0;
};

// Time spent on one kind of operation on one partition.
struct DeviceTime {
    std::string op; // erase, write, read, setfisentry, ...
    int dev = 0;
    std::string part; // partition name
    uint64_t ops = 0;
    uint64_t ns = 0;
};

// One kind of operation on one disk of the last run (the disks an update
// writes, served through their write cache).
struct DiskOps {
    std::string dev, op;
    uint64_t ops = 0, bytes = 0;
};
// The power of the last run: the journal line of its cut ("" none) and the
// changes any storage refused after it.
struct PowerReport {
    std::string cut;
    uint64_t refused = 0;
};

class Appliance {
public:
    bool Load(const std::string &dir, std::string *why);

    const std::string &Dir() const { return dir_; }
    const ApplianceConf &Conf() const { return conf_; }
    bool Ubifs() const { return conf_.Val("layout") == "ubifs"; }
    // The boot volume as the boot loader sees it ("" none).
    std::string BootDevice() const;

    // The tag of a known image of this partition with this CRC and size, ""
    // when it is none of them.
    std::string Identify(const std::string &part, uint32_t crc, uint64_t size) const;
    // FIS directory entries on the chip; false when it cannot be read.
    bool Fis(std::vector<FisLine> *out, uint64_t *chip_size) const;
    // The known image each raw NAND partition holds at its start, read as
    // the boot loader reads it (the blocks marked bad skipped): "" none, "!"
    // unreadable. In the order zImage, rd.gz, vendor.
    std::vector<std::pair<std::string, std::string>> NandTags() const;
    // Each raw NAND partition's size and its blocks marked bad (numbered
    // from 1 within the partition, as devsim create --bad-block takes them).
    struct NandPart {
        std::string name;
        uint64_t size = 0;
        std::vector<uint64_t> bad;
    };
    std::vector<NandPart> NandParts() const;

    // Modelled device time of the last `devsim run`, by operation and
    // partition; false when the journal holds no run.
    bool LastRunTime(std::vector<DeviceTime> *out) const;
    // The disks' operations and the power of the last run, from the journal.
    bool LastRunDisks(std::vector<DiskOps> *ops, PowerReport *power) const;

private:
    std::string dir_;
    ApplianceConf conf_;
    std::vector<KnownImage> known_;
};

// Boot-volume files as the script lists them: "CRC SIZE NAME" lines.
std::vector<BootFile> ParseBootFiles(const std::string &text);

// Would the appliance boot? Its FIS directory or raw NAND and, where the
// profile has one, the boot volume's files (as ParseBootFiles reads them):
// one "ok    ..." or "FAIL  ..." line per thing the boot loader needs.
struct BootVerdict {
    bool bootable = true;
    std::vector<std::string> lines;
};
BootVerdict CheckBoot(const Appliance &app, const std::vector<BootFile> &files);

// The package file name of a partition and back (RedBoot <-> RedBoot.msys,
// rd.gz <-> rd.bin).
std::string PartFile(const std::string &part);
std::string FilePart(const std::string &file);
// The partitions with a boot image, in flash order: the UBIFS layout keeps
// its boot loader out of reach of the updater.
std::vector<std::string> BootParts(bool ubifs);
// Size of a made-up image: a newer one (any tag but "factory") a little
// larger, as they tend to be.
uint64_t DefaultImageSize(const std::string &part, const std::string &tag);

// A deterministic boot image: a readable header, then a pseudo-random stream
// seeded by name and tag. Two images of the same name and tag are identical;
// any other pair differs everywhere after the header.
std::string MakeImage(const std::string &name, const std::string &tag, uint64_t size);
// A checksum list over (name, data) pairs: "CRC SIZE NAME KEY SUM" lines,
// the sample taken the way the appliance's sampler reads it back, and the
// "# Vumocksum" trailer unless trailer is false.
std::string ChecksumList(const std::vector<std::pair<std::string, std::string>> &files, bool trailer);

// images/known: "CRC SIZE PART<TAB>TAG" of every image the appliance has held
// or been offered; boot-check accepts exactly these.
std::vector<KnownImage> ParseKnown(const std::string &text);
// "CRC SIZE REST" (decimal): the shape of images/known and of a boot-volume
// listing; false when the line is not of it.
bool SplitSumLine(const std::string &line, uint32_t *crc, uint64_t *size, std::string *rest);
// Adds the image unless one of this part with the same CRC and size is known.
bool RegisterImage(const std::string &dir, const std::string &part, const std::string &tag, const std::string &data);

// ---- devsim create: the configuration and the layout it implies

// The profile's lines, the profile name, then --set KEY=VALUE and --unset KEY
// in order, with the derived keys and every check devsim create makes; false
// with why ("create: ...") on bad input.
bool CreateConf(const std::string &profileText, const std::string &profile, const std::vector<std::string> &sets,
                const std::vector<std::string> &unsets, ApplianceConf *conf, std::string *why);

// A data volume: volume1 first, then by name.
struct Volume {
    std::string name;
    uint64_t mb = 0;
    bool readOnly = false;
    bool vfat = false; // no Unix modes, no hard links: mounted umask=022
    std::string freeKb; // "" when not asked for
    std::string device; // sda3, sdb1, ...
};
std::vector<Volume> Volumes(const ApplianceConf &conf);

// A block device of the appliance: offset and size in bytes (0: the rest).
struct Device {
    std::string name, file;
    uint64_t offset = 0, size = 0;
};
std::vector<Device> Devices(const ApplianceConf &conf, const std::string &dir);

// Sector layout of the system disk: sda1 where the profile puts it, swap
// after it, the eMMC boot partition sda4 (where there is one) just before the
// data partition sda3.
struct DiskLayout {
    int64_t sda4Sector = 0, swapSector = 0, swapSectors = 0, diskSectors = 0;
};
DiskLayout Disk(const ApplianceConf &conf);
// sfdisk's input for the system disk.
std::string PartitionTable(const ApplianceConf &conf);

// /etc.defaults/VERSION and vumoinfo.conf of the running system (prefix
// "sys.") or of the one installed on disk ("disk.").
std::string SystemVersion(const ApplianceConf &conf, const std::string &prefix);
std::string SystemInfo(const ApplianceConf &conf, const std::string &prefix);

// The appliance as shell declarations for the devsim script: the
// configuration's values, the volumes, devices and disk layout. Every word
// is quoted; the script only looks values up.
std::string ShellEnv(const ApplianceConf &conf, const std::string &dir);
// A word a shell reads back as it stands.
std::string ShellQuote(const std::string &word);

} // namespace devsim
