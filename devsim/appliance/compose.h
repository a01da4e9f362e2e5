#pragma once

// devsim package: what goes into an update package, decided here and built
// in a staging folder of the appliance. Placing the folder into the
// appliance (or --into a host directory) is the script's part.

#include "devsim/appliance/appliance.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace devsim {

// The command line of devsim package, as given.
struct PackageRequest {
    std::string dir; // the appliance
    std::string pkgdir = "/volume1/upd@te"; // where in the appliance
    std::string into; // or this host directory
    // names in the package directory in the appliance left as they are when
    // the package replaces what is there (a file a test wants to outlive it)
    std::set<std::string> keep;
    std::string tag;
    uint64_t rootfsKb = 64;
    std::string updater; // "" the built one
    std::map<std::string, std::string> set; // VERSION KEY=VALUE
    std::set<std::string> unset; // VERSION keys left out
    std::map<std::string, uint64_t> imageSize; // FILE=BYTES
    std::map<std::string, std::string> imageFile; // FILE=HOSTPATH
    std::map<std::string, std::string> extra; // NAME=HOSTPATH, as they are
    std::set<std::string> same, without;
    std::map<std::string, std::string> corrupt; // FILE -> crc, size, key or sum
    std::string checksumFile;
    std::vector<std::string> checksumAppend;
    bool noChecksum = false, noTrailer = false, blankLine = false;
    bool noHda1 = false, badHda1 = false, packages = false, indexdb = false, vumohdpack = false;
    bool noflash = false, uboot = false;
    bool haveCreatevolume = false;
    std::string createvolume;
    bool help = false;
};

// false with why ("package: ...", or the appliance's own complaint) on bad
// input.
bool ParsePackageArgs(const std::vector<std::string> &args, PackageRequest *req, std::string *why);

// What the package holds, decided from the request and the appliance.
struct PackagePlan {
    std::vector<std::string> files; // boot image files, in package order
    std::set<std::string> same; // taken from the appliance as they are
    std::string tag;
    // VERSION keys in file order, without the left-out ones; extractsize is
    // filled in once the root file system archive is made
    std::vector<std::pair<std::string, std::string>> version;
    std::map<std::string, std::string> values; // every key, left out or not
};
bool PlanPackage(const ApplianceConf &conf, const PackageRequest &req, PackagePlan *plan, std::string *why);
// VERSION's value for key: the one asked for (set) or def.
std::string VersionValue(const PackageRequest &req, const std::string &key, const std::string &def);

// The checksum list as the request has it spoiled: --corrupt fields one up,
// --blank-line after the first line, --checksum-append lines at the end.
std::string SpoilChecksumList(const std::string &list, const PackageRequest &req);

// Builds the package in DIR/.pkg/pkg. On success out holds the shell
// declarations the script places the package with. Exit status as devsim's:
// 2 bad input, 125 could not build (why says which step).
int BuildPackage(const PackageRequest &req, std::string *out, std::string *why);

} // namespace devsim
