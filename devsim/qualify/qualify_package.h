#pragma once

// The package `devsim qualify` is given, as shipped, and the appliance facts
// its plan needs beside it.

#include "devsim/mtdsim/model.h"
#include "devsim/qualify/qualify_model.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace devsim_qualify {

// CRC-32 and size of a file.
bool SumFile(const std::string &path, ImageSum &sum);

// The package in dir: its entries, tag and boot images; false with why when
// dir is no update package.
bool LoadPackage(const std::string &dir, Package &package, std::string &why);

// An ARM ELF program: what the board runs.
bool IsArmProgram(const std::string &path);

// The flash geometry of an appliance (its flash.conf).
mtdsim::Config FlashConfig(const std::string &appliance);

// Bytes of each raw NAND partition the appliance's image uses.
std::map<std::string, uint64_t> UsedNandBytes(const std::string &appliance, const mtdsim::Config &config);

// Sizes of the package's boot images, by the partition they go to.
std::map<std::string, uint64_t> BoardImageBytes(const Package &package);

// What tells one package from another however it is named: its updater,
// its boot images and the names it holds.
std::string Fingerprint(const Package &package);

// The options after `devsim package DIR` that put the package into an
// appliance of the layout as it is.
std::vector<std::string> PackageArgs(const Package &package, bool ubifs);

} // namespace devsim_qualify
