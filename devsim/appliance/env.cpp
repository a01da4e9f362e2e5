// The appliance handed to the devsim script as shell declarations, so that
// the script looks values up and never parses a file of the appliance.
#include "devsim/appliance/appliance.h"

namespace devsim {

// Returns the word as it stands when it is non-empty and made only of the listed characters.
// Otherwise it wraps the word in single quotes and writes each embedded single quote as '\''
// (close, escaped quote, reopen), so it's becomes 'it'\''s'.
std::string ShellQuote(const std::string &word)
{
    // An empty word must be quoted, or the shell would drop it as a word instead of taking it as
    // an empty value.
    if (!word.empty() &&
        word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-+=./:,@%") ==
            std::string::npos)
        return word;
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

namespace {

// Declares a global indexed array with each item quoted and separated by one blank; an empty list
// gives name=().
std::string Array(const char *name, const std::vector<std::string> &items)
{
    std::string text = std::string("declare -ga ") + name + "=(";
    for (size_t i = 0; i < items.size(); ++i)
        text += (i ? " " : "") + ShellQuote(items[i]);
    return text + ")\n";
}

// Declares a global associative array as [key]=value pairs in the given order. Each pair is
// followed by a blank, which bash accepts before the closing parenthesis.
std::string Map(const char *name, const std::vector<std::pair<std::string, std::string>> &items)
{
    std::string text = std::string("declare -gA ") + name + "=(";
    for (const auto &[key, value] : items)
        text += "[" + ShellQuote(key) + "]=" + ShellQuote(value) + " ";
    return text + ")\n";
}

std::string Scalar(const char *name, const std::string &value)
{
    return std::string("declare -g ") + name + "=" + ShellQuote(value) + "\n";
}

} // namespace

// Builds every declaration into one text in a fixed order. The VOL_ maps are all keyed by volume
// name, so the script walks VOLUMES and looks up each map with the same name.
std::string ShellEnv(const ApplianceConf &conf, const std::string &dir)
{
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> flashSets;
    for (const std::string &key : conf.Keys()) {
        // Unset keys are left out of both CONF and FLASH_SETS, so the script sees them as absent.
        if (!conf.IsSet(key))
            continue;
        values.emplace_back(key, conf.Val(key));
        // Keys starting with flash. also go into FLASH_SETS with that six-character prefix
        // dropped, so flash.mtd1 set to x gives mtd1=x.
        if (key.rfind("flash.", 0) == 0)
            flashSets.push_back(key.substr(6) + "=" + conf.Val(key));
    }
    std::string text = Map("CONF", values);
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> mb, readOnly, freeKb, device, fs;
    for (const Volume &volume : Volumes(conf)) {
        names.push_back(volume.name);
        mb.emplace_back(volume.name, std::to_string(volume.mb));
        readOnly.emplace_back(volume.name, volume.readOnly ? "yes" : "no");
        freeKb.emplace_back(volume.name, volume.freeKb);
        device.emplace_back(volume.name, volume.device);
        fs.emplace_back(volume.name, volume.vfat ? "vfat" : "ext4");
    }
    text += Array("VOLUMES", names) + Map("VOL_MB", mb) + Map("VOL_RO", readOnly) + Map("VOL_FREE", freeKb) +
            Map("VOL_DEV", device) + Map("VOL_FS", fs);
    std::vector<std::string> devices;
    for (const Device &dev : Devices(conf, dir))
        devices.push_back(dev.name + " " + dev.file + " " + std::to_string(dev.offset) + " " +
                          std::to_string(dev.size));
    text += Array("DEVICES", devices) + Array("FLASH_SETS", flashSets);
    const bool ubifs = conf.Val("layout") == "ubifs";
    // The ubifs layout wins over support_emmc_boot; with neither, BOOTVOL_ARGS is declared empty.
    text += Scalar("BOOTVOL_ARGS", ubifs ? "-t ubifs ubi0:patch" : conf.On("support_emmc_boot") ? "/dev/sda4" : "");
    std::vector<std::pair<std::string, std::string>> files;
    // PART_FILE maps all four parts, RedBoot included, even on ubifs, while BOOT_PARTS follows the
    // layout.
    for (const std::string &part : BootParts(false))
        files.emplace_back(part, PartFile(part));
    text += Array("BOOT_PARTS", BootParts(ubifs)) + Map("PART_FILE", files);
    const DiskLayout disk = Disk(conf);
    // SDA4_START is in bytes at 512 per sector, so sector 2048 gives 1048576.
    text += Scalar("SDA4_START", std::to_string(disk.sda4Sector * 512)) +
            Scalar("DISK_SECTORS", std::to_string(disk.diskSectors)) + Scalar("PARTITION_TABLE", PartitionTable(conf));
    return text;
}

} // namespace devsim
