// devsim create's configuration, and the volumes, devices, disk layout and
// system files it implies.
#include "devsim/appliance/appliance.h"

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <strings.h>

namespace devsim {
namespace {

// --set and --unset accept these keys by exact name. Volume, image and flash keys are matched
// instead by the patterns in KnownCreateKey.
const char *const kFixedKeys[] = {"layout",
                                  "unique",
                                  "supportraid",
                                  "support_ubifs_volume",
                                  "support_emmc_boot",
                                  "usbkiosk",
                                  "sys.majorversion",
                                  "sys.minorversion",
                                  "sys.buildphase",
                                  "sys.buildnumber",
                                  "disk.system",
                                  "disk.unique",
                                  "disk.majorversion",
                                  "disk.minorversion",
                                  "disk.buildphase",
                                  "disk.buildnumber",
                                  "initrd",
                                  "vumopkg",
                                  "python_packages",
                                  "sda1_start",
                                  "sda1_sectors",
                                  "sda3_start",
                                  "sysfs_mb",
                                  "md0_mb",
                                  "sda4_mb",
                                  "ubi_patch_mb",
                                  "ubi_rootfs_mb",
                                  "locked"};

bool KnownCreateKey(const std::string &key)
{
    if (std::find(std::begin(kFixedKeys), std::end(kFixedKeys), key) != std::end(kFixedKeys))
        return true;
    // "volume.volume2" and "volume.volumeUSB1" match, but "volume.data" does not. After the dot,
    // the name must be "volume", then letters, then digits.
    static const std::regex volume("volume\\.volume[A-Za-z]*[0-9]*");
    static const std::regex image("image\\.(RedBoot|zImage|rd\\.gz|vendor)");
    static const std::regex flash("flash\\.[A-Za-z0-9_.]+");
    return std::regex_match(key, volume) || std::regex_match(key, image) || std::regex_match(key, flash);
}

bool IsUint(const std::string &text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A number as the script's arithmetic reads it; empty is 0.
int64_t Num(const ApplianceConf &conf, const std::string &key, const char *def = "0")
{
    return strtoll(conf.Val(key, def).c_str(), nullptr, 10);
}

bool Bad(std::string *why, const std::string &text)
{
    *why = text;
    return false;
}

} // namespace

// Applies the profile and records its name, then applies the sets and then the unsets, so an
// --unset of a key that was also --set wins. After that it derives dependent keys and validates
// every number, flag and volume before checking the disk layout.
bool CreateConf(const std::string &profileText, const std::string &profile, const std::vector<std::string> &sets,
                const std::vector<std::string> &unsets, ApplianceConf *conf, std::string *why)
{
    conf->Apply(profileText);
    conf->Put("profile", profile);
    bool setSysfs = false;
    for (const std::string &arg : sets) {
        const size_t eq = arg.find('=');
        if (eq == std::string::npos)
            return Bad(why, "create: --set needs KEY=VALUE, not '" + arg + "'");
        const std::string key = arg.substr(0, eq);
        if (!KnownCreateKey(key))
            return Bad(why, "create: unknown key '" + key + "'");
        conf->Put(key, arg.substr(eq + 1));
        // Remembers whether sysfs_mb was asked for. This decides below between shrinking it to fit
        // and refusing.
        setSysfs = setSysfs || key == "sysfs_mb";
    }
    for (const std::string &key : unsets) {
        if (!KnownCreateKey(key))
            return Bad(why, "create: unknown key '" + key + "'");
        conf->Unset(key);
    }
    // the system on disk is the running one unless told otherwise
    for (const char *field : {"majorversion", "minorversion", "buildphase", "buildnumber"}) {
        const std::string disk = std::string("disk.") + field, sys = std::string("sys.") + field;
        if (conf->Has(disk))
            continue;
        if (conf->IsUnset(sys))
            conf->Unset(disk);
        else
            conf->Put(disk, conf->Val(sys));
    }
    if (!conf->Has("disk.unique")) {
        if (conf->IsUnset("unique"))
            conf->Unset("disk.unique");
        else
            conf->Put("disk.unique", conf->Val("unique"));
    }
    // a capability set on a profile without it brings its device at the size
    // the profiles that have it use
    if (conf->On("supportraid") && conf->Val("md0_mb").empty())
        conf->Put("md0_mb", "2048");
    // Only an empty size is filled in, so a size given in the profile or by --set is kept.
    if (conf->On("support_emmc_boot") && conf->Val("sda4_mb").empty())
        conf->Put("sda4_mb", "32");
    // Each listed key, when set, must be plain digits, so values such as "2G" or "-1" are refused.
    for (const char *key :
         {"sda1_start", "sda1_sectors", "sda3_start", "sysfs_mb", "md0_mb", "sda4_mb", "ubi_patch_mb", "ubi_rootfs_mb"})
        if (conf->IsSet(key) && !IsUint(conf->Val(key)))
            return Bad(why, std::string("create: ") + key + " must be a number, not '" + conf->Val(key) + "'");
    // Each of these keys is accepted as yes or no in any letter case.
    for (const char *key : {"disk.system", "initrd", "vumopkg", "python_packages", "locked"}) {
        const std::string value = conf->Val(key);
        if (conf->IsSet(key) && !IsYes(value) && strcasecmp(value.c_str(), "no") != 0)
            return Bad(why, std::string("create: ") + key + " must be yes or no, not '" + value + "'");
    }
    // A volume value is a size in MB, optionally followed by ",ro", ",vfat" or ",free=KB" in any
    // order and number, for example "100,ro,free=512". Sizes below 8 MB are refused.
    static const std::regex volumeSpec("[0-9]+(,ro|,vfat|,free=[0-9]+)*");
    for (const std::string &key : conf->Keys()) {
        if (!conf->IsSet(key))
            continue;
        const std::string value = conf->Val(key);
        if (key.rfind("volume.", 0) == 0) {
            if (!std::regex_match(value, volumeSpec))
                return Bad(why, "create: " + key + " must be MB[,ro][,vfat][,free=KB], not '" + value + "'");
            if (strtoll(value.c_str(), nullptr, 10) < 8)
                return Bad(why, "create: " + key + ": a volume needs at least 8 MB");
        } else if (key.rfind("image.", 0) == 0 && !IsUint(value)) {
            return Bad(why, "create: " + key + " must be a number of bytes");
        }
    }
    // a smaller system partition gets a smaller file system unless one was asked for
    const int64_t fit = Num(*conf, "sda1_sectors") / 2048;
    if (Num(*conf, "sysfs_mb") > fit) {
        if (setSysfs)
            return Bad(why, "create: sysfs_mb does not fit sda1_sectors");
        if (fit < 4)
            return Bad(why, "create: sda1_sectors too small for a system file system (8192 at least)");
        conf->Put("sysfs_mb", std::to_string(fit));
    }
    if (Num(*conf, "sda1_start") < 1)
        return Bad(why, "create: sda1_start must be 1 or more");
    // The swap partition needs at least 2048 sectors (1 MB) between the rounded end of sda1 and
    // the start of sda3, or of sda4 when eMMC boot is on.
    if (Disk(*conf).swapSectors < 2048)
        return Bad(why, "create: sda3_start leaves no room after sda1 for swap (and sda4)");
    return true;
}

// Volume names come from the set "volume.NAME" keys. They are sorted, duplicates are dropped, and
// volume1 is moved to the front while the rest keep their sorted order.
std::vector<Volume> Volumes(const ApplianceConf &conf)
{
    std::vector<std::string> names;
    for (const std::string &key : conf.Keys())
        if (key.rfind("volume.", 0) == 0 && conf.IsSet(key))
            names.push_back(key.substr(7));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    auto first = std::find(names.begin(), names.end(), "volume1");
    if (first != names.end())
        std::rotate(names.begin(), first, first + 1);
    std::vector<Volume> volumes;
    int others = 0;
    for (const std::string &name : names) {
        const std::string spec = conf.Val("volume." + name);
        Volume volume;
        volume.name = name;
        volume.mb = strtoull(spec.c_str(), nullptr, 10);
        // The options after the size are walked comma by comma. Unknown ones are ignored, and when
        // free= appears several times the last one wins.
        size_t at = spec.find(',');
        while (at != std::string::npos) {
            const size_t next = spec.find(',', at + 1);
            const std::string part = spec.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
            if (part == "ro")
                volume.readOnly = true;
            else if (part == "vfat")
                volume.vfat = true;
            else if (part.rfind("free=", 0) == 0)
                volume.freeKb = part.substr(5);
            at = next;
        }
        // volume1 lives on sda3 of the disk image. Every other volume gets its own disk in sorted
        // order: the first sdb1, the next sdc1, and so on.
        volume.device = name == "volume1" ? "sda3" : std::string("sd") + static_cast<char>('b' + others++) + "1";
        volumes.push_back(volume);
    }
    return volumes;
}

DiskLayout Disk(const ApplianceConf &conf)
{
    DiskLayout disk;
    const int64_t sda3 = Num(conf, "sda3_start");
    // With sda3_start 4980480 and sda4_mb 32, sda4 starts at 4980480 - 65536 - 2048 = 4912896,
    // leaving a 1 MB gap before sda3.
    disk.sda4Sector = sda3 - Num(conf, "sda4_mb", "32") * 2048 - 2048;
    // The end of sda1 is rounded up to a whole MB. Start 2048 plus 530082 sectors ends at 532130,
    // which rounds up to 532480.
    disk.swapSector = (Num(conf, "sda1_start") + Num(conf, "sda1_sectors") + 2047) / 2048 * 2048;
    // Swap ends 1 MB before sda4 when eMMC boot is on, and 1 MB before sda3 otherwise. With the
    // numbers above and no sda4, that leaves 4978432 - 532480 = 4445952 sectors.
    const int64_t end = conf.On("support_emmc_boot") ? disk.sda4Sector - 2048 : sda3 - 2048;
    disk.swapSectors = end - disk.swapSector;
    int64_t volume1 = 0;
    for (const Volume &volume : Volumes(conf))
        if (volume.name == "volume1")
            volume1 = static_cast<int64_t>(volume.mb);
    // The disk ends where volume1 ends, or 64 MB past sda3 when there is no volume1.
    disk.diskSectors = sda3 + (volume1 > 0 ? volume1 : 64) * 2048;
    return disk;
}

// Each entry holds the device name, its backing file, and a byte offset and size within that file.
// sda's partitions convert 512-byte sectors and MB to bytes, while sda itself and the separate
// image files carry 0 for both.
std::vector<Device> Devices(const ApplianceConf &conf, const std::string &dir)
{
    const std::string disk = dir + "/disk.img";
    std::vector<Device> devices = {{"sda", disk, 0, 0}};
    devices.push_back({"sda1", disk, static_cast<uint64_t>(Num(conf, "sda1_start", "2048")) * 512,
                       static_cast<uint64_t>(Num(conf, "sda1_sectors", "530082")) * 512});
    const std::vector<Volume> volumes = Volumes(conf);
    for (const Volume &volume : volumes)
        if (volume.name == "volume1")
            devices.push_back(
                {"sda3", disk, static_cast<uint64_t>(Num(conf, "sda3_start", "4980480")) * 512, volume.mb * 1048576});
    if (conf.On("support_emmc_boot"))
        devices.push_back({"sda4", disk, static_cast<uint64_t>(Disk(conf).sda4Sector) * 512,
                           static_cast<uint64_t>(Num(conf, "sda4_mb", "32")) * 1048576});
    if (conf.On("supportraid"))
        devices.push_back({"md0", dir + "/md0.img", 0, 0});
    if (conf.Val("layout") == "ubifs") {
        devices.push_back({"ubi0:patch", dir + "/ubi-patch.img", 0, 0});
        devices.push_back({"ubi0:rootfs", dir + "/ubi-rootfs.img", 0, 0});
    }
    for (const Volume &volume : volumes)
        if (volume.name != "volume1")
            devices.push_back({volume.device, dir + "/vol-" + volume.name + ".img", 0, 0});
    return devices;
}

// Produces text in sfdisk's script format. sda1 and sda3 are type 83 and swap is type 82. sda4 is
// written last when eMMC boot is on, even though it starts before sda3.
std::string PartitionTable(const ApplianceConf &conf)
{
    const DiskLayout disk = Disk(conf);
    const int64_t sda3 = Num(conf, "sda3_start");
    std::string table = "label: dos\nunit: sectors\n";
    table += "start=" + std::to_string(Num(conf, "sda1_start")) +
             ", size=" + std::to_string(Num(conf, "sda1_sectors")) + ", type=83\n";
    table += "start=" + std::to_string(disk.swapSector) + ", size=" + std::to_string(disk.swapSectors) + ", type=82\n";
    // sda3 runs from its start to the end of the disk, which is volume1's MB times 2048 sectors.
    table += "start=" + std::to_string(sda3) + ", size=" + std::to_string(disk.diskSectors - sda3) + ", type=83\n";
    if (conf.On("support_emmc_boot"))
        table += "start=" + std::to_string(disk.sda4Sector) + ", size=" + std::to_string(Num(conf, "sda4_mb") * 2048) +
                 ", type=83\n";
    return table;
}

// The prefix "sys." or "disk." chooses which versions are written. A line field="value" is written
// for each set key in fixed order, for example majorversion="5".
std::string SystemVersion(const ApplianceConf &conf, const std::string &prefix)
{
    std::string text;
    for (const char *field : {"majorversion", "minorversion", "buildphase", "buildnumber"})
        if (conf.IsSet(prefix + field))
            text += std::string(field) + "=\"" + conf.Val(prefix + field) + "\"\n";
    return text;
}

std::string SystemInfo(const ApplianceConf &conf, const std::string &prefix)
{
    std::string text;
    // the model: the installed system's own, or the running one's
    const std::string unique = prefix == "disk." ? "disk.unique" : "unique";
    // The model comes from disk.unique for the "disk." prefix, and from unique otherwise. Here a
    // key is left out only when it was explicitly unset.
    if (!conf.IsUnset(unique))
        text += "unique=\"" + conf.Val(unique) + "\"\n";
    for (const char *key : {"supportraid", "support_ubifs_volume", "support_emmc_boot", "usbkiosk"})
        if (!conf.IsUnset(key))
            text += std::string(key) + "=\"" + conf.Val(key) + "\"\n";
    return text;
}

} // namespace devsim
