#pragma once

// What an appliance directory holds, read from the host side for `inspect`
// and `boot-check`: its devsim.conf, the images it knows, the flash as the
// boot loader would find it, and the modelled device time of the last run.
// Whatever needs the appliance mounted (boot-volume files, staged files) is
// gathered by the devsim script inside the sandbox and handed in as text.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace devsim {

// devsim.conf: key=value lines, "-key" for a key left out of its file.
class ApplianceConf {
public:
    bool Load(const std::string &path);
    // The value, or def when absent or left out.
    std::string Val(const std::string &key, const std::string &def = "") const;
    // A yes/no key as the appliance reads it: "yes" in any case.
    bool On(const std::string &key) const;

private:
    std::map<std::string, std::string> values_;
};

// The appliance's own spelling rule for yes/no values.
bool IsYes(const std::string &value);

// s as a JSON string, quotes included; control bytes escaped.
std::string JsonQuote(const std::string &s);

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
    // The known image each raw NAND partition holds at its start: "" none,
    // "!" unreadable. In the order zImage, rd.gz, vendor.
    std::vector<std::pair<std::string, std::string>> NandTags() const;

    // Modelled device time of the last `devsim run`, by operation and
    // partition; false when the journal holds no run.
    bool LastRunTime(std::vector<DeviceTime> *out) const;

private:
    struct Known {
        uint32_t crc;
        uint64_t size;
        std::string part, tag;
    };
    std::string dir_;
    ApplianceConf conf_;
    std::vector<Known> known_;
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

// Whole file (false when it cannot be read).
bool ReadFile(const std::string &path, std::string *out);
// The package file name of a partition and back (RedBoot <-> RedBoot.msys,
// rd.gz <-> rd.bin).
std::string PartFile(const std::string &part);
std::string FilePart(const std::string &file);

// The commands of the helper: arguments after the command name.
int CmdInspect(int argc, char **argv);
int CmdBootCheck(int argc, char **argv);
int CmdCheckFault(int argc, char **argv);

} // namespace devsim
