#pragma once

// A made-up appliance directory for the library's tests: devsim.conf, the
// default RedBoot flash.conf, a flash journal and two known images.

#include "devsim/mtdsim/model.h"
#include "tests/support/log_capture.h"

#include <string>
#include <sys/stat.h>

namespace devsim {

using vumo::test::ReadFile;
using vumo::test::TempDir;
using vumo::test::WriteFile;

struct ApplianceDir {
    TempDir dir;
    ApplianceDir(const std::string &conf, const std::string &journal)
    {
        mkdir(dir.file("flash").c_str(), 0755);
        mkdir(dir.file("images").c_str(), 0755);
        WriteFile(dir.file("devsim.conf"), conf);
        WriteFile(dir.file("flash/flash.conf"), mtdsim::FormatConfig(mtdsim::DefaultRedBootConfig()));
        WriteFile(dir.file("flash/journal.log"), journal);
        WriteFile(dir.file("images/known"), "11 100 RedBoot Config\tfactory\n22 200 zImage\tv5.1-1001\n");
    }
};

} // namespace devsim
