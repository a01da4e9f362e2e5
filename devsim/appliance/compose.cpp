// devsim package: the decisions (which images, which VERSION, which
// checksum list) and the staging folder they are built in.
#include "devsim/appliance/compose.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace devsim {
namespace {

// This order is the order of the VERSION lines, since PlanPackage walks this array to build the
// plan's version list. It is also the whole set of keys that --set and --unset accept.
const char *const kVersionKeys[] = {"unique",
                                    "majorversion",
                                    "minorversion",
                                    "buildphase",
                                    "buildnumber",
                                    "extractsize",
                                    "packageextractsize",
                                    "indexdbextractsize",
                                    "vumohdpackimgextractsize"};

bool IsVersionKey(const std::string &key)
{
    return std::find(std::begin(kVersionKeys), std::end(kVersionKeys), key) != std::end(kVersionKeys);
}

// Accepts digits only, so signs, spaces and empty text are rejected before strtoull reads the
// number.
bool IsUint(const std::string &text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Stores the reason and returns false, so a check can fail in a single return statement.
bool Bad(std::string *why, const std::string &text)
{
    *why = text;
    return false;
}

// Falls back to the path as given when it cannot be resolved, for example when one of its
// components does not exist.
std::string RealPath(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

// --into names a host directory that is written as root: it must be new, or
// an empty directory of root's that no one else may write, and no link
// (dangling or not): in a shared directory anyone could have put it there.
bool CheckInto(const std::string &path, std::string *why)
{
    // A failed lstat counts as a path that does not exist yet, which is allowed because the
    // directory will be created.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return true;
    // lstat does not follow links, so a link is refused even when it points at a suitable
    // directory or at nothing.
    if (S_ISLNK(st.st_mode))
        return Bad(why, "package: --into: " + path + " is a symbolic link");
    // Only a directory can count as empty. A regular file or any other node stays non-empty and is
    // refused below.
    bool empty = S_ISDIR(st.st_mode);
    if (empty) {
        DIR *dir = opendir(path.c_str());
        for (struct dirent *entry; dir && (entry = readdir(dir));)
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                empty = false;
        if (dir)
            closedir(dir);
    }
    if (!empty)
        return Bad(why, "package: --into: " + path + " exists and is not an empty directory");
    // A directory that is empty is still refused when uid 0 does not own it or when its group or
    // others may write it.
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return Bad(why, "package: --into: " + path + " is not root's own directory closed to others");
    return true;
}

} // namespace

// Every option except the flags consumes the next argument as its value. The first argument that
// does not start with '-' is the appliance directory, and a second such argument is an error.
bool ParsePackageArgs(const std::vector<std::string> &args, PackageRequest *req, std::string *why)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &opt = args[i];
        const bool hasValue = i + 1 < args.size();
        // The next argument is read and split at its first '=' before the option is known, so all
        // KEY=VALUE options share one split. For "--image zImage=4096", key is "zImage" and rest
        // is "4096". Flags ignore the split.
        const std::string value = hasValue ? args[i + 1] : "";
        const size_t eq = value.find('=');
        const std::string key = value.substr(0, eq);
        const std::string rest = eq == std::string::npos ? "" : value.substr(eq + 1);
        // Records the complaint when a value is missing or malformed; the caller still returns
        // false itself.
        auto need = [&](bool ok, const char *text) {
            if (!ok)
                *why = std::string("package: ") + text;
            return ok;
        };
        if (opt == "--dir") {
            if (!need(hasValue, "--dir needs a path"))
                return false;
            req->pkgdir = value;
        } else if (opt == "--into") {
            if (!need(hasValue, "--into needs a directory") || !CheckInto(value, why))
                return false;
            req->into = value;
        } else if (opt == "--keep") {
            if (!need(hasValue, "--keep needs a name"))
                return false;
            // The name must be a single path component other than . or .., and it must not contain
            // a newline.
            if (value.empty() || value.find('/') != std::string::npos || value.find('\n') != std::string::npos ||
                value == "." || value == "..")
                return Bad(why, "package: --keep: bad name '" + value + "'");
            req->keep.insert(value);
        } else if (opt == "--set" || opt == "--unset") {
            const bool set = opt == "--set";
            if (!need(hasValue && (!set || eq != std::string::npos),
                      set ? "--set needs KEY=VALUE" : "--unset needs a key"))
                return false;
            const std::string name = set ? key : value;
            if (!IsVersionKey(name))
                return Bad(why, "package: unknown VERSION key '" + name + "'");
            // For a given key the last --set or --unset wins, because each one removes the key
            // from the other collection.
            if (set) {
                req->set[name] = rest;
                req->unset.erase(name);
            } else {
                req->unset.insert(name);
                req->set.erase(name);
            }
        } else if (opt == "--image") {
            if (!need(hasValue && eq != std::string::npos, "--image needs FILE=BYTES"))
                return false;
            if (!IsUint(rest))
                return Bad(why, "package: --image " + key + ": size must be a number");
            req->imageSize[key] = strtoull(rest.c_str(), nullptr, 10);
        } else if (opt == "--image-file") {
            if (!need(hasValue && eq != std::string::npos, "--image-file needs FILE=HOSTPATH"))
                return false;
            struct stat st;
            // The path must be an existing regular file. It is kept resolved to an absolute path
            // where realpath succeeds.
            if (stat(rest.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                return Bad(why, "package: --image-file: no file " + rest);
            req->imageFile[key] = RealPath(rest);
        } else if (opt == "--file") {
            if (!need(hasValue && eq != std::string::npos, "--file needs NAME=HOSTPATH"))
                return false;
            if (key.empty() || key.find('/') != std::string::npos || key == "." || key == "..")
                return Bad(why, "package: --file: bad name '" + key + "'");
            // Unlike --image-file, this accepts any existing file type, not only regular files.
            if (access(rest.c_str(), F_OK) != 0)
                return Bad(why, "package: --file: no file " + rest);
            req->extra[key] = RealPath(rest);
        } else if (opt == "--checksum-file") {
            struct stat st;
            if (!need(hasValue && stat(value.c_str(), &st) == 0 && S_ISREG(st.st_mode),
                      "--checksum-file needs an existing file"))
                return false;
            req->checksumFile = RealPath(value);
        } else if (opt == "--checksum-append") {
            if (!need(hasValue, "--checksum-append needs a line"))
                return false;
            req->checksumAppend.push_back(value);
        } else if (opt == "--same" || opt == "--without") {
            if (!need(hasValue, opt == "--same" ? "--same needs a file name" : "--without needs a file name"))
                return false;
            (opt == "--same" ? req->same : req->without).insert(value);
        } else if (opt == "--tag") {
            if (!need(hasValue, "--tag needs a text"))
                return false;
            req->tag = value;
        } else if (opt == "--corrupt") {
            if (!need(hasValue, "--corrupt needs FILE[:FIELD]"))
                return false;
            // Splits at the last colon, so "zImage:size" spoils the size field of zImage. "zImage"
            // alone keeps the whole value as the file name, and the field defaults to crc.
            const size_t colon = value.rfind(':');
            const std::string field = colon == std::string::npos ? "crc" : value.substr(colon + 1);
            if (field != "crc" && field != "size" && field != "key" && field != "sum")
                return Bad(why, "package: --corrupt field must be crc, size, key or sum");
            req->corrupt[value.substr(0, colon)] = field;
        } else if (opt == "--rootfs-kb") {
            if (!need(hasValue && IsUint(value), "--rootfs-kb needs a number"))
                return false;
            req->rootfsKb = strtoull(value.c_str(), nullptr, 10);
        } else if (opt == "--createvolume") {
            if (!need(hasValue, "--createvolume needs a line"))
                return false;
            req->createvolume = value;
            req->haveCreatevolume = true;
        } else if (opt == "--updater") {
            struct stat st;
            if (!need(hasValue && stat(value.c_str(), &st) == 0 && S_ISREG(st.st_mode),
                      "--updater needs an existing file"))
                return false;
            req->updater = RealPath(value);
        } else {
            // Flags take no value. Each one sets its boolean and continues, skipping the ++i at
            // the end of the loop.
            bool *flag = opt == "--no-checksum"           ? &req->noChecksum
                         : opt == "--no-trailer"          ? &req->noTrailer
                         : opt == "--blank-line"          ? &req->blankLine
                         : opt == "--no-hda1"             ? &req->noHda1
                         : opt == "--bad-hda1"            ? &req->badHda1
                         : opt == "--packages"            ? &req->packages
                         : opt == "--indexdb"             ? &req->indexdb
                         : opt == "--vumohdpack"          ? &req->vumohdpack
                         : opt == "--noflashupdate"       ? &req->noflash
                         : opt == "--uboot-script"        ? &req->uboot
                         : opt == "-h" || opt == "--help" ? &req->help
                                                          : nullptr;
            if (flag) {
                *flag = true;
                // --help ends parsing at once with success. Later arguments, even bad ones, and
                // the missing-directory check are never reached.
                if (req->help)
                    return true;
                continue;
            }
            if (!opt.empty() && opt[0] == '-')
                return Bad(why, "package: unknown option " + opt);
            if (!req->dir.empty())
                return Bad(why, "package: unexpected argument " + opt);
            req->dir = opt;
            continue;
        }
        // Only options with values reach this line. It steps over the value read at the top, so
        // that value is not taken for an option or for the directory.
        ++i; // the option's value
    }
    if (req->dir.empty())
        return Bad(why, "missing appliance directory");
    return true;
}

// Returns the default whenever the key was not set, including when it was only unset. Unsetting
// drops the line from VERSION, not the value.
std::string VersionValue(const PackageRequest &req, const std::string &key, const std::string &def)
{
    auto it = req.set.find(key);
    return it == req.set.end() ? def : it->second;
}

// Checks the package directory and picks the boot image files for the layout. It then checks that
// every file named by the image, same, without and corrupt options is one of them, and finally
// fills in VERSION and the tag.
bool PlanPackage(const ApplianceConf &conf, const PackageRequest &req, PackagePlan *plan, std::string *why)
{
    const std::string &pkgdir = req.pkgdir;
    if (pkgdir.empty() || pkgdir[0] != '/' || pkgdir.find("..") != std::string::npos)
        return Bad(why, "package: --dir must be an absolute path in the appliance");
    // the directory is replaced as a whole: never one of the system's own
    const std::string below = pkgdir.substr(1);
    const std::string top = below.substr(0, below.find('/'));
    const size_t slash = below.find('/');
    static const char *const kSystem[] = {"usr", "etc",   "dev", "proc",         "bin",   "sbin",
                                          "lib", "lib64", "var", "etc.defaults", "initrd"};
    // "/volume1/upd@te" gives below "volume1/upd@te" and top "volume1", so it is accepted. "/tmp"
    // has no second component, "/tmp/" has nothing after the slash, and "/usr/x" has a system top,
    // so all three are refused.
    if (slash == std::string::npos || slash + 1 >= below.size() ||
        std::find(std::begin(kSystem), std::end(kSystem), top) != std::end(kSystem))
        return Bad(why, "package: --dir must be a directory below a volume or /tmp, not " + pkgdir);

    const std::string layout = conf.Val("layout");
    const bool ubifs = layout == "ubifs";
    plan->files.clear();
    for (const std::string &part : BootParts(ubifs))
        plan->files.push_back(PartFile(part));
    // same starts as the request's --same set. Outside ubifs, RedBoot.msys is added unless --image
    // or --image-file gives it new content.
    plan->same = req.same;
    // a package ships the boot loader the appliance has unless told otherwise
    if (!ubifs && !req.imageSize.count("RedBoot.msys") && !req.imageFile.count("RedBoot.msys"))
        plan->same.insert("RedBoot.msys");
    auto listed = [&](const std::string &file) {
        return std::find(plan->files.begin(), plan->files.end(), file) != plan->files.end();
    };
    std::vector<std::string> asked;
    for (const auto &[file, size] : req.imageSize)
        asked.push_back(file);
    for (const auto &[file, path] : req.imageFile)
        asked.push_back(file);
    asked.insert(asked.end(), req.same.begin(), req.same.end());
    // Files that the request gives content for, or keeps, must be boot files of the layout.
    // Outside ubifs the two RedBoot tables are accepted too, and they are appended to the file
    // list in the order asked.
    for (const std::string &file : asked) {
        if (listed(file))
            continue;
        if (!ubifs && (file == "RedBoot Config" || file == "FIS Directory")) {
            plan->files.push_back(file);
            continue;
        }
        return Bad(why, "package: no boot image '" + file + "' in the " + layout + " layout");
    }
    std::vector<std::string> spoiled(req.without.begin(), req.without.end());
    for (const auto &[file, field] : req.corrupt)
        spoiled.push_back(file);
    // This check runs after the appends above, so --without or --corrupt can name a RedBoot table
    // only when another option brought that table in.
    for (const std::string &file : spoiled)
        if (!listed(file))
            return Bad(why, "package: no boot image '" + file + "' in the " + layout + " layout");

    // VERSION: a newer build of the running system by default
    std::string build;
    // Only the digits of the running build number are kept. "1000" gives 1001 and "42a7" gives
    // 428; with no digits at all, strtoll reads 0 and the default becomes 1.
    for (char c : conf.Val("sys.buildnumber", "1000"))
        if (c >= '0' && c <= '9')
            build += c;
    // The extract sizes of the optional parts are 20, 8 and 8 when those parts are asked for, and
    // 0 otherwise. extractsize stays empty here.
    const std::map<std::string, std::string> defaults = {{"unique", conf.Val("unique", "VS-4012")},
                                                         {"majorversion", conf.Val("sys.majorversion", "5")},
                                                         {"minorversion", conf.Val("sys.minorversion", "1")},
                                                         {"buildphase", conf.Val("sys.buildphase", "0")},
                                                         {"buildnumber",
                                                          std::to_string(strtoll(build.c_str(), nullptr, 10) + 1)},
                                                         {"extractsize", ""},
                                                         {"packageextractsize", req.packages ? "20" : "0"},
                                                         {"indexdbextractsize", req.indexdb ? "8" : "0"},
                                                         {"vumohdpackimgextractsize", req.vumohdpack ? "8" : "0"}};
    plan->version.clear();
    // values receives every key, while version receives only the keys not unset, both in
    // kVersionKeys order. For a conf with none of these keys and no options, the list runs
    // unique=VS-4012, majorversion=5, minorversion=1, buildphase=0, buildnumber=1001.
    for (const char *key : kVersionKeys) {
        plan->values[key] = VersionValue(req, key, defaults.at(key));
        if (!req.unset.count(key))
            plan->version.emplace_back(key, plan->values[key]);
    }
    plan->tag = req.tag;
    // The default tag is built from the versions, which may have been set. Major 5, minor 1 and
    // build 1001 give "v5.1-1001". A buildnumber given with --set is used as given, not
    // incremented.
    if (plan->tag.empty())
        plan->tag = "v" + VersionValue(req, "majorversion", defaults.at("majorversion")) + "." +
                    VersionValue(req, "minorversion", defaults.at("minorversion")) + "-" +
                    VersionValue(req, "buildnumber", defaults.at("buildnumber"));
    // The check also applies to a tag given with --tag, so "v5.1 beta" is refused for its space.
    static const std::regex tagChars("[A-Za-z0-9._-]+");
    if (!std::regex_match(plan->tag, tagChars))
        return Bad(why, "package: --tag may hold letters, digits, '.', '_' and '-' only");
    return true;
}

// Each line is split on whitespace. A non-comment line with at least three fields, whose third
// field is a file named by --corrupt, gets the chosen field's number raised by one.
std::string SpoilChecksumList(const std::string &list, const PackageRequest &req)
{
    std::vector<std::string> lines;
    std::istringstream in(list);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;)
            fields.push_back(word);
        auto spoil = fields.size() > 2 && line[0] != '#' ? req.corrupt.find(fields[2]) : req.corrupt.end();
        if (spoil != req.corrupt.end()) {
            // Field positions are crc first, size second, key fourth and sum fifth, with the file
            // name third. For "111 2048 zImage 7 9" with zImage:size, the line becomes "111 2049
            // zImage 7 9". A field the line lacks is left as it is, and a non-numeric field
            // becomes 1.
            const size_t at = spoil->second == "crc" ? 0 : spoil->second == "size" ? 1 : spoil->second == "key" ? 3 : 4;
            if (at < fields.size())
                fields[at] = std::to_string(strtoll(fields[at].c_str(), nullptr, 10) + 1);
            // A spoiled line is rebuilt with single spaces between its fields, so its original
            // spacing is lost.
            line.clear();
            for (size_t i = 0; i < fields.size(); ++i)
                line += (i ? " " : "") + fields[i];
        }
        lines.push_back(line);
    }
    // The blank line goes after the first line only when there is one; an empty list gets no blank
    // line.
    if (req.blankLine && !lines.empty())
        lines.insert(lines.begin() + 1, "");
    // Appended lines are added after the blank-line insertion, so they always end the list, each
    // followed by a newline.
    lines.insert(lines.end(), req.checksumAppend.begin(), req.checksumAppend.end());
    std::string out;
    for (const std::string &kept : lines)
        out += kept + "\n";
    return out;
}

} // namespace devsim
