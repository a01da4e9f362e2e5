// devsim inspect, devsim boot-check and the check of a fault plan: the data
// work behind those commands, so that their input is checked once and their
// JSON is written by one writer. The script gathers what needs the appliance
// mounted (boot-volume files, staged files, what is left on the host) and
// passes it in as files.
#include "devsim/appliance/appliance.h"
#include "devsim/appliance/commands.h"
#include "devsim/common/json.h"
#include "devsim/disksim/disk.h"

#include "devsim/mtdsim/model.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

namespace devsim {

namespace {

// A file's text as the shell's $(...) gives it: trailing newlines removed.
std::string Text(const std::string &path)
{
    // A missing or unreadable file gives an empty text.
    std::string s;
    if (!ReadFile(path, &s))
        return "";
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// A file of the appliance's own root, read as the appliance sees it: a link
// there never leads to the host, and a device or FIFO there is not read.
constexpr size_t kRootFileLimit = 4 << 20;
// Reads at most kRootFileLimit (4 MiB) through ReadFileInRoot, and any refusal there gives an
// empty text.
std::string RootText(const std::string &dir, const std::string &path)
{
    std::string s;
    if (!ReadFileInRoot(dir + "/root", path, &s, kRootFileLimit))
        return "";
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// Steps back over n newlines from the end and returns what follows the last one found, so a\nb\nc
// with n 2 gives b\nc. With fewer than n newlines, the whole text comes back; callers strip
// trailing newlines first so that the last line counts.
std::string LastLines(const std::string &text, int n)
{
    size_t at = text.size();
    for (int i = 0; i < n; ++i) {
        // At position 0 no newline can precede, so the search ends there.
        size_t nl = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
        if (nl == std::string::npos)
            return text;
        at = nl;
    }
    return text.substr(at + 1);
}

// The lines of the captured system log that are log records ("PRIORITY
// text"): what else reached the file (a tool's chatter on a console that
// was captured with it) is no part of the log.
std::string LogRecords(const std::string &text)
{
    std::string kept;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        const std::string line = text.substr(at, nl - at);
        const size_t digits = line.find_first_not_of("0123456789");
        // A kept line starts with at least one digit followed by a blank. So 3 boot ok is kept,
        // while 3 alone (digits to the end), 3x and a line with no leading digit are dropped.
        if (digits > 0 && digits != std::string::npos && line[digits] == ' ')
            kept += (kept.empty() ? "" : "\n") + line;
        at = nl + 1;
    }
    return kept;
}

// The value of a key=value file, quotes removed ("" when absent).
std::string KeyValue(const std::string &path, const std::string &key)
{
    // The first line starting with key= wins, and every double quote in its value is removed, not
    // only the outer ones.
    std::istringstream in(Text(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) != 0)
            continue;
        std::string v = line.substr(key.size() + 1), out;
        for (char c : v)
            if (c != '"')
                out += c;
        return out;
    }
    return "";
}

// Prints each line with a three-blank indent, or the none text once when the text is empty.
void Indented(const std::string &text, const char *none)
{
    if (text.empty()) {
        printf("   %s\n", none);
        return;
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        printf("   %s\n", line.c_str());
}

// bootFiles, staged and left hold the text of the files named on the command line, not their
// paths.
struct Options {
    std::string dir;
    bool json = false;
    bool haveBootFiles = false;
    std::string bootFiles, staged, left;
};

// The first argument not starting with a dash is the appliance directory. Each of --boot-files,
// --staged and --left takes the next argument as a file and stores its text.
bool ParseOptions(const char *cmd, int argc, char **argv, Options *o)
{
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        std::string *into = nullptr;
        if (a == "--json") {
            o->json = true;
            continue;
        }
        if (a == "--boot-files") {
            into = &o->bootFiles;
            o->haveBootFiles = true;
        } else if (a == "--staged") {
            into = &o->staged;
        } else if (a == "--left") {
            into = &o->left;
        } else if (o->dir.empty() && a[0] != '-') {
            o->dir = a;
            continue;
        }
        // into stays null for an unknown option or a second directory, and a value option given
        // last has nothing to read; all of these are errors.
        if (!into || i + 1 >= argc) {
            fprintf(stderr, "devsim: %s: unexpected argument %s\n", cmd, a.c_str());
            return false;
        }
        *into = Text(argv[++i]);
    }
    if (o->dir.empty()) {
        fprintf(stderr, "devsim: %s: missing appliance directory\n", cmd);
        return false;
    }
    return true;
}

// The options and the appliance they name; false on bad input (said).
bool Open(const char *cmd, int argc, char **argv, Options *o, Appliance *app)
{
    // Both failures are reported on stderr here, so callers only return their exit status.
    if (!ParseOptions(cmd, argc, argv, o))
        return false;
    std::string why;
    if (!app->Load(o->dir, &why)) {
        fprintf(stderr, "devsim: %s\n", why.c_str());
        return false;
    }
    return true;
}

double Seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// Keeps the first two colon-separated fields, so 3:45:x gives 3:45. Without a colon both fields
// are the whole text, so abc gives abc:abc; an empty text gives an empty result.
std::string ProgressRecord(const std::string &progress)
{
    if (progress.empty())
        return "";
    size_t c1 = progress.find(':');
    std::string rec = progress.substr(0, c1);
    std::string val = c1 == std::string::npos ? progress : progress.substr(c1 + 1);
    return rec + ":" + val.substr(0, val.find(':'));
}

} // namespace

// Prints the appliance's state as JSON with --json, or as text otherwise. It returns 2 on bad
// options or an appliance that fails to load, 1 when stdout cannot be flushed, and 0 otherwise.
int CmdInspect(int argc, char **argv)
{
    Options o;
    Appliance app;
    if (!Open("inspect", argc, argv, &o, &app))
        return 2;
    const std::string &dir = app.Dir();
    std::vector<FisLine> fis;
    uint64_t chip = 0;
    app.Fis(&fis, &chip);
    const std::string bootDev = app.BootDevice();
    std::vector<BootFile> bootFiles = ParseBootFiles(o.bootFiles);
    std::string progress;
    // The progress file is read to at most 64 bytes, its NUL bytes are removed and its trailing
    // newlines are cut.
    ReadFileInRoot(dir + "/root", "/tmp/update.progress", &progress, 64);
    progress = progress.substr(0, 64);
    std::string clean;
    for (char c : progress)
        if (c != '\0')
            clean += c;
    progress = clean;
    while (!progress.empty() && progress.back() == '\n')
        progress.pop_back();
    const std::string message = RootText(dir, "/tmp/update.message");
    // The update log keeps its last 20 lines and the system log its last 15 records.
    const std::string ulog = LastLines(RootText(dir, "/var/log/vumoupdate.log"), 20);
    const std::string syslog = LastLines(LogRecords(Text(dir + "/syslog.log")), 15);
    const std::string leftMounted = Text(dir + "/left-mounted");
    std::vector<DeviceTime> times;
    // When ran is false, no run was recorded: the text output says so, while the JSON still writes
    // a total of 0 and an empty list.
    const bool ran = app.LastRunTime(&times);
    uint64_t total = 0;
    // The total is the modelled device time of all entries, in nanoseconds.
    for (const DeviceTime &t : times)
        total += t.ns;
    std::vector<DiskOps> disks;
    PowerReport power;
    app.LastRunDisks(&disks, &power);

    if (o.json) {
        // the top object one member per line, arrays of objects one element
        // per line, everything else inline: the way inspect has always looked
        JsonWriter json;
        // top and item are the breaks written before a member of the top object and before an
        // element of an array.
        const char *top = "\n  ", *item = "\n    ";
        json.Open('{').Break(top).Key("appliance").Str(dir);
        json.Break(top).Key("profile").Str(app.Conf().Val("profile"));
        json.Break(top).Key("fis").Open('[');
        for (const FisLine &e : fis) {
            json.Break(item).Open('{').Key("name").Str(e.name).Key("flash_base").Uint(e.base);
            json.Key("size").Uint(e.size).Key("data_length").Uint(e.length).Key("crc32").Uint(e.crc);
            // Identify matches the name, crc and length against the known images; an empty tag
            // means none matched.
            json.Key("image").Str(app.Identify(e.name, e.crc, e.length)).Close();
        }
        json.Close(top);
        if (app.Ubifs()) {
            json.Break(top).Key("nand").Open('[');
            const auto parts = app.NandParts();
            for (const auto &[part, tag] : app.NandTags()) {
                // A tag of ! marks an unreadable partition and is written as an empty image.
                json.Break(item).Open('{').Key("name").Str(part).Key("image").Str(tag == "!" ? "" : tag);
                // Size and bad blocks are added only when NandParts has a partition of the same
                // name.
                for (const auto &p : parts) {
                    if (p.name != part)
                        continue;
                    json.Key("size").Uint(p.size).Key("bad_blocks").Open('[');
                    for (uint64_t block : p.bad)
                        json.Uint(block);
                    json.Close();
                }
                json.Close();
            }
            json.Close(top);
        }
        // boot_volume is written only when the appliance has a boot device.
        if (!bootDev.empty()) {
            json.Break(top).Key("boot_volume").Open('{').Break(top).Key("device").Str(bootDev);
            json.Break(top).Key("files").Open('[');
            for (const BootFile &f : bootFiles) {
                json.Break(item).Open('{').Key("name").Str(f.name).Key("size").Uint(f.size).Key("crc32").Uint(f.crc);
                // Boot-volume files carry package file names, so FilePart turns rd.bin back into
                // rd.gz before the lookup.
                json.Key("image").Str(app.Identify(FilePart(f.name), f.crc, f.size)).Close();
            }
            // Closes the files array first, then the boot_volume object.
            json.Close(top).Close("\n");
        }
        const std::pair<const char *, std::string> texts[] = {{"progress", progress},
                                                              {"progress_record", ProgressRecord(progress)},
                                                              {"message", message},
                                                              {"update_log", ulog},
                                                              {"syslog_tail", syslog},
                                                              {"staged", o.staged},
                                                              {"left_mounted_by_run", leftMounted},
                                                              {"left_behind", o.left}};
        for (const auto &[key, value] : texts)
            json.Break(top).Key(key).Str(value);
        json.Break(top).Key("device_time_ns").Uint(total);
        json.Break(top).Key("device_time").Open('[');
        for (const DeviceTime &t : times) {
            json.Break(item).Open('{').Key("op").Str(t.op).Key("device").Str("mtd" + std::to_string(t.dev));
            json.Key("partition").Str(t.part).Key("ops").Uint(t.ops).Key("time_ns").Uint(t.ns).Close();
        }
        json.Close(top);
        json.Break(top).Key("disk_ops").Open('[');
        for (const DiskOps &d : disks) {
            json.Break(item).Open('{').Key("op").Str(d.op).Key("device").Str(d.dev);
            json.Key("ops").Uint(d.ops).Key("bytes").Uint(d.bytes).Close();
        }
        json.Close(top);
        json.Break(top).Key("power_cut").Str(power.cut);
        json.Break(top).Key("refused_after_cut").Uint(power.refused);
        json.Close("\n");
        printf("%s\n", json.Text().c_str());
        return fflush(stdout) == 0 ? 0 : 1;
    }

    // The text output's version and model come from key=value files under the appliance's own
    // root.
    const std::string sv = dir + "/root/etc.defaults";
    printf("== appliance %s (profile %s): running system %s.%s build %s, model %s\n", dir.c_str(),
           app.Conf().Val("profile").c_str(), KeyValue(sv + "/VERSION", "majorversion").c_str(),
           KeyValue(sv + "/VERSION", "minorversion").c_str(), KeyValue(sv + "/VERSION", "buildnumber").c_str(),
           KeyValue(sv + "/vumoinfo.conf", "unique").c_str());
    printf("== flash\n");
    if (!fis.empty()) {
        printf("   %-16s %-10s %-10s %-10s %-10s %s\n", "name", "base", "size", "data_len", "crc32", "image");
        for (const FisLine &e : fis) {
            std::string tag = app.Identify(e.name, e.crc, e.length);
            // The FIS directory entry holds no known image, so it is labelled directory rather
            // than shown as ?.
            if (e.name == "FIS Directory" && tag.empty())
                tag = "directory";
            // Base, size and data length print as eight-digit hex and crc32 as eight hex digits.
            printf("   %-16s 0x%08" PRIX64 " 0x%08" PRIX64 " 0x%08" PRIX64 " %08X   %s\n", e.name.c_str(), e.base,
                   e.size, e.length, e.crc, tag.empty() ? "?" : tag.c_str());
        }
    } else if (app.Ubifs()) {
        printf("   raw NAND (boot files on ubi0:patch):\n");
        // As in the JSON, ! is an unreadable partition and an empty tag means no known image.
        for (const auto &[part, tag] : app.NandTags())
            printf("   %-8s %s\n", part.c_str(),
                   tag == "!"    ? "(unreadable)"
                   : tag.empty() ? "(no known image)"
                                 : tag.c_str());
        for (const auto &p : app.NandParts()) {
            std::string bad;
            for (uint64_t block : p.bad)
                bad += (bad.empty() ? "" : ",") + std::to_string(block);
            printf("   NAND %-8s size=0x%llX bad_blocks=%s\n", p.name.c_str(), static_cast<unsigned long long>(p.size),
                   bad.empty() ? "none" : bad.c_str());
        }
    } else {
        printf("   (no FIS directory readable)\n");
    }
    if (!bootDev.empty()) {
        printf("== boot volume %s:\n", bootDev.c_str());
        // An empty list means the script passed in no readable boot-volume files.
        if (bootFiles.empty())
            printf("   (unreadable)\n");
        for (const BootFile &f : bootFiles) {
            std::string tag = app.Identify(FilePart(f.name), f.crc, f.size);
            printf("   %-16s %10" PRIu64 " bytes  %08X   %s\n", f.name.c_str(), f.size, f.crc,
                   tag.empty() ? "?" : tag.c_str());
        }
    }
    // The text output shows only the progress record, while the JSON also carries the raw
    // progress.
    if (!progress.empty())
        printf("== progress: %s\n", ProgressRecord(progress).c_str());
    else
        printf("== progress: (none)\n");
    printf("== message file:\n");
    Indented(message, "(none)");
    printf("== update log:\n");
    Indented(ulog, "(none)");
    printf("== system log (last lines):\n");
    Indented(syslog, "(none)");
    printf("== staged on the volumes (KB):\n");
    Indented(o.staged, "(nothing)");
    printf("== left mounted by the last run inside the appliance:\n");
    Indented(leftMounted, "(nothing)");
    printf("== left mounted or attached on the host:\n");
    Indented(o.left, "(nothing)");
    if (!ran) {
        printf("== device time of the last run (modelled): (no run)\n");
    } else {
        printf("== device time of the last run (modelled): %.6f s\n", Seconds(total));
        for (const DeviceTime &t : times)
            printf("   %-12s mtd%d %-16s %9" PRIu64 " ops %12.6f s\n", t.op.c_str(), t.dev, t.part.c_str(), t.ops,
                   Seconds(t.ns));
    }
    if (!disks.empty()) {
        printf("== disks of the last run (through their write cache):\n");
        for (const DiskOps &d : disks)
            printf("   %-12s %-12s %9" PRIu64 " ops %12" PRIu64 " bytes\n", d.op.c_str(), d.dev.c_str(), d.ops,
                   d.bytes);
    }
    if (!power.cut.empty())
        printf("== power cut at: %s; %" PRIu64 " changes refused after it\n", power.cut.c_str(), power.refused);
    return fflush(stdout) == 0 ? 0 : 1;
}

// Builds one ok or FAIL line per check; each FAIL clears bootable and checking goes on, so every
// problem is listed. The NAND layout checks each NAND partition's tag; otherwise the FIS directory
// is checked for entries beyond the chip, data longer than its partition, overlaps and the boot
// parts. The boot volume, when there is one, is checked in either layout.
BootVerdict CheckBoot(const Appliance &app, const std::vector<BootFile> &files)
{
    BootVerdict v;
    auto ok = [&](const std::string &s) { v.lines.push_back("ok    " + s); };
    auto fail = [&](const std::string &s) {
        v.lines.push_back("FAIL  " + s);
        v.bootable = false;
    };
    char line[256];
    if (app.Ubifs()) {
        for (const auto &[part, tag] : app.NandTags()) {
            if (tag == "!")
                fail(part + ": NAND partition unreadable");
            else if (tag.empty())
                fail(part + ": no complete known image");
            else
                ok(part + " holds image " + tag);
        }
    } else {
        std::vector<FisLine> fis;
        uint64_t chip = 0x800000;
        app.Fis(&fis, &chip);
        if (fis.empty()) {
            fail("FIS directory unreadable or empty");
        } else {
            ok("FIS directory: " + std::to_string(fis.size()) + " entries");
            for (size_t i = 0; i < fis.size(); ++i) {
                const FisLine &e = fis[i];
                // An entry fails when it ends past the chip size: base 0x7E0000 with size 0x40000
                // ends at 0x820000, past a chip of 0x800000.
                if (e.base + e.size > chip) {
                    snprintf(line, sizeof line, "%s: 0x%" PRIX64 "+0x%" PRIX64 " lies outside the chip", e.name.c_str(),
                             e.base, e.size);
                    fail(line);
                }
                if (e.length > e.size)
                    fail(e.name + ": data length beyond its partition");
                // Each pair is checked once, with ranges taken as half-open, so an entry ending
                // where the next begins does not overlap it.
                for (size_t j = i + 1; j < fis.size(); ++j)
                    if (!(e.base + e.size <= fis[j].base || fis[j].base + fis[j].size <= e.base))
                        fail(e.name + " overlaps " + fis[j].name);
            }
            for (const std::string &want : BootParts(false)) {
                const FisLine *e = nullptr;
                // Only the first entry with the wanted name is checked.
                for (const FisLine &f : fis)
                    if (f.name == want && !e)
                        e = &f;
                if (!e) {
                    fail(want + ": no FIS entry");
                    continue;
                }
                std::string tag = app.Identify(e->name, e->crc, e->length);
                if (!tag.empty()) {
                    ok(e->name + " holds image " + tag);
                } else {
                    snprintf(line, sizeof line, "%s: data is no complete known image (crc32 %08X, %" PRIu64 " bytes)",
                             e->name.c_str(), e->crc, e->length);
                    fail(line);
                }
            }
        }
    }
    // boot files on a boot volume (eMMC sda4, UBIFS ubi0:patch): the boot
    // loader finds each image under its partition name or its package name
    const std::string dev = app.BootDevice();
    if (!dev.empty()) {
        if (files.empty()) {
            fail("boot volume " + dev + " unreadable");
        } else {
            // RedBoot is not looked for on the boot volume. A part is found under its own name or
            // its package file name (rd.gz or rd.bin); files that match no known image are passed
            // over, and the first that matches is reported.
            for (const std::string &part : BootParts(true)) {
                std::string found;
                for (const BootFile &f : files) {
                    if (f.name != part && f.name != PartFile(part))
                        continue;
                    std::string tag = app.Identify(part, f.crc, f.size);
                    if (!tag.empty()) {
                        found = f.name + ": " + tag;
                        break;
                    }
                }
                if (!found.empty())
                    ok(dev + " " + part + " (" + found + ")");
                else
                    fail(dev + ": no complete known " + part);
            }
        }
    }
    return v;
}

// --json is not supported here and exits 2 like bad input. Otherwise every line and the verdict
// are printed, with exit 0 when bootable and 1 when not.
int CmdBootCheck(int argc, char **argv)
{
    Options o;
    Appliance app;
    if (!Open("boot-check", argc, argv, &o, &app) || o.json)
        return 2;
    const BootVerdict v = CheckBoot(app, ParseBootFiles(o.bootFiles));
    for (const auto &l : v.lines)
        printf("%s\n", l.c_str());
    printf(v.bootable ? "bootable\n" : "NOT bootable\n");
    fflush(stdout);
    return v.bootable ? 0 : 1;
}

// The grammar of a fault, as one line: a mistyped fault says what it should be.
const char kFaultGrammar[] =
    "FAULT is ACTION:OP:DEV:N[:ARG] with ACTION fail|bitflip|powercut, OP read|write|erase|lock|unlock|getinfo|"
    "setgeometry|setfisentry|ioctl|mutating|any (or MEMERASE...), DEV mtd0..mtd5|any, N the Nth matching operation "
    "(from 1), ARG an errno for fail (EIO) or a bit number for bitflip; e.g. fail:erase:mtd1:3:EIO; NAND also "
    "wear:erase:mtdN:K, wear:write:mtdN:K:P and ecc:read:DEV:N (reads see bit flips the ECC corrects); disks: "
    "ACTION fail|powercut, OP read|write|flush|mutating|any, DEV sda3|sda4|ubi0_patch|disk (any disk), e.g. "
    "powercut:write:sda4:3";

// Checks each argument as a fault: those IsDiskFault claims go to the disk parser, the rest to the
// flash parser. The first bad one prints its reason with the grammar and exits 2; no arguments, or
// all of them good, exit 0.
int CmdCheckFault(int argc, char **argv)
{
    for (int i = 0; i < argc; ++i) {
        // f and diskFault only receive the parse result and are not used afterwards.
        mtdsim::Fault f;
        disksim::Fault diskFault;
        std::string why;
        if (disksim::IsDiskFault(argv[i]) ? disksim::ParseFault(argv[i], &diskFault, &why) != 0
                                          : mtdsim::ParseFault(argv[i], &f, &why) != 0) {
            fprintf(stderr, "devsim: run: bad fault '%s': %s; %s\n", argv[i], why.c_str(), kFaultGrammar);
            return 2;
        }
    }
    return 0;
}

} // namespace devsim
